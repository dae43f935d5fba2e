// The handle registry: connection records, the "pgsql" channel type that carries them,
// the per-connection result slots, and COPY data through the connection channel.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <cstdint>

#include "registry/support.h"

struct ListenerRecord;

// One result slot: the stored result (null when the slot is free) and the generation it was
// stored with. Every result stored in any slot of a connection gets a new generation, so
// a slot that was emptied and filled again never reads as the result it held before, even
// when libpq hands out the new result at the old one's address.
struct ResultSlot {
    PGresult *result;
    std::uint64_t generation;
};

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
    ResultSlot *results;          // resultCapacity entries; null results are free slots
    std::uint64_t lastGeneration; // generation of the newest stored result, 0 before the first
    ListenerRecord *listeners;    // per-interpreter listener records (notify.h)
    int notifierRunning;          // 1 while the readable handler is installed
    Tcl_Channel notifierChannel;  // watch channel over a duplicate of the socket
    int channelBlocking;          // the connection channel's -blocking mode (1 = blocking)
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

// A stored result as a command found it through its handle: the record, the slot and the
// generation the slot held then. A command that runs scripts while it reads the result
// (variable traces may clear it, store others or close the connection) preserves the record
// and asks resultStillHeld after each script.
struct HeldResult {
    ConnectionRecord *record;
    int slot;
    std::uint64_t generation;
    PGresult *result;
};

// Stores result in a free slot (growing the table up to its hard limit) under a new
// generation. Returns the slot, with the handle "<connHandle>.<slot>" as the interpreter
// result, or -1 with the reason; on failure the result stays the caller's.
int registerResult(Tcl_Interp *interp, const char *connHandle, PGresult *result) noexcept;

// Result handle to stored result. Returns the slot and fills *out, or returns -1 with
// "Invalid connection handle", "Poorly formated result handle" or "Invalid result handle"
// in the interpreter result (nothing, for a text without a period).
int parseResultHandle(Tcl_Interp *interp, const char *handle, HeldResult *out) noexcept;

// True while the slot still holds the very result that held names.
bool resultStillHeld(const HeldResult &held) noexcept;

// Empties the slot of a result found just before; the result becomes the caller's.
PGresult *releaseResultSlot(const HeldResult &held) noexcept;

// Puts replacement into an occupied slot under a new generation and frees the result it held.
void replaceSlotResult(ConnectionRecord *record, int slot, PGresult *replacement) noexcept;

// Sets the interpreter result to the connection handle of a result handle; TCL_ERROR with
// "<handle> is not a valid connection\n" when its connection part names no connection.
int connectionOfResult(Tcl_Interp *interp, const char *handle) noexcept;

// COPY data through the channel (the channel's input and output procedures).
int readCopyData(ClientData instanceData, char *buf, int toRead, int *errorCodePtr) noexcept;
int writeCopyData(ClientData instanceData, const char *buf, int toWrite,
                  int *errorCodePtr) noexcept;
int completeCopy(ConnectionRecord *record, int *errorCodePtr) noexcept;
