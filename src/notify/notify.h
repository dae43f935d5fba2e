// Notifications and connection loss delivered through the Tcl event queue.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "connection/connection.h"
#include "notify/hook.h"

// One queued event: a notification, a server notice, or a connection loss when both are
// null. Tcl frees the event itself after dispatchNotifyEvent returns 1.
struct NotifyEvent {
    Tcl_Event header;
    PGnotify *notify;              // owned; released when the event is serviced
    Tcl_Obj *notice;               // a notice's diagnostics dict (one reference), or null
    ConnectionRecord *connection;  // null once the event has been detached
};

// An event taken off the queue of a thread that the connection's channel leaves, to be
// queued again in the thread it arrives in. notify null is a connection loss.
struct MovedEvent {
    MovedEvent *next;
    PGnotify *notify;  // owned
    Tcl_Obj *notice;   // one reference, or null
};

// The scripts one interpreter registered on one connection. The interpreter's deletion
// frees the record (through its link), or, while an event of the connection is being
// dispatched, frees its scripts and leaves the record to be swept when the dispatch ends.
//
// When an interpreter that listens on a connection is deleted, Tcl may close the connection
// (its channel table is one of the interpreter's deletion callbacks) before or after it calls
// the link's deletion callback, and cancelling the callback from inside that cleanup does
// nothing. So a closing connection frees the records of live interpreters itself, but leaves
// a record whose interpreter is being deleted to that callback: it unlinks the record from
// the list and frees its scripts, and the callback then frees the record itself (see
// InterpLink).
struct ListenerRecord {
    ListenerRecord *next;
    ConnectionRecord *connection;  // the connection whose list holds the record
    InterpLink link;               // its interp is null once the interpreter has been deleted
    Tcl_HashTable notifyScripts;   // normalised relation name -> script (Hook, one reference)
    Tcl_HashTable channelScripts;  // exact channel name -> callback prefix, the channel name
                                   // bound, called with payload and pid appended (Hook)
    Hook *connLossScript;          // one reference, or null
    Hook *noticeScript;            // one reference, or null; an empty one silences notices
};

// The entry points the connection layer calls for the connections' events; passed to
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

// True when a live interpreter on the connection has a script for the channel, through
// either kind of registration: the server is then listening on it.
bool serverListening(const ConnectionRecord *record, const char *channel) noexcept;

// Sets (or, with a null script, removes) the notice script of interp on the connection. The
// first call gives the connection a notice receiver that queues each notice as an event
// for the scripts, and prints it as libpq would when no interpreter has set one.
void setNoticeScript(ConnectionRecord *record, Tcl_Interp *interp, Tcl_Obj *script) noexcept;

// Forgets every script registered on the connection and every event still queued for it,
// and stops the notifier: for a connection handed from one user to the next, who must hear
// nothing the first one asked for. The server's own LISTEN registrations are the caller's.
void forgetListeners(ConnectionRecord *record) noexcept;
