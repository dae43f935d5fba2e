// pg_execute: runs one statement and hands its outcome straight to the script: row values
// into variables (once, or per row with a loop body), the affected-row count, or the error.
//
// A loop body runs through Tcl's non-recursive evaluation (as pg_select's does), so it may
// yield from a coroutine.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "commands/commands.h"
#include "commands/outcome.h"
#include "connection/connection.h"
#include "notify/notify.h"
#include "text/text.h"
#include "text/values.h"

namespace {

const char kUsage[] = "?-array arrayname? ?-oid varname? connection queryString ?loop_body?";
const char kNoMemory[] = "not enough memory for the row loop";
const char kQualifiedColumn[] =
    "\" names a variable outside the caller's frame: use -array to read it";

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
int assignRowVariables(Tcl_Interp *interp, Tcl_Obj *arrayName, const text::ColumnSet &columns,
                       int row) noexcept {
    const int ncols = columns.count();
    for (int i = 0; i < ncols; ++i) {
        Tcl_Obj *value = columns.value(row, i);
        Tcl_Obj *name = columns.name(i);
        Tcl_Obj *done = arrayName != nullptr
                            ? Tcl_ObjSetVar2(interp, arrayName, name, value, TCL_LEAVE_ERR_MSG)
                            : Tcl_ObjSetVar2(interp, name, nullptr, value, TCL_LEAVE_ERR_MSG);
        if (done == nullptr) return TCL_ERROR;
    }
    return TCL_OK;
}

// Without -array each column sets a variable of the caller's own frame. A name holding "::"
// would reach a namespace variable instead (::env(PGHOST), ::auto_path), so such a column is
// refused before anything is written; with -array it is just an element name.
int refuseQualifiedColumns(Tcl_Interp *interp, const PGresult *result) noexcept {
    const int ncols = PQnfields(result);
    for (int i = 0; i < ncols; ++i) {
        const char *name = PQfname(result, i);
        if (std::strstr(name, "::") != nullptr) {
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, "column \"", name, kQualifiedColumn, nullptr);
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// One running loop over the rows, with the body evaluated after each row is written. The
// result is complete in memory: a body may close the connection or query on it again.
struct ExecuteLoop {
    ResultPtr result;
    text::ColumnSet columns;
    ObjRef arrayName;  // null for plain variables
    ObjRef body;
    int ntuples = 0;
    int row = 0;
};

// Ends the loop with the command's completion. On success the result is the row count of
// the whole result, also after a break.
int finishLoop(Tcl_Interp *interp, ExecuteLoop *loop, int code) noexcept {
    if (code == TCL_OK) Tcl_SetObjResult(interp, Tcl_NewIntObj(loop->ntuples));
    delete loop;
    return code;
}

int bodyDone(ClientData data[], Tcl_Interp *interp, int code) noexcept;

// Writes the current row into the variables and schedules the body, or finishes the loop.
int nextRow(Tcl_Interp *interp, ExecuteLoop *loop) noexcept {
    if (loop->row >= loop->ntuples) return finishLoop(interp, loop, TCL_OK);
    if (assignRowVariables(interp, loop->arrayName.get(), loop->columns, loop->row) != TCL_OK) {
        delete loop;
        return TCL_ERROR;
    }
    Tcl_NRAddCallback(interp, bodyDone, loop, nullptr, nullptr, nullptr);
    return Tcl_NREvalObj(interp, loop->body.get(), 0);
}

// Runs after each evaluation of the body with its completion code (and, with an error, when
// a coroutine suspended inside the body is deleted).
int bodyDone(ClientData data[], Tcl_Interp *interp, int code) noexcept {
    auto *loop = static_cast<ExecuteLoop *>(data[0]);
    switch (code) {
    case TCL_OK:
    case TCL_CONTINUE:
        ++loop->row;
        return nextRow(interp, loop);
    case TCL_BREAK:
        return finishLoop(interp, loop, TCL_OK);
    case TCL_RETURN:
        return finishLoop(interp, loop, TCL_RETURN);
    default:
        // The result and error information stay as the body left them.
        return finishLoop(interp, loop, TCL_ERROR);
    }
}

// The rows of a PGRES_TUPLES_OK result: the first row into the variables, or every row
// followed by the loop body. The result is the row count of the whole result.
int deliverRows(Tcl_Interp *interp, Tcl_Obj *arrayName, ResultPtr result,
                Tcl_Obj *body) noexcept {
    if (arrayName == nullptr && refuseQualifiedColumns(interp, result.get()) != TCL_OK) {
        return TCL_ERROR;
    }
    const int ntuples = PQntuples(result.get());
    if (ntuples == 0 || body == nullptr) {
        if (ntuples > 0) {
            text::ColumnSet columns;
            if (!columns.makePlain(interp, result.get())) return TCL_ERROR;
            if (assignRowVariables(interp, arrayName, columns, 0) != TCL_OK) {
                return TCL_ERROR;
            }
        }
        Tcl_SetObjResult(interp, Tcl_NewIntObj(ntuples));
        return TCL_OK;
    }

    std::unique_ptr<ExecuteLoop> loop(new (std::nothrow) ExecuteLoop);
    if (!loop) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    if (!loop->columns.makePlain(interp, result.get())) return TCL_ERROR;
    loop->result = std::move(result);
    loop->arrayName = ObjRef(arrayName);
    loop->body = ObjRef(body);
    loop->ntuples = ntuples;
    return nextRow(interp, loop.release());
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
    if (refuseWhileBusy(interp, record)) return TCL_ERROR;

    text::Utf8 sql;
    if (!text::sqlText(interp, objv[i + 1], sql)) return TCL_ERROR;
    ResultPtr result(PQexec(conn, sql.data()));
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
        return deliverRows(interp, arrayName, std::move(result), body);
    case PGRES_EMPTY_QUERY:
    case PGRES_COMMAND_OK:
    case PGRES_COPY_OUT:
    case PGRES_COPY_IN:
        // No COPY state is entered and no handle kept: the result goes with the command.
        Tcl_SetObjResult(interp, Tcl_NewStringObj(PQcmdTuples(res), -1));
        return TCL_OK;
    default: {
        Tcl_Obj *items[2] = {Tcl_NewStringObj(PQresStatus(status), -1),
                             text::newText(PQresultErrorMessage(res))};
        Tcl_SetObjResult(interp, Tcl_NewListObj(2, items));
        return TCL_ERROR;
    }
    }
}
