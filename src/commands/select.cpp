// pg_select: runs a query and evaluates a script body once per row, with the row's values
// in an array variable of the caller.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstdio>

#include "commands/columns.h"
#include "commands/commands.h"
#include "commands/outcome.h"
#include "notify/notify.h"
#include "registry/registry.h"

namespace {

const char kUsage[] = "connection queryString var proc";
const char kUpdate[] = "update";

// Writes one element of the row array. A write that Tcl refuses (var names a scalar, a
// trace fails) is ignored on purpose: the loop goes on and the body still runs.
inline void setElement(Tcl_Interp *interp, Tcl_Obj *var, Tcl_Obj *element,
                       Tcl_Obj *value) noexcept {
    Tcl_ObjSetVar2(interp, var, element, value, 0);
}

}  // namespace

// pg_select connection queryString var proc
int PgSelectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5) {
        Tcl_WrongNumArgs(interp, 1, objv, kUsage);
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), &record);
    if (conn == nullptr) return TCL_ERROR;
    if (refuseDuringCopy(interp, record)) return TCL_ERROR;
    Tcl_Obj *var = objv[3];
    Tcl_Obj *body = objv[4];

    ResultPtr result(PQexec(conn, Tcl_GetString(objv[2])));
    if (!result) {
        // No notification transfer on this path.
        setConnectionError(interp, conn);
        return TCL_ERROR;
    }
    transferNotifies(record);
    // From here on the connection may go away (a body may close it); only the result,
    // which is complete in memory, is used.
    PGresult *res = result.get();
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(PQresultErrorMessage(res), -1));
        return TCL_ERROR;
    }

    ColumnNames names;
    if (!names.make(interp, res)) return TCL_ERROR;
    const int ncols = names.count();
    // The element names the loop writes besides the columns, made once per command.
    ObjRef tupnoName(Tcl_NewStringObj(".tupno", 6));
    ObjRef commandName(Tcl_NewStringObj(".command", 8));
    ObjRef updateText(Tcl_NewStringObj(kUpdate, sizeof kUpdate - 1));
    {
        ObjRef headersName(Tcl_NewStringObj(".headers", 8));
        ObjRef numcolsName(Tcl_NewStringObj(".numcols", 8));
        setElement(interp, var, headersName.get(), Tcl_NewListObj(ncols, names.objects()));
        setElement(interp, var, numcolsName.get(), Tcl_NewIntObj(ncols));
    }

    int outcome = TCL_OK;
    for (int row = 0; row < PQntuples(res); ++row) {
        setElement(interp, var, tupnoName.get(), Tcl_NewIntObj(row));
        for (int i = 0; i < ncols; ++i) {
            setElement(interp, var, names[i],
                       valueObj(res, row, i));
        }
        setElement(interp, var, commandName.get(), updateText.get());

        int code = Tcl_EvalObjEx(interp, body, 0);
        if (code == TCL_OK || code == TCL_CONTINUE) continue;
        if (code == TCL_BREAK) break;
        if (code == TCL_ERROR) {
            char line[64];
            std::snprintf(line, sizeof line, "\n    (\"pg_select\" body line %d)",
                          Tcl_GetErrorLine(interp));
            Tcl_AddErrorInfo(interp, line);
        }
        outcome = code;
        break;
    }

    // The whole variable goes, whatever the body or earlier code put into it.
    Tcl_UnsetVar2(interp, Tcl_GetString(var), nullptr, 0);
    return outcome;
}
