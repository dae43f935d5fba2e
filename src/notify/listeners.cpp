// The end of listener records: the interpreter-deletion callback and the release of a
// closing connection's records. Both sides of an interpreter's deletion may run in either
// order; whichever runs second finds the record still valid (see ListenerRecord).
#include "notify/notify.h"

namespace {

void freeScripts(ListenerRecord *listener) noexcept {
    Tcl_HashSearch search;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&listener->notifyScripts, &search);
         entry != nullptr; entry = Tcl_NextHashEntry(&search)) {
        Tcl_Free(static_cast<char *>(Tcl_GetHashValue(entry)));
    }
    Tcl_DeleteHashTable(&listener->notifyScripts);
    if (listener->connLossScript != nullptr) {
        Tcl_Free(listener->connLossScript);
        listener->connLossScript = nullptr;
    }
}

}  // namespace

void forgetInterp(ClientData clientData, Tcl_Interp *) noexcept {
    auto *listener = static_cast<ListenerRecord *>(clientData);
    listener->interp = nullptr;
    // The connection closed while this interpreter was being deleted and left the record
    // here: nothing else refers to it any more.
    if (listener->detached) Tcl_Free(reinterpret_cast<char *>(listener));
}

void releaseListeners(ConnectionRecord *record) noexcept {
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
        Tcl_Free(reinterpret_cast<char *>(listener));
    }
}
