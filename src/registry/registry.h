// The handle registry: connection records, the "pgsql" channel type that carries them,
// the per-connection result slots, and COPY data through the connection channel.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "registry/support.h"

struct ListenerRecord;

// The state of one connection and the instance data of its channel. Allocated with
// Tcl_Alloc and released with Tcl_EventuallyFree, so it stays a plain struct.
struct ConnectionRecord {
    char id[32];                  // the connection handle, also the channel name
    PGconn *conn;                 // owned; null once closeConnection has finished it
    int resultCapacity;           // slots in results: 16, 32, 64 or 128
    int resultHardLimit;          // 128
    int lastResultSlot;           // slot of the newest stored result, -1 before the first
    int copySlot;                 // slot of the result in COPY state, -1 when none is
    int copyState;                // 1 while a COPY is in progress
    PGresult **results;           // resultCapacity entries; null entries are free slots
    ListenerRecord *listeners;    // per-interpreter listener records (notify.h)
    int notifierRunning;          // 1 while the readable handler is installed
    Tcl_Channel notifierChannel;  // watch channel over a duplicate of the socket
    int channelBlocking;          // the connection channel's -blocking mode (1 = blocking)
    // State a higher layer keeps for this connection (the ::kovra commands' settings and
    // prepared statements), freed through freeLayerState when the connection closes.
    void *layerState;
    void (*freeLayerState)(void *state) noexcept;
};

// The one channel type record; channels are recognised by this pointer.
const Tcl_ChannelType *connectionChannelType() noexcept;

// Makes the record and channel for a freshly opened connection and registers it in interp.
// On success the interpreter result is the new handle and the record owns conn. Fails,
// leaving conn to the caller, when the handle already names a channel of interp.
int registerConnection(Tcl_Interp *interp, PGconn *conn) noexcept;

// Connection handle to libpq connection (and record, when out is not null). On failure
// returns null with "<text> is not a valid postgresql connection" in the result.
PGconn *lookupConnection(Tcl_Interp *interp, const char *text,
                         ConnectionRecord **out = nullptr) noexcept;

// The channel's close procedure: frees results, listener records and the notifier, then
// finishes the libpq connection.
int closeConnection(ClientData instanceData, Tcl_Interp *interp) noexcept;

// Result slots.
int registerResult(Tcl_Interp *interp, const char *connHandle, PGresult *result) noexcept;
int parseResultHandle(Tcl_Interp *interp, const char *handle, ConnectionRecord **out) noexcept;
PGresult *lookupResult(Tcl_Interp *interp, const char *handle) noexcept;
void releaseResultSlot(Tcl_Interp *interp, const char *handle) noexcept;
int connectionOfResult(Tcl_Interp *interp, const char *handle) noexcept;

// COPY data through the channel (the channel's input and output procedures).
int readCopyData(ClientData instanceData, char *buf, int toRead, int *errorCodePtr) noexcept;
int writeCopyData(ClientData instanceData, const char *buf, int toWrite,
                  int *errorCodePtr) noexcept;
int completeCopy(ConnectionRecord *record, int *errorCodePtr) noexcept;
