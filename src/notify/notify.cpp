// Notifications and connection losses as Tcl events: the readable handler on a connection's
// socket, the transfer of libpq's pending notifications into the Tcl event queue, and the
// dispatch that runs the registered scripts when Tcl services file events.
#include "notify/notify.h"

#include <cstring>

namespace {

const char kListenSuffix[] = "\n    (\"pg_listen\" script)";
const char kLossSuffix[] = "\n    (\"pg_on_connection_loss\" script)";
const char kNoScriptMemory[] = "not enough memory to run the script";

int dispatchNotifyEvent(Tcl_Event *evPtr, int flags) noexcept;

// Queues one event at the tail; a null notification makes it a connection-loss event.
void queueEvent(ConnectionRecord *record, PGnotify *notify) noexcept {
    auto *event = reinterpret_cast<NotifyEvent *>(Tcl_Alloc(sizeof(NotifyEvent)));
    event->header.proc = dispatchNotifyEvent;
    event->header.nextPtr = nullptr;
    event->notify = notify;
    event->connection = record;
    Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
}

// A detached event stays queued and does nothing when serviced. Its notification can no
// longer reach any script, so it is released here rather than at servicing: Tcl discards
// events that are still queued when it finalises without servicing them.
void detach(NotifyEvent *event) noexcept {
    event->connection = nullptr;
    if (event->notify != nullptr) {
        PQfreemem(event->notify);
        event->notify = nullptr;
    }
}

NotifyEvent *ownEvent(Tcl_Event *evPtr, ClientData record) noexcept {
    if (evPtr->proc != dispatchNotifyEvent) return nullptr;
    auto *event = reinterpret_cast<NotifyEvent *>(evPtr);
    return event->connection == static_cast<ConnectionRecord *>(record) ? event : nullptr;
}

// Event filter for a lost connection: detaches its notification events, keeps its loss
// events. Never asks Tcl to remove an event.
int detachNotificationEvent(Tcl_Event *evPtr, ClientData record) noexcept {
    NotifyEvent *event = ownEvent(evPtr, record);
    if (event != nullptr && event->notify != nullptr) detach(event);
    return 0;
}

// Event filter for a closing connection: detaches every event of it.
int detachConnectionEvent(Tcl_Event *evPtr, ClientData record) noexcept {
    NotifyEvent *event = ownEvent(evPtr, record);
    if (event != nullptr) detach(event);
    return 0;
}

// Channel handler on the watch channel: reads what the server sent.
void onSocketReadable(ClientData clientData, int) noexcept {
    auto *record = static_cast<ConnectionRecord *>(clientData);
    if (PQconsumeInput(record->conn) != 0) {
        transferNotifies(record);
    } else {
        reportConnectionLoss(record);
    }
}

// Runs one registered script at global level from a private copy (the script may replace
// or remove its own registration); a failure becomes a background error of interp.
void runScript(Tcl_Interp *interp, const char *script, const char *suffix) noexcept {
    std::size_t length = std::strlen(script);
    TclArray<char> copy;
    Preserved keep(interp);
    int code;
    if (copy.allocate(length + 1)) {
        std::memcpy(copy.get(), script, length + 1);
        code = Tcl_EvalEx(interp, copy.get(), static_cast<TclSize>(length), TCL_EVAL_GLOBAL);
    } else {
        Tcl_SetResult(interp, const_cast<char *>(kNoScriptMemory), TCL_STATIC);
        code = TCL_ERROR;
    }
    if (code != TCL_OK) {
        Tcl_AddErrorInfo(interp, suffix);
        Tcl_BackgroundException(interp, TCL_ERROR);
    }
}

// Event procedure: runs, in list order, the matching script of every live interpreter that
// registered on the event's connection, until a script closes the connection.
int dispatchNotifyEvent(Tcl_Event *evPtr, int flags) noexcept {
    if ((flags & TCL_FILE_EVENTS) == 0) return 0;
    auto *event = reinterpret_cast<NotifyEvent *>(evPtr);
    NotifyPtr notify{event->notify};  // released however the walk ends
    event->notify = nullptr;
    ConnectionRecord *record = event->connection;
    if (record == nullptr) return 1;

    const bool loss = !notify;
    Preserved keepRecord(record);
    ListenerRecord *listener = record->listeners;
    while (listener != nullptr) {
        Tcl_Interp *interp = listener->interp;
        const char *script = nullptr;
        if (interp != nullptr && !Tcl_InterpDeleted(interp)) {
            if (loss) {
                script = listener->connLossScript;
            } else if (Tcl_HashEntry *entry =
                           Tcl_FindHashEntry(&listener->notifyScripts, notify->relname)) {
                script = static_cast<const char *>(Tcl_GetHashValue(entry));
            }
        }
        if (script != nullptr) {
            runScript(interp, script, loss ? kLossSuffix : kListenSuffix);
            // Closing the connection released every listener record: touch none of them.
            if (record->conn == nullptr) break;
        }
        listener = listener->next;
    }
    return 1;
}

}  // namespace

void transferNotifies(ConnectionRecord *record) noexcept {
    while (PGnotify *notify = PQnotifies(record->conn)) queueEvent(record, notify);
    if (PQsocket(record->conn) < 0) reportConnectionLoss(record);
}

void reportConnectionLoss(ConnectionRecord *record) noexcept {
    if (record->notifierRunning) queueEvent(record, nullptr);
    stopNotifier(record, false);
}

void startNotifier(ConnectionRecord *record) noexcept {
    if (record->notifierRunning) return;
    if (PQsocket(record->conn) < 0 || record->notifierChannel == nullptr) return;
    Tcl_CreateChannelHandler(record->notifierChannel, TCL_READABLE, onSocketReadable, record);
    record->notifierRunning = 1;
}

void stopNotifier(ConnectionRecord *record, bool allEvents) noexcept {
    if (record->notifierRunning) {
        Tcl_DeleteChannelHandler(record->notifierChannel, onSocketReadable, record);
        record->notifierRunning = 0;
    }
    Tcl_DeleteEvents(allEvents ? detachConnectionEvent : detachNotificationEvent, record);
}
