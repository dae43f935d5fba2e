// kovra::foreach: runs a script once per row while the rows of a query arrive (libpq's
// single-row mode, or chunks of rows where libpq has them), so that memory stays that of a
// few rows whatever the size of the result. The body runs through non-recursive evaluation,
// so it may yield from a coroutine. Leaving the loop early cancels the rest of the query
// when it runs alone, and reads the rest away inside a transaction block, which a cancel
// would abort.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "base/guards.h"
#include "base/intargs.h"
#include "connection/connection.h"
#include "connection/exchange.h"
#include "kovra/kovra.h"
#include "kovra/options.h"
#include "kovra/shape.h"
#include "kovra/statement.h"
#include "notify/notify.h"
#include "text/errors.h"
#include "text/text.h"
#include "text/values.h"

namespace kovra {

namespace {

const char kUsage[] = "?-as dict|list|array? ?-null token? ?-chunk n? varName conn sql ?param ...? body";
const char kNoMemory[] = "not enough memory for the row loop";
const char kClosed[] = "the connection was closed inside the loop";
const char kMoved[] = "the connection was moved to another thread inside the loop";
const char kCopyRefused[] = "COPY is not run by kovra::foreach";

const OptionRow options[] = {
    // -as dict|list|array: each row as a dict (the default), a list, or array elements.
    {"-as", 1},
    // -null token: NULL values read as token (and parameters equal to it go as NULL).
    {"-null", 1},
    // -chunk n: rows come from libpq n at a time where it can (libpq 17 and later).
    {"-chunk", 1},
    // --: the end of the options.
    {"--", 0},
    {nullptr, 0},
};
enum class Option { as, null, chunk, end };
static_assert(sizeof options / sizeof options[0] == static_cast<int>(Option::end) + 2,
              "the option names and the Option values agree");

// The row shapes, in the order of the first values of Shape.
const char *const shapeNames[] = {"dict", "list", "array", nullptr};
static_assert(static_cast<int>(Shape::dict) == 0 && static_cast<int>(Shape::row) == 1 &&
                  static_cast<int>(Shape::array) == 2,
              "the shape names and the Shape values agree");

// One running loop, from the command to the callback after its last body.
struct Loop {
    ConnectionRecord *record = nullptr;
    ConnectionHold hold;                 // the loop's hold on the connection (and the record)
    ObjRef varName;
    ObjRef body;
    ObjRef nullToken;                    // may hold null
    Shape shape = Shape::dict;
    bool wasNonBlocking = false;
    bool inTransaction = false;          // the query runs inside a transaction block
    ResultPtr result;                    // the rows at hand
    int row = 0;                         // the row of result in the variable
    bool columnsMade = false;
    text::ColumnSet columns;
    Tcl_WideInt count = 0;               // bodies run so far
};

// Ends the loop with code. What is left of the query is read away, so that the connection is
// ready for the next statement; leaving early asks the server to stop first, unless the
// query runs inside a transaction block, whose statements a cancel would all undo. A loop
// whose connection a body moved to another thread touches it no more. On TCL_OK the result
// is the row count; any other code keeps the interpreter's result.
int finish(Tcl_Interp *interp, Loop *loop, int code, bool early) noexcept {
    ConnectionRecord *record = loop->record;
    loop->result.reset();
    if (loop->hold.moved()) {
        if (code != TCL_ERROR) code = text::raiseConnectionError(interp, "moved", kMoved);
        delete loop;
        return code;
    }
    if (record->conn != nullptr) {
        drainOutcome(record, early && !loop->inTransaction, kCopyRefused);
        if (loop->wasNonBlocking) PQsetnonblocking(record->conn, 1);
        transferNotifies(record);
    }
    loop->hold.release();  // may free the record of a connection the body closed
    if (code == TCL_OK) Tcl_SetObjResult(interp, Tcl_NewWideIntObj(loop->count));
    delete loop;
    return code;
}

// Raises the failure the server reported for the query (or the connection's), after
// reading whatever is left of it.
int fail(Tcl_Interp *interp, Loop *loop, ResultPtr failure) noexcept {
    PGconn *conn = loop->record->conn;
    drainOutcome(loop->record, false, kCopyRefused);
    raiseFailure(interp, failure.get(), conn);
    return finish(interp, loop, TCL_ERROR, false);
}

// Puts the current row into the loop variable. TCL_ERROR when Tcl refused the write.
int assignRow(Tcl_Interp *interp, Loop *loop) noexcept {
    return putRow(interp, loop->columns, loop->row, loop->shape, loop->varName.get());
}

int bodyDone(ClientData data[], Tcl_Interp *interp, int code) noexcept;

// Takes the next row (from the rows at hand, or the next result from libpq), puts it into
// the variable and schedules the body; finishes the loop when the query has no row left.
int nextRow(Tcl_Interp *interp, Loop *loop) noexcept {
    PGconn *conn = loop->record->conn;
    if (loop->result && loop->row + 1 < PQntuples(loop->result.get())) {
        ++loop->row;
    } else {
        loop->result.reset(PQgetResult(conn));
        loop->row = 0;
        if (!loop->result) return fail(interp, loop, nullptr);
        noteResult(loop->record, loop->result.get());
        switch (PQresultStatus(loop->result.get())) {
        case PGRES_SINGLE_TUPLE:
#ifdef KOVRA_HAVE_CHUNKED_ROWS
        case PGRES_TUPLES_CHUNK:
#endif
            break;
        case PGRES_TUPLES_OK:     // the end of the rows
        case PGRES_COMMAND_OK:    // a statement without rows
        case PGRES_EMPTY_QUERY:
            return finish(interp, loop, TCL_OK, false);
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
            abandonCopy(conn, PQresultStatus(loop->result.get()), kCopyRefused);
            loop->result.reset();
            drainOutcome(loop->record, false, kCopyRefused);
            Tcl_SetResult(interp, const_cast<char *>(kCopyRefused), TCL_STATIC);
            Tcl_SetErrorCode(interp, "KOVRA", "COPY", nullptr);
            return finish(interp, loop, TCL_ERROR, false);
        default:
            return fail(interp, loop, std::move(loop->result));
        }
        if (PQntuples(loop->result.get()) == 0) return nextRow(interp, loop);
        if (!loop->columnsMade) {
            if (!loop->columns.make(interp, loop->result.get(), loop->nullToken.get())) {
                return finish(interp, loop, TCL_ERROR, true);
            }
            loop->columnsMade = true;
        } else {
            loop->columns.rebind(loop->result.get());
        }
    }
    if (assignRow(interp, loop) != TCL_OK) return finish(interp, loop, TCL_ERROR, true);
    ++loop->count;
    Tcl_NRAddCallback(interp, bodyDone, loop, nullptr, nullptr, nullptr);
    return Tcl_NREvalObj(interp, loop->body.get(), 0);
}

// Runs after each evaluation of the body with its completion code. Also runs, with an
// error, when a coroutine suspended inside the body is deleted, so the loop always ends.
int bodyDone(ClientData data[], Tcl_Interp *interp, int code) noexcept {
    auto *loop = static_cast<Loop *>(data[0]);
    if (loop->hold.moved()) return finish(interp, loop, code, true);
    if (loop->record->conn == nullptr && (code == TCL_OK || code == TCL_CONTINUE)) {
        text::raiseConnectionError(interp, "closed", kClosed);
        return finish(interp, loop, TCL_ERROR, false);
    }
    switch (code) {
    case TCL_OK:
    case TCL_CONTINUE:
        return nextRow(interp, loop);
    case TCL_BREAK:
        return finish(interp, loop, TCL_OK, true);
    case TCL_ERROR: {
        char line[64];
        std::snprintf(line, sizeof line, "\n    (\"kovra::foreach\" body line %d)",
                      Tcl_GetErrorLine(interp));
        Tcl_AddErrorInfo(interp, line);
        return finish(interp, loop, TCL_ERROR, true);
    }
    default:
        return finish(interp, loop, code, true);
    }
}

}  // namespace

// kovra::foreach ?-as dict|list|array? ?-null token? ?-chunk n? varName conn sql ?param ...? body
int ForeachCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    Shape shape = Shape::dict;
    Tcl_Obj *nullToken = nullptr;
    int chunk = 1;
    OptionScan scan(interp, objc, objv, options, kUsage);
    while (scan.next()) {
        Tcl_Obj *value = scan.value();
        switch (static_cast<Option>(scan.index())) {
        case Option::as: {
            int s;
            if (Tcl_GetIndexFromObj(interp, value, shapeNames, "shape", 0, &s) != TCL_OK) return TCL_ERROR;
            shape = static_cast<Shape>(s);
            break;
        }
        case Option::null:
            nullToken = value;
            break;
        case Option::chunk: {
            Tcl_WideInt n;
            if (getWideInRange(interp, value, "positive row count", 1, INT_MAX, &n) != TCL_OK) {
                return TCL_ERROR;
            }
            chunk = static_cast<int>(n);
            break;
        }
        case Option::end:  // the scan ends there
            break;
        }
    }
    if (scan.failed()) return TCL_ERROR;
    const int i = scan.rest();
    // varName conn sql ?param ...? body
    if (objc - i < 4) return wrongArgs(interp, objv, kUsage);
    Tcl_Obj *varName = objv[i];
    Tcl_Obj *sqlObj = objv[i + 2];
    Tcl_Obj *body = objv[objc - 1];
    const int nparams = objc - i - 4;
    if (checkParamCount(interp, nparams) != TCL_OK) return TCL_ERROR;

