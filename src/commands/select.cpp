// pg_select: runs a query and evaluates a script body once per row, with the row's values
// in an array variable of the caller.
//
// The body runs through Tcl's non-recursive evaluation: the command writes the first row,
// schedules the body and returns; a callback sees the body's completion code and writes
// the next row or finishes. So the C stack stays flat and a body may yield from a
// coroutine; the loop's state lives on the heap until the callback finishes it.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <new>

#include "commands/commands.h"
#include "commands/outcome.h"
#include "connection/connection.h"
#include "notify/notify.h"
#include "text/text.h"
#include "text/values.h"

namespace {

const char kUsage[] = "connection queryString var proc";
const char kUpdate[] = "update";
const char kNoMemory[] = "not enough memory for the row loop";
const char kNoRows[] = "query did not return rows: ";

// Writes one element of the row array. A write that Tcl refuses (var names a scalar, a
// trace fails) is ignored on purpose: the loop goes on and the body still runs.
inline void setElement(Tcl_Interp *interp, Tcl_Obj *var, Tcl_Obj *element,
                       Tcl_Obj *value) noexcept {
    Tcl_ObjSetVar2(interp, var, element, value, 0);
}

// One running loop. The result is complete in memory, so a body may close the connection
// or query on it again; nothing here refers to the connection.
struct SelectLoop {
    ResultPtr result;
    text::ColumnSet columns;
    ObjRef var;
    ObjRef body;
    // The element names the loop writes besides the columns, made once per command.
    ObjRef tupnoName{Tcl_NewStringObj(".tupno", 6)};
    ObjRef commandName{Tcl_NewStringObj(".command", 8)};
    ObjRef updateText{Tcl_NewStringObj(kUpdate, sizeof kUpdate - 1)};
    int row = 0;
};

// Ends the loop: the whole variable goes, whatever the body or earlier code put into it.
int finishLoop(Tcl_Interp *interp, SelectLoop *loop, int outcome) noexcept {
    Tcl_UnsetVar2(interp, Tcl_GetString(loop->var.get()), nullptr, 0);
    delete loop;
    return outcome;
}

int bodyDone(ClientData data[], Tcl_Interp *interp, int code) noexcept;

// Writes the current row into the array and schedules the body, or finishes the loop when
// no row is left (the row count is asked again before every row).
int nextRow(Tcl_Interp *interp, SelectLoop *loop) noexcept {
    const PGresult *res = loop->result.get();
    const int row = loop->row;
    if (row >= PQntuples(res)) return finishLoop(interp, loop, TCL_OK);

    Tcl_Obj *var = loop->var.get();
    setElement(interp, var, loop->tupnoName.get(), Tcl_NewIntObj(row));
    const text::ColumnSet &columns = loop->columns;
    const int ncols = columns.count();
    for (int i = 0; i < ncols; ++i) setElement(interp, var, columns.name(i), columns.value(row, i));
    setElement(interp, var, loop->commandName.get(), loop->updateText.get());

    Tcl_NRAddCallback(interp, bodyDone, loop, nullptr, nullptr, nullptr);
    return Tcl_NREvalObj(interp, loop->body.get(), 0);
}

// Runs after each evaluation of the body with its completion code. Also runs, with an
// error, when a coroutine suspended inside the body is deleted, so the loop is always freed.
int bodyDone(ClientData data[], Tcl_Interp *interp, int code) noexcept {
    auto *loop = static_cast<SelectLoop *>(data[0]);
    switch (code) {
    case TCL_OK:
    case TCL_CONTINUE:
        ++loop->row;
        return nextRow(interp, loop);
    case TCL_BREAK:
        return finishLoop(interp, loop, TCL_OK);
    case TCL_ERROR: {
        char line[64];
        std::snprintf(line, sizeof line, "\n    (\"pg_select\" body line %d)",
                      Tcl_GetErrorLine(interp));
        Tcl_AddErrorInfo(interp, line);
        return finishLoop(interp, loop, TCL_ERROR);
    }
    default:
        return finishLoop(interp, loop, code);
    }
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
    if (refuseWhileBusy(interp, record)) return TCL_ERROR;

    text::Utf8 sql;
    if (!text::sqlText(interp, objv[2], sql)) return TCL_ERROR;
    ResultPtr result(PQexec(conn, sql.data()));
    if (!result) {
        // No notification transfer on this path.
        setConnectionError(interp, conn);
        return TCL_ERROR;
    }
    transferNotifies(record);
    ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK) {
        const char *message = PQresultErrorMessage(result.get());
        if (message[0] != '\0') {
            text::setTextResult(interp, message);
        } else {
            // A statement that returns no rows by nature (an UPDATE, an empty query, a COPY)
            // carries no message of its own: name its status.
            Tcl_ResetResult(interp);
            Tcl_AppendResult(interp, kNoRows, PQresStatus(status), nullptr);
        }
        return TCL_ERROR;
    }

    std::unique_ptr<SelectLoop> loop(new (std::nothrow) SelectLoop);
    if (!loop) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    if (!loop->columns.makePlain(interp, result.get())) return TCL_ERROR;
    loop->result = std::move(result);
    loop->var = ObjRef(objv[3]);
    loop->body = ObjRef(objv[4]);

    Tcl_Obj *var = loop->var.get();
    const int ncols = loop->columns.count();
    {
        ObjRef headersName(Tcl_NewStringObj(".headers", 8));
        ObjRef numcolsName(Tcl_NewStringObj(".numcols", 8));
        setElement(interp, var, headersName.get(), Tcl_NewListObj(ncols, loop->columns.names()));
        setElement(interp, var, numcolsName.get(), Tcl_NewIntObj(ncols));
    }
    return nextRow(interp, loop.release());
}
