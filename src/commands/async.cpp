// pg_sendquery, pg_sendquery_prepared, pg_getresult, pg_isbusy, pg_blocking and
// pg_cancelrequest: libpq's asynchronous query interface. A query is sent without waiting,
// and its results are fetched one by one and stored like those of pg_exec.
#include <tcl.h>
#include <libpq-fe.h>

#include <utility>

#include "commands/commands.h"
#include "commands/outcome.h"
#include "connection/connection.h"
#include "notify/notify.h"
#include "text/text.h"

namespace {

// Tcl_WrongNumArgs is told to keep one word of objv, so the command name is put in front and these
// texts list only the arguments.
const char kSendUsage[] = "connection queryString [parm...]";
const char kSendPreparedUsage[] = "connection statementName [parm...]";
const char kConnectionUsage[] = "connection";
const char kBlockingUsage[] = "connection ?bool?";

enum class SendKind { Query, Prepared };

// The two send commands differ only in their usage text and in the libpq call.
int sendCommon(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], SendKind kind) noexcept {
    // objc counts the command name, so 3 means a connection and a text with no parameters.
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 1, objv,
                         kind == SendKind::Query ? kSendUsage : kSendPreparedUsage);
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), &record);
    if (conn == nullptr) return TCL_ERROR;
    if (refuseWhileBusy(interp, record)) return TCL_ERROR;

    // Holds the converted bytes that text points into, so it has to live until the libpq call
    // below has returned.
    text::Utf8 utf8;
    if (!text::toUtf8(interp, objv[2], utf8,
                      kind == SendKind::Query ? "query text" : "statement name")) {
        return TCL_ERROR;
    }
    text::Params params;
    // Everything from the fourth word on is a parameter: with objc 5, two are collected, from
    // objv[3] and objv[4].
    if (!params.collect(interp, objc - 3, objv + 3)) return TCL_ERROR;
    const char *text = utf8.data();
    int sent;
    if (kind == SendKind::Prepared) {
        // Null lengths and formats make every parameter a NUL-terminated text value, and the final
        // 0 asks for text results.
        sent = PQsendQueryPrepared(conn, text, params.count(), params.values(), nullptr,
                                   nullptr, 0);
    } else if (params.count() == 0) {
        // Without parameters the simple query protocol is used, which accepts several statements
        // in one string; PQsendQueryParams takes only one.
        sent = PQsendQuery(conn, text);
    } else {
        sent = PQsendQueryParams(conn, text, params.count(), nullptr, params.values(),
                                 nullptr, nullptr, 0);
    }
    // Comes before the test of sent, so a failed send passes through it too.
    transferNotifies(record);
    // A nonzero value only says the query was dispatched. An error the server finds in it arrives
    // later, as a result fetched by pg_getresult.
    if (sent == 0) {
        setConnectionError(interp, conn);
        return TCL_ERROR;
    }
    return TCL_OK;
}

}  // namespace

// pg_sendquery connection queryString [parm...]
int PgSendqueryCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return sendCommon(interp, objc, objv, SendKind::Query);
}

// pg_sendquery_prepared connection statementName [parm...]
int PgSendqueryPreparedCmd(ClientData, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]) noexcept {
    return sendCommon(interp, objc, objv, SendKind::Prepared);
}

// pg_getresult connection
int PgGetresultCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, kConnectionUsage);
        return TCL_ERROR;
    }
    const char *connHandle = Tcl_GetString(objv[1]);
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, connHandle, &record);
    if (conn == nullptr || refuseWhileHeld(interp, record)) return TCL_ERROR;

    // Waits when the next result is not complete yet. A script has to repeat the command until it
    // gets the empty result, since libpq accepts no new query before PQgetResult has returned
    // null.
    ResultPtr result(PQgetResult(conn));
    transferNotifies(record);
    // No result left: the empty interpreter result tells the script so.
    if (!result) return TCL_OK;
    return storeResult(interp, record, connHandle, std::move(result), true);
}

// pg_isbusy connection
int PgIsbusyCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, kConnectionUsage);
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), &record);
    if (conn == nullptr) return TCL_ERROR;
    WatchCheck check(record);
    // PQisBusy does not read from the socket itself; without this call a script polling here would
    // keep getting 1 after the data had arrived.
    PQconsumeInput(conn);
    // 1 means that pg_getresult would wait now, 0 that it would return at once.
    Tcl_SetObjResult(interp, Tcl_NewIntObj(PQisBusy(conn)));
    return TCL_OK;
}

// pg_blocking connection ?bool?
int PgBlockingCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2 && objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, kBlockingUsage);
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), &record);
    if (conn == nullptr) return TCL_ERROR;
    WatchCheck check(record);
    if (objc == 2) {
        // libpq keeps the opposite flag: nonblocking 0 is reported as true.
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(PQisnonblocking(conn) == 0));
        return TCL_OK;
    }
    int blocking = 0;
    if (Tcl_GetBooleanFromObj(interp, objv[2], &blocking) != TCL_OK) return TCL_ERROR;
    // Inverted again on the way in: a true argument sets nonblocking to 0.
    PQsetnonblocking(conn, blocking ? 0 : 1);
    return TCL_OK;
}

// pg_cancelrequest connection
int PgCancelrequestCmd(ClientData, Tcl_Interp *interp, int objc,
                       Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, kConnectionUsage);
        return TCL_ERROR;
    }
    // No record is requested and no busy check made, because a cancel is meant for a connection
    // with a query still running.
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]));
    if (conn == nullptr) return TCL_ERROR;
    // Success means only that the request was sent. The query may still finish normally, and its
    // results must be fetched either way.
    if (PQrequestCancel(conn) == 0) {
        setConnectionError(interp, conn);
        return TCL_ERROR;
    }
    return TCL_OK;
}
