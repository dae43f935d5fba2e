// pg_exec and pg_exec_prepared: synchronous queries whose results are stored under result
// handles.
#include <tcl.h>
#include <libpq-fe.h>

#include <utility>

#include "commands/commands.h"
#include "commands/outcome.h"
#include "connection/connection.h"
#include "text/text.h"

namespace {

// Both commands share one path: check the arguments, find the connection, convert the text, gather
// the parameters, block in libpq until the server answers, then hand the result to finishQuery.
// Each early return comes before the query is sent, so a failed check runs nothing on the server.
enum class ExecKind { Query, Prepared };

// The two commands differ only in their usage text and in the libpq call.
int execCommon(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], ExecKind kind) noexcept {
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv,
                         kind == ExecKind::Query ? "connection queryString [parm...]"
                                                 : "connection statementName [parm...]");
        return TCL_ERROR;
    }
    const char *connHandle = Tcl_GetString(objv[1]);
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, connHandle, &record);
    if (conn == nullptr) return TCL_ERROR;
    // Has to precede the libpq calls, since a new command would end a COPY in progress.
    if (refuseWhileBusy(interp, record)) return TCL_ERROR;

    text::Utf8 utf8;
    if (!text::toUtf8(interp, objv[2], utf8,
                      kind == ExecKind::Query ? "query text" : "statement name")) {
        return TCL_ERROR;
    }
    text::Params params;
    // With objc 5 two parameters are taken from objv[3] on; with objc 3 the count is 0.
    if (!params.collect(interp, objc - 3, objv + 3)) return TCL_ERROR;
    const char *text = utf8.data();
    ResultPtr result;
    if (kind == ExecKind::Prepared) {
        result.reset(PQexecPrepared(conn, text, params.count(), params.values(), nullptr,
                                    nullptr, 0));
    } else if (params.count() == 0) {
        // Without parameters the string may hold several statements separated by semicolons;
        // PQexecParams accepts only one.
        result.reset(PQexec(conn, text));
    } else {
        // Null types leave the server to infer them, null formats mean zero-terminated text
        // values, and the last 0 asks for text results.
        result.reset(PQexecParams(conn, text, params.count(), nullptr, params.values(), nullptr,
                                  nullptr, 0));
    }
    return finishQuery(interp, record, connHandle, std::move(result));
}

}  // namespace

// pg_exec connection queryString [parm...]
int PgExecCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return execCommon(interp, objc, objv, ExecKind::Query);
}

// pg_exec_prepared connection statementName [parm...]
int PgExecPreparedCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return execCommon(interp, objc, objv, ExecKind::Prepared);
}
