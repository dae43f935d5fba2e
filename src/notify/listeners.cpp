// The life of listener records: their creation, the interpreter-deletion callback that
// frees them when their interpreter goes, and the release of a closing connection's
// records. Both sides of an interpreter's deletion may run in either order; whichever runs
// second finds the record still valid (see ListenerRecord).
#include "notify/listeners.h"
#include "notify/notify.h"

namespace {

void freeScripts(ListenerRecord *listener) noexcept {
    clearHooks(&listener->notifyScripts);
    clearHooks(&listener->channelScripts);
    setHook(listener->connLossScript, nullptr);
    setHook(listener->noticeScript, nullptr);
}

void freeRecord(void *owner) noexcept {
    auto *listener = static_cast<ListenerRecord *>(owner);
    Tcl_DeleteHashTable(&listener->notifyScripts);
    Tcl_DeleteHashTable(&listener->channelScripts);
    Tcl_Free(reinterpret_cast<char *>(listener));
}

// The record's interpreter has been deleted while the record is on its connection's list.
void interpDeleted(void *owner) noexcept {
    auto *listener = static_cast<ListenerRecord *>(owner);
    // The scripts of a deleted interpreter never run again.
    freeScripts(listener);
    ConnectionRecord *record = listener->connection;
    // A dispatch walking the list may stand on this record; it sweeps the list when done.
    if (record->dispatching == 0) sweepForgottenListeners(record);
}

}  // namespace

ListenerRecord *listenerFor(ConnectionRecord *record, Tcl_Interp *interp) noexcept {
    for (ListenerRecord *l = record->listeners; l != nullptr; l = l->next) {
        if (l->link.interp == interp) return l;
    }
    auto *listener = reinterpret_cast<ListenerRecord *>(Tcl_Alloc(sizeof(ListenerRecord)));
    listener->connection = record;
    Tcl_InitHashTable(&listener->notifyScripts, TCL_STRING_KEYS);
    Tcl_InitHashTable(&listener->channelScripts, TCL_STRING_KEYS);
    listener->connLossScript = nullptr;
    listener->noticeScript = nullptr;
    listener->next = record->listeners;
    record->listeners = listener;
    linkInterp(&listener->link, interp, listener, interpDeleted, freeRecord);
    return listener;
}

bool serverListening(const ConnectionRecord *record, const char *channel) noexcept {
    for (ListenerRecord *l = record->listeners; l != nullptr; l = l->next) {
        if (l->link.interp != nullptr && (findHook(&l->notifyScripts, channel) != nullptr ||
                                          findHook(&l->channelScripts, channel) != nullptr)) {
            return true;
        }
    }
    return false;
}

void sweepForgottenListeners(ConnectionRecord *record) noexcept {
    ListenerRecord **link = &record->listeners;
    while (ListenerRecord *listener = *link) {
        if (listener->link.interp == nullptr) {
            *link = listener->next;
            unlinkInterp(&listener->link);  // the interpreter is gone: frees the record
        } else {
            link = &listener->next;
        }
    }
}

void releaseListeners(ConnectionRecord *record) noexcept {
    // A dispatch in progress stops walking the list it was given.
    ++record->listenerEpoch;
    while (ListenerRecord *listener = record->listeners) {
        record->listeners = listener->next;
        listener->next = nullptr;
        freeScripts(listener);
        // Freed now, or, while its interpreter is being deleted, by the deletion callback.
        unlinkInterp(&listener->link);
    }
}
