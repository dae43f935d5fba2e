// pg_execute: runs one statement and hands its outcome straight to the script: row values
// into variables (once, or per row with a loop body), the affected-row count, or the error.
#include <tcl.h>
#include <libpq-fe.h>

#include "commands/columns.h"
#include "commands/commands.h"
#include "commands/outcome.h"
#include "notify/notify.h"
#include "registry/registry.h"

namespace {

const char kUsage[] = "?-array arrayname? ?-oid varname? connection queryString ?loop_body?";

const char *const kOptionNames[] = {"-array", "-oid", nullptr};
enum class Option { Array, Oid };
static_assert(sizeof kOptionNames / sizeof kOptionNames[0] == static_cast<int>(Option::Oid) + 2,
              "option names and Option disagree");

int usage(Tcl_Interp *interp, Tcl_Obj *const objv[]) noexcept {
    Tcl_WrongNumArgs(interp, 1, objv, kUsage);
    return TCL_ERROR;
}

// Writes the values of one row into the variables named by the columns: elements of
// arrayName when it is given, plain variables otherwise. Stops at the first write Tcl
// refuses, leaving its message in the interpreter result.
int assignRowVariables(Tcl_Interp *interp, Tcl_Obj *arrayName, const PGresult *result,
                       const ColumnNames &names, int row) noexcept {
    const int ncols = names.count();
    for (int i = 0; i < ncols; ++i) {
        Tcl_Obj *value = valueObj(result, row, i);
        Tcl_Obj *done = arrayName != nullptr
                            ? Tcl_ObjSetVar2(interp, arrayName, names[i], value, TCL_LEAVE_ERR_MSG)
                            : Tcl_ObjSetVar2(interp, names[i], nullptr, value, TCL_LEAVE_ERR_MSG);
        if (done == nullptr) return TCL_ERROR;
    }
    return TCL_OK;
}

// The rows of a PGRES_TUPLES_OK result: the first row into the variables, or every row
// followed by the loop body. The result is the row count of the whole result.
int deliverRows(Tcl_Interp *interp, Tcl_Obj *arrayName, const PGresult *result,
                Tcl_Obj *body) noexcept {
    const int ntuples = PQntuples(result);
    if (ntuples > 0) {
        ColumnNames names;
        if (!names.make(interp, result)) return TCL_ERROR;
        if (body == nullptr) {
            if (assignRowVariables(interp, arrayName, result, names, 0) != TCL_OK) {
                return TCL_ERROR;
            }
        } else {
            for (int row = 0; row < ntuples; ++row) {
                if (assignRowVariables(interp, arrayName, result, names, row) != TCL_OK) {
                    return TCL_ERROR;
                }
                int code = Tcl_EvalObjEx(interp, body, 0);
                if (code == TCL_OK || code == TCL_CONTINUE) continue;
                if (code == TCL_BREAK) break;
                // The result and error information stay as the body left them.
                return code == TCL_RETURN ? TCL_RETURN : TCL_ERROR;
            }
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(ntuples));
    return TCL_OK;
}

}  // namespace

// pg_execute ?-array arrayname? ?-oid varname? connection queryString ?loop_body?
int PgExecuteCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    Tcl_Obj *arrayName = nullptr;
    Tcl_Obj *oidName = nullptr;
    int i = 1;
    while (i < objc && Tcl_GetString(objv[i])[0] == '-') {
        int index = 0;
        if (Tcl_GetIndexFromObj(nullptr, objv[i], kOptionNames, "option", TCL_EXACT, &index) !=
                TCL_OK ||
            i + 1 >= objc) {
            return usage(interp, objv);
        }
        // Options may repeat; the last occurrence wins.
        if (static_cast<Option>(index) == Option::Array) {
            arrayName = objv[i + 1];
        } else {
            oidName = objv[i + 1];
        }
        i += 2;
    }
    if (objc - i < 2) return usage(interp, objv);
    Tcl_Obj *body = i + 2 < objc ? objv[i + 2] : nullptr;  // words after it are ignored

    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[i]), &record);
    if (conn == nullptr) return TCL_ERROR;
    if (refuseDuringCopy(interp, record)) return TCL_ERROR;

    ResultPtr result(PQexec(conn, Tcl_GetString(objv[i + 1])));
    transferNotifies(record);  // whether or not a result came back
    if (!result) {
        setConnectionError(interp, conn);
        return TCL_ERROR;
    }
    // From here on only the result is used: a loop body may close the connection.
    PGresult *res = result.get();

    if (oidName != nullptr) {
        // Set before the status is looked at: 0 for anything that produced no single OID.
        Tcl_Obj *oid = Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(PQoidValue(res)));
        if (Tcl_ObjSetVar2(interp, oidName, nullptr, oid, TCL_LEAVE_ERR_MSG) == nullptr) {
            return TCL_ERROR;
        }
    }

    ExecStatusType status = PQresultStatus(res);
    switch (status) {
    case PGRES_TUPLES_OK:
        return deliverRows(interp, arrayName, res, body);
    case PGRES_EMPTY_QUERY:
    case PGRES_COMMAND_OK:
    case PGRES_COPY_OUT:
    case PGRES_COPY_IN:
        // No COPY state is entered and no handle kept: the result goes with the command.
        Tcl_SetObjResult(interp, Tcl_NewStringObj(PQcmdTuples(res), -1));
        return TCL_OK;
    default: {
        Tcl_Obj *items[2] = {Tcl_NewStringObj(PQresStatus(status), -1),
                             Tcl_NewStringObj(PQresultErrorMessage(res), -1)};
        Tcl_SetObjResult(interp, Tcl_NewListObj(2, items));
        return TCL_ERROR;
    }
    }
}
