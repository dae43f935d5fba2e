// Notifications and connection losses as Tcl events: what the notifier does when the socket
// watcher finds the socket readable, the transfer of libpq's pending notifications into the
// Tcl event queue, the dispatch that runs the registered scripts when Tcl services file
// events, and what happens to all of it when a connection closes or its channel moves to
// another thread.
#include "notify/listeners.h"
#include "notify/notify.h"

#include <cstdio>

#include "text/errors.h"
#include "text/text.h"

namespace {

const HookReport kListenReport = {"pg_listen", "script", false};
const HookReport kChannelReport = {"kovra::listen", "script", false};
const HookReport kLossReport = {"pg_on_connection_loss", "script", false};
const HookReport kNoticeReport = {"-notices", "script", false};

int dispatchNotifyEvent(Tcl_Event *evPtr, int flags) noexcept;
void reportConnectionLoss(ConnectionRecord *record) noexcept;
void stopNotifier(ConnectionRecord *record, bool allEvents) noexcept;

// The event dispatches running in this thread, innermost first. A script may move its
// connection to another thread (thread::transfer); the record then belongs to that thread,
// and a dispatch here that runs on it may not touch it any more, not even to count itself
// out or to sweep its listener list: onLeavingThread counts those dispatches out itself and
// marks them. A script may close the connection, which frees the record: onClosing marks
// them too, so that no dispatch needs to hold the record for its scripts.
struct DispatchFrame {
    DispatchFrame *outer;
    ConnectionRecord *record;
    bool left;  // the record has left this thread, or is closed
};
thread_local DispatchFrame *innermostDispatch = nullptr;

// Queues one event at the tail: a notification, a notice (its diagnostics dict, whose
// reference the event takes over), or with neither a connection loss.
void queueEvent(ConnectionRecord *record, PGnotify *notify, Tcl_Obj *notice = nullptr) noexcept {
    auto *event = reinterpret_cast<NotifyEvent *>(Tcl_Alloc(sizeof(NotifyEvent)));
    event->header.proc = dispatchNotifyEvent;
    event->header.nextPtr = nullptr;
    event->notify = notify;
    event->notice = notice;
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
    if (event->notice != nullptr) {
        Tcl_DecrRefCount(event->notice);
        event->notice = nullptr;
    }
}

NotifyEvent *ownEvent(Tcl_Event *evPtr, ClientData record) noexcept {
    if (evPtr->proc != dispatchNotifyEvent) return nullptr;
    auto *event = reinterpret_cast<NotifyEvent *>(evPtr);
    return event->connection == static_cast<ConnectionRecord *>(record) ? event : nullptr;
}

// Event filter for a lost connection: detaches its notification events, keeps its loss
// events and its notices (the server's last words often explain the loss). Never asks Tcl
// to remove an event.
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

// Event filter for a channel that leaves the thread: takes the notification (or loss) of
// each of its events into the record's moved list, in queue order, and detaches the event.
int moveConnectionEvent(Tcl_Event *evPtr, ClientData clientData) noexcept {
    NotifyEvent *event = ownEvent(evPtr, clientData);
    if (event == nullptr) return 0;
    auto *record = static_cast<ConnectionRecord *>(clientData);
    auto *moved = reinterpret_cast<MovedEvent *>(Tcl_Alloc(sizeof(MovedEvent)));
    moved->next = nullptr;
    moved->notify = event->notify;
    moved->notice = event->notice;
    event->notify = nullptr;
    event->notice = nullptr;
    event->connection = nullptr;
    MovedEvent **tail = &record->movedEvents;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = moved;
    return 0;
}

// Releases the moved events of a connection that closes before arriving anywhere.
void freeMovedEvents(ConnectionRecord *record) noexcept {
    while (MovedEvent *moved = record->movedEvents) {
        record->movedEvents = moved->next;
        if (moved->notify != nullptr) PQfreemem(moved->notify);
        if (moved->notice != nullptr) Tcl_DecrRefCount(moved->notice);
        Tcl_Free(reinterpret_cast<char *>(moved));
    }
}

// Event procedure: runs, in list order, the matching script of every live interpreter that
// registered on the event's connection, until a script closes the connection or its
// listener list is released.
int dispatchNotifyEvent(Tcl_Event *evPtr, int flags) noexcept {
    if ((flags & TCL_FILE_EVENTS) == 0) return 0;
    auto *event = reinterpret_cast<NotifyEvent *>(evPtr);
    NotifyPtr notify{event->notify};  // released however the walk ends
    event->notify = nullptr;
    ObjRef notice;
    if (event->notice != nullptr) {
        notice = ObjRef(event->notice);
        Tcl_DecrRefCount(event->notice);  // the guard holds it now
        event->notice = nullptr;
    }
    ConnectionRecord *record = event->connection;
    if (record == nullptr) return 1;

    const bool loss = !notify && !notice.get();
    // What a notification gives kovra::listen callbacks after the channel name (which each
    // registration binds): payload and pid, made for the first callback.
    ObjRef payload, pid;
    const unsigned epoch = record->listenerEpoch;
    DispatchFrame frame{innermostDispatch, record, false};
    innermostDispatch = &frame;
    ++record->dispatching;
    ListenerRecord *listener = record->listeners;
    while (listener != nullptr) {
        Tcl_Interp *interp = listener->link.interp;
        Hook *script = nullptr;
        Hook *prefix = nullptr;
        if (interp != nullptr && !Tcl_InterpDeleted(interp)) {
            if (loss) {
                script = listener->connLossScript;
            } else if (notice.get() != nullptr) {
                if (listener->noticeScript != nullptr && !listener->noticeScript->empty()) {
                    prefix = listener->noticeScript;
                }
            } else {
                script = findHook(&listener->notifyScripts, notify->relname);
                prefix = findHook(&listener->channelScripts, notify->relname);
            }
        }
        // Held across the first script, which may replace the registration of the second.
        HookRef holdPrefix = HookRef::held(prefix);
        if (script != nullptr) {
            script->run(interp, 0, nullptr, loss ? kLossReport : kListenReport);
            // Closing the connection (or moving it to another thread) released every
            // listener record: touch none of them, nor the record.
            if (frame.left || record->listenerEpoch != epoch) break;
        }
        // The first script may have deleted the interpreter, and once nothing holds it any
        // more Tcl has freed it: the link has then cleared the record's pointer, which is the
        // one to ask, never the copy taken before the script ran.
        if (prefix != nullptr && listener->link.interp != nullptr &&
            !Tcl_InterpDeleted(listener->link.interp)) {
            if (notice.get() != nullptr) {
                Tcl_Obj *words[1] = {notice.get()};
                prefix->run(interp, 1, words, kNoticeReport);
            } else {
                if (payload.get() == nullptr) {
                    payload = ObjRef(text::newText(notify->extra));
                    pid = ObjRef(Tcl_NewIntObj(notify->be_pid));
                }
                Tcl_Obj *words[2] = {payload.get(), pid.get()};
                prefix->run(interp, 2, words, kChannelReport);
            }
            if (frame.left || record->listenerEpoch != epoch) break;
        }
        listener = listener->next;
    }
    innermostDispatch = frame.outer;
    if (frame.left) return 1;
    --record->dispatching;
    // Records of interpreters deleted during the walk were left in place for it.
    if (record->dispatching == 0) sweepForgottenListeners(record);
    return 1;
}

// The notice receiver of a connection that has had a notice script set: queues the notice
// for the scripts, or, when no live interpreter has one, prints it as libpq's default does.
void receiveNotice(void *arg, const PGresult *result) noexcept {
    auto *record = static_cast<ConnectionRecord *>(arg);
    bool configured = false, wanted = false;
    for (ListenerRecord *l = record->listeners; l != nullptr; l = l->next) {
        if (l->link.interp == nullptr || l->noticeScript == nullptr) continue;
        configured = true;
        if (!l->noticeScript->empty()) wanted = true;
    }
    if (!configured) {
        std::fprintf(stderr, "%s", PQresultErrorMessage(result));
        return;
    }
    if (!wanted) return;
    Tcl_Obj *dict = text::diagnostics(result);
    Tcl_IncrRefCount(dict);
    queueEvent(record, nullptr, dict);
}

// Queues a loss event when the notifier runs (so at most once for each start), then stops
// the notifier; queued notifications of the connection run nothing from now on.
void reportConnectionLoss(ConnectionRecord *record) noexcept {
    if (record->notifierRunning) queueEvent(record, nullptr);
    stopNotifier(record, false);
}

// Stops reading the socket for the notifier and detaches the connection's queued events:
// every one (allEvents), or its notifications only, leaving a loss event to run.
void stopNotifier(ConnectionRecord *record, bool allEvents) noexcept {
    record->notifierRunning = 0;
    if (record->conn != nullptr) refreshWatch(record);
    Tcl_DeleteEvents(allEvents ? detachConnectionEvent : detachNotificationEvent, record);
}

// What the notifier does when the socket is readable: reads what the server sent.
void onReadable(ConnectionRecord *record) noexcept {
    if (PQconsumeInput(record->conn) != 0) {
        transferNotifies(record);
    } else {
        reportConnectionLoss(record);
    }
}

// The connection closes: no script of it ever runs again.
void onClosing(ConnectionRecord *record) noexcept {
    // Dispatches on it stop touching the record, which is freed once closed.
    for (DispatchFrame *frame = innermostDispatch; frame != nullptr; frame = frame->outer) {
        if (frame->record == record) frame->left = true;
    }
    releaseListeners(record);
    stopNotifier(record, true);
    freeMovedEvents(record);
}

// The channel leaves this thread. Its listener records belong to interpreters of this
// thread, which no longer hold it, so they go; its queued events travel with it.
void onLeavingThread(ConnectionRecord *record) noexcept {
    for (DispatchFrame *frame = innermostDispatch; frame != nullptr; frame = frame->outer) {
        if (frame->record == record && !frame->left) {
            frame->left = true;
            --record->dispatching;
        }
    }
    releaseListeners(record);
    Tcl_DeleteEvents(moveConnectionEvent, record);
}

// The channel has arrived in this thread: its events are queued here, in their order.
void onArrivedInThread(ConnectionRecord *record) noexcept {
    while (MovedEvent *moved = record->movedEvents) {
        record->movedEvents = moved->next;
        queueEvent(record, moved->notify, moved->notice);
        Tcl_Free(reinterpret_cast<char *>(moved));
    }
}

const ConnectionEvents eventTable = {
    onReadable,         // readable
    onClosing,          // closing
    onLeavingThread,    // leavingThread
    onArrivedInThread,  // arrivedInThread
};

}  // namespace

const ConnectionEvents *connectionEvents() noexcept { return &eventTable; }

void transferNotifies(ConnectionRecord *record) noexcept {
    while (PGnotify *notify = PQnotifies(record->conn)) queueEvent(record, notify);
    if (PQsocket(record->conn) < 0) reportConnectionLoss(record);
    refreshWatch(record);
}

void forgetListeners(ConnectionRecord *record) noexcept {
    releaseListeners(record);
    stopNotifier(record, true);
}

void startNotifier(ConnectionRecord *record) noexcept {
    if (record->notifierRunning) return;
    if (PQsocket(record->conn) < 0) return;
    record->notifierRunning = 1;
    refreshWatch(record);
}

void setNoticeScript(ConnectionRecord *record, Tcl_Interp *interp, Tcl_Obj *script) noexcept {
    // From the first one on, notices go through the receiver.
    if (script != nullptr && record->conn != nullptr) {
        PQsetNoticeReceiver(record->conn, receiveNotice, record);
    }
    ListenerRecord *listener = listenerFor(record, interp);
    setHook(listener->noticeScript, script != nullptr ? Hook::prefix(script) : nullptr);
}
