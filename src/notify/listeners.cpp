// The life of listener records: their creation, the interpreter-deletion callback that
// frees them when their interpreter goes, and the release of a closing connection's
// records. Both sides of an interpreter's deletion may run in either order; whichever runs
// second finds the record still valid (see ListenerRecord).
#include "notify/listeners.h"
#include "notify/notify.h"

namespace {

// Releases every script of the record; the table stays usable (and empty).
void emptyTable(Tcl_HashTable *table) noexcept {
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(table, &search); entry != nullptr;
         entry = Tcl_NextHashEntry(&search)) {
        Tcl_DecrRefCount(static_cast<Tcl_Obj *>(Tcl_GetHashValue(entry)));
    }
    Tcl_DeleteHashTable(table);
    Tcl_InitHashTable(table, TCL_STRING_KEYS);
}

void freeScripts(ListenerRecord *listener) noexcept {
    emptyTable(&listener->notifyScripts);
    emptyTable(&listener->channelScripts);
    if (listener->connLossScript != nullptr) Tcl_DecrRefCount(listener->connLossScript);
    listener->connLossScript = nullptr;
    if (listener->noticeScript != nullptr) Tcl_DecrRefCount(listener->noticeScript);
    listener->noticeScript = nullptr;
}

void freeRecord(ListenerRecord *listener) noexcept {
    Tcl_DeleteHashTable(&listener->notifyScripts);
    Tcl_DeleteHashTable(&listener->channelScripts);
    Tcl_Free(reinterpret_cast<char *>(listener));
}

// Interpreter-deletion callback of a listener record.
void forgetInterp(ClientData clientData, Tcl_Interp *) noexcept {
    auto *listener = static_cast<ListenerRecord *>(clientData);
    listener->interp = nullptr;
    // The connection closed while this interpreter was being deleted and left the record
    // here: nothing else refers to it any more.
    if (listener->detached) {
        freeRecord(listener);
        return;
    }
    // The scripts of a deleted interpreter never run again.
    freeScripts(listener);
    ConnectionRecord *record = listener->connection;
    // A dispatch walking the list may stand on this record; it sweeps the list when done.
    if (record->dispatching == 0) sweepForgottenListeners(record);
}

}  // namespace

ListenerRecord *listenerFor(ConnectionRecord *record, Tcl_Interp *interp) noexcept {
    for (ListenerRecord *l = record->listeners; l != nullptr; l = l->next) {
        if (l->interp == interp) return l;
    }
    auto *listener = reinterpret_cast<ListenerRecord *>(Tcl_Alloc(sizeof(ListenerRecord)));
    listener->connection = record;
    listener->interp = interp;
    Tcl_InitHashTable(&listener->notifyScripts, TCL_STRING_KEYS);
    Tcl_InitHashTable(&listener->channelScripts, TCL_STRING_KEYS);
    listener->connLossScript = nullptr;
    listener->noticeScript = nullptr;
    listener->detached = 0;
    listener->next = record->listeners;
    record->listeners = listener;
    Tcl_CallWhenDeleted(interp, forgetInterp, listener);
    return listener;
}

bool serverListening(const ConnectionRecord *record, const char *channel) noexcept {
    for (ListenerRecord *l = record->listeners; l != nullptr; l = l->next) {
        if (l->interp != nullptr && (Tcl_FindHashEntry(&l->notifyScripts, channel) != nullptr ||
                                     Tcl_FindHashEntry(&l->channelScripts, channel) != nullptr)) {
            return true;
        }
    }
    return false;
}

void sweepForgottenListeners(ConnectionRecord *record) noexcept {
    ListenerRecord **link = &record->listeners;
    while (ListenerRecord *listener = *link) {
        if (listener->interp == nullptr) {
            *link = listener->next;
            freeRecord(listener);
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
        if (listener->interp != nullptr) {
            if (Tcl_InterpDeleted(listener->interp)) {
                // forgetInterp is still to come, and may no longer be cancelled.
                listener->detached = 1;
                continue;
            }
            Tcl_DontCallWhenDeleted(listener->interp, forgetInterp, listener);
        }
        freeRecord(listener);
    }
}
