// Placeholder notification machinery: notifications are drained and dropped until the
// event-queue delivery lands.
#include "notify/notify.h"

void forgetInterp(ClientData clientData, Tcl_Interp *) noexcept {
    static_cast<ListenerRecord *>(clientData)->interp = nullptr;
}

void transferNotifies(ConnectionRecord *record) noexcept {
    while (NotifyPtr n{PQnotifies(record->conn)}) {
    }
}

void reportConnectionLoss(ConnectionRecord *) noexcept {}
void startNotifier(ConnectionRecord *) noexcept {}
void stopNotifier(ConnectionRecord *, bool) noexcept {}
void releaseListeners(ConnectionRecord *) noexcept {}
