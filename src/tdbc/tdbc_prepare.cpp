// Preparing a statement of the tdbc::kovra driver on the server, once, when the script calls
// its prepare method: the statement then stays in the connection's cache of prepared
// statements, which kovra::query executes from its first use on, and the driver learns the
// types of the parameters (for its params method and for sending bytea) and the columns'
// names (for -columnsvariable, and to know that the rows' names can be dict keys).
#include "tdbc/tdbc_prepare.h"

#include <libpq-fe.h>

#include "base/guards.h"
#include "connection/exchange.h"
#include "kovra/options.h"
#include "kovra/statement.h"
#include "notify/notify.h"
#include "text/text.h"

namespace kovra {

namespace {

const char kUsage[] = "conn sql";

}  // namespace

// ::kovra::tdbc::prepare conn sql
// Returns a list of two lists: the type OIDs of the parameters $1, $2, ..., and the names of
// the columns (empty for a statement without rows).
int TdbcPrepareCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) return wrongArgs(interp, objv, kUsage);
    ConnectionRecord *record = usableConnection(interp, objv[1]);
    if (record == nullptr) return TCL_ERROR;
    Session *session = sessionOf(interp, record);
    if (session == nullptr) return TCL_ERROR;
    text::Utf8 sql;
    if (!text::sqlText(interp, objv[2], sql)) {
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUL", nullptr);
        return TCL_ERROR;
    }
    Collected collected;
    ResultPtr described = describeStatement(record, *session, sql.data(), Deadline(), collected);
    transferNotifies(record);
    if (!described || PQresultStatus(described.get()) != PGRES_COMMAND_OK || collected.timedOut) {
        return raiseFailure(interp, described.get(), record->conn, collected.timedOut);
    }
    const PGresult *r = described.get();
    ObjRef types(Tcl_NewListObj(0, nullptr));
    for (int i = 0, n = PQnparams(r); i < n; ++i) {
        Tcl_ListObjAppendElement(nullptr, types.get(), Tcl_NewWideIntObj(PQparamtype(r, i)));
    }
    ObjRef names(Tcl_NewListObj(0, nullptr));
    for (int i = 0, n = PQnfields(r); i < n; ++i) {
        Tcl_ListObjAppendElement(nullptr, names.get(), Tcl_NewStringObj(PQfname(r, i), -1));
    }
    Tcl_Obj *pair[2] = {types.get(), names.get()};
    Tcl_SetObjResult(interp, Tcl_NewListObj(2, pair));
    return TCL_OK;
}

}  // namespace kovra