    ConnectionRecord *record = usableConnection(interp, objv[i + 1]);
    if (record == nullptr) return TCL_ERROR;
    PGconn *conn = record->conn;
    text::Params params;
    if (!params.collect(interp, nparams, objv + i + 3, nullToken)) return TCL_ERROR;
    text::Utf8 sql;
    if (!text::sqlText(interp, sqlObj, sql)) return TCL_ERROR;

    // The loop waits for its rows; a connection the script made non-blocking is so again
    // when the loop ends.
    const bool wasNonBlocking = PQisnonblocking(conn) != 0;
    const PGTransactionStatusType before = PQtransactionStatus(conn);
    if (wasNonBlocking) PQsetnonblocking(conn, 0);
    WatchCheck watch(record);
    if (!PQsendQueryParams(conn, sql.data(), params.count(), nullptr, params.values(),
                           params.lengths(), params.formats(), 0)) {
        // Nothing was sent: whatever the connection is busy with stays as it was.
        if (wasNonBlocking) PQsetnonblocking(conn, 1);
        transferNotifies(record);
        return raiseFailure(interp, nullptr, conn);
    }
    Loop *loop = new (std::nothrow) Loop;
    if (loop == nullptr) {
        drainOutcome(record, before == PQTRANS_IDLE, kCopyRefused);
        if (wasNonBlocking) PQsetnonblocking(conn, 1);
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    loop->record = record;
    loop->hold.take(record, HoldKind::Command);
    loop->varName = ObjRef(varName);
    loop->body = ObjRef(body);
    loop->nullToken = ObjRef(nullToken);
    loop->shape = shape;
    loop->wasNonBlocking = wasNonBlocking;
    loop->inTransaction = before == PQTRANS_INTRANS || before == PQTRANS_INERROR;
#ifdef KOVRA_HAVE_CHUNKED_ROWS
    if (chunk > 1) {
        PQsetChunkedRowsMode(conn, chunk);
    } else {
        PQsetSingleRowMode(conn);
    }
#else
    static_cast<void>(chunk);  // this libpq hands out rows one at a time only
    PQsetSingleRowMode(conn);
#endif
    return nextRow(interp, loop);
}

}  // namespace kovra
