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

// An event taken off the queue of a thread that the connection's channel leaves, to be
// queued again in the thread it arrives in. notify null is a connection loss.
struct MovedEvent {
    MovedEvent *next;
    PGnotify *notify;  // owned
};

// The scripts one interpreter registered on one connection. The interpreter's deletion
// frees the record (forgetInterp, registered when the record is made), or, while an event
// of the connection is being dispatched, frees its scripts and leaves the record to be
// swept when the dispatch ends.
//
// When an interpreter that listens on a connection is deleted, Tcl may close the connection
// (its channel table is one of the interpreter's deletion callbacks) before or after it calls
// forgetInterp, and cancelling the callback from inside that cleanup does nothing. So a
// closing connection frees the records of live interpreters itself, but leaves a record
// whose interpreter is being deleted to forgetInterp: it unlinks the record, frees its
// scripts and sets `detached`; forgetInterp then frees the record itself.
struct ListenerRecord {
    ListenerRecord *next;
    ConnectionRecord *connection;  // the connection whose list holds the record
    Tcl_Interp *interp;            // null once the interpreter has been deleted
    Tcl_HashTable notifyScripts;   // normalised relation name -> script (Tcl_Obj, one reference)
    Tcl_Obj *connLossScript;       // one reference, or null
    int detached;                  // 1 once the connection has closed and left it to forgetInterp
};

// The entry points the registry calls for the connections' events; passed to
// registerConnection.
const ConnectionEvents *connectionEvents() noexcept;

// The listener record of interp on the connection, made (and linked at the head of the
// list, so the newest interpreter's scripts run first) when there is none.
ListenerRecord *listenerFor(ConnectionRecord *record, Tcl_Interp *interp) noexcept;

// Queues the connection's pending notifications, reports a lost connection, and brings the
// socket watch up to date. Every command that talked to the server calls it.
void transferNotifies(ConnectionRecord *record) noexcept;
// Starts the notifier on a connection whose socket is open; the caller has made sure that
// the notifier can watch it (socketWatchable).
void startNotifier(ConnectionRecord *record) noexcept;
