// Notifications and connection loss delivered through the Tcl event queue.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "registry/registry.h"

// One queued event: a notification, or a connection loss when notify is null.
// Tcl frees the event itself after dispatchNotifyEvent returns 1.
struct NotifyEvent {
    Tcl_Event header;
    PGnotify *notify;              // owned; released when the event is serviced
    ConnectionRecord *connection;  // null once the event has been detached
};

// The scripts one interpreter registered on one connection. forgetInterp is registered as
// the interpreter's deletion callback for the record when it is made.
//
// When an interpreter that listens on a connection is deleted, Tcl may close the connection
// (its channel table is one of the interpreter's deletion callbacks) before or after it calls
// forgetInterp, and cancelling the callback from inside that cleanup does nothing. So a
// closing connection frees the records of live interpreters itself, but leaves a record
// whose interpreter is being deleted to forgetInterp: it unlinks the record, frees its
// scripts and sets `detached`; forgetInterp then frees the record itself.
struct ListenerRecord {
    ListenerRecord *next;
    Tcl_Interp *interp;            // null once the interpreter has been deleted
    Tcl_HashTable notifyScripts;   // normalised relation name -> script (Tcl_Alloc'd text)
    char *connLossScript;          // Tcl_Alloc'd text, or null
    int detached;                  // 1 once the connection has closed and left it to forgetInterp
};

void forgetInterp(ClientData clientData, Tcl_Interp *interp) noexcept;
void transferNotifies(ConnectionRecord *record) noexcept;
void reportConnectionLoss(ConnectionRecord *record) noexcept;
void startNotifier(ConnectionRecord *record) noexcept;
void stopNotifier(ConnectionRecord *record, bool allEvents) noexcept;

// Takes every listener record off a closing connection and frees it, or leaves it to
// forgetInterp when its interpreter is being deleted (see ListenerRecord).
void releaseListeners(ConnectionRecord *record) noexcept;
