// The query outcome shared by the query commands.
#include "commands/outcome.h"

#include <utility>

#include "connection/exchange.h"
#include "notify/notify.h"
#include "text/text.h"

namespace {

const char kCopyInProgress[] = "Attempt to query while COPY in progress";
const char kHeld[] = "another command is already in progress\n";
const char kNoConnection[] = "no connection to the server\n";

}  // namespace

bool refuseWhileBusy(Tcl_Interp *interp, ConnectionRecord *record) noexcept {
    // A closed, lost or busy connection is left to libpq, which says so in its own words.
    switch (connectionUse(record)) {
    case ConnectionUse::Copy:
        Tcl_SetResult(interp, const_cast<char *>(kCopyInProgress), TCL_STATIC);
        return true;
    case ConnectionUse::Statement:
    case ConnectionUse::Command:
        Tcl_SetResult(interp, const_cast<char *>(kHeld), TCL_STATIC);
        return true;
    default:
        return false;
    }
}

bool refuseWhileHeld(Tcl_Interp *interp, const ConnectionRecord *record) noexcept {
    if (record->hold == HoldKind::None) return false;
    Tcl_SetResult(interp, const_cast<char *>(kHeld), TCL_STATIC);
    return true;
}

void setConnectionError(Tcl_Interp *interp, PGconn *conn) noexcept {
    const char *message = PQerrorMessage(conn);
    // libpq may refuse a call on a lost connection without saying why (a COPY or a
    // statement it still had in progress when the server went): say so in its own words.
    if (message[0] == '\0' && PQstatus(conn) == CONNECTION_BAD) message = kNoConnection;
    text::setTextResult(interp, message);
}

int storeResult(Tcl_Interp *interp, ConnectionRecord *record, const char *connHandle,
                ResultPtr result, bool fetched) noexcept {
    ExecStatusType status = PQresultStatus(result.get());
    noteResult(record, result.get());
    // A COPY that libpq left on the way to this result (pg_getresult on a broken
    // connection) ends first, so its slot is settled before this result takes one.
    copyInProgress(record);
    int slot = registerResult(interp, connHandle, result.get());
    if (slot < 0) return TCL_ERROR;  // the guard frees the result
    static_cast<void>(result.release());  // the slot owns it now
    if (status == PGRES_COPY_OUT || status == PGRES_COPY_IN) beginCopy(record, slot, fetched);
    return TCL_OK;
}

int finishQuery(Tcl_Interp *interp, ConnectionRecord *record, const char *connHandle,
                ResultPtr result) noexcept {
    transferNotifies(record);
    if (!result) {
        setConnectionError(interp, record->conn);
        return TCL_ERROR;
    }
    return storeResult(interp, record, connHandle, std::move(result));
}
