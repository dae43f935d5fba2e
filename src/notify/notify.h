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

// The scripts one interpreter registered on one connection.
struct ListenerRecord {
    ListenerRecord *next;
    Tcl_Interp *interp;            // null once the interpreter has been deleted
    Tcl_HashTable notifyScripts;   // normalised relation name -> script (Tcl_Alloc'd text)
    char *connLossScript;          // Tcl_Alloc'd text, or null
};

void forgetInterp(ClientData clientData, Tcl_Interp *interp) noexcept;
void transferNotifies(ConnectionRecord *record) noexcept;
void reportConnectionLoss(ConnectionRecord *record) noexcept;
void startNotifier(ConnectionRecord *record) noexcept;
void stopNotifier(ConnectionRecord *record, bool allEvents) noexcept;

// Frees every listener record of a closing connection (steps of closeConnection).
void releaseListeners(ConnectionRecord *record) noexcept;
