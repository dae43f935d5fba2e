// The rows of one statement as they arrive, and the options of the commands that hand them
// out one at a time.
#include "kovra/rowstream.h"

#include <climits>
#include <utility>

#include "base/intargs.h"
#include "connection/exchange.h"
#include "kovra/options.h"
#include "kovra/statement.h"
#include "notify/notify.h"
#include "text/errors.h"
#include "text/text.h"

namespace kovra {

namespace {

const char kMoved[] = "the connection was moved to another thread inside the loop";
const char kClosed[] = "the connection was closed inside the loop";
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

// Raises the failure the server reported for the statement (or the connection's), after
// reading whatever is left of it.
RowStep fail(Tcl_Interp *interp, RowStream &stream, ResultPtr failure) noexcept {
    PGconn *conn = stream.record->conn;
    drainOutcome(stream.record, false, kCopyRefused);
    raiseFailure(interp, failure.get(), conn);
    finishRows(interp, stream, TCL_ERROR, false);
    return RowStep::error;
}

}  // namespace

int scanRowOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const char *usage,
                   RowOptions &out, int *rest) noexcept {
    OptionScan scan(interp, objc, objv, options, usage);
    while (scan.next()) {
        Tcl_Obj *value = scan.value();
        switch (static_cast<Option>(scan.index())) {
        case Option::as: {
            int s;
            if (Tcl_GetIndexFromObj(interp, value, shapeNames, "shape", 0, &s) != TCL_OK) return TCL_ERROR;
            out.shape = static_cast<Shape>(s);
            break;
        }
        case Option::null:
            out.nullToken = value;
            break;
        case Option::chunk: {
            Tcl_WideInt n;
            if (getWideInRange(interp, value, "positive row count", 1, INT_MAX, &n) != TCL_OK) {
                return TCL_ERROR;
            }
            out.chunk = static_cast<int>(n);
            break;
        }
        case Option::end:  // the scan ends there
            break;
        }
    }
    if (scan.failed()) return TCL_ERROR;
    *rest = scan.rest();
    return TCL_OK;
}

int startRows(Tcl_Interp *interp, RowStream &stream, ConnectionRecord *record, Tcl_Obj *sqlObj,
              int nparams, Tcl_Obj *const params[], const RowOptions &options) noexcept {
    PGconn *conn = record->conn;
    text::Params values;
    if (!values.collect(interp, nparams, params, options.nullToken)) return TCL_ERROR;
    text::Utf8 sql;
    if (!text::sqlText(interp, sqlObj, sql)) return TCL_ERROR;

    // The stream waits for its rows; a connection the script made non-blocking is so again
    // when the stream ends.
    const bool wasNonBlocking = PQisnonblocking(conn) != 0;
    const PGTransactionStatusType before = PQtransactionStatus(conn);
    if (wasNonBlocking) PQsetnonblocking(conn, 0);
    WatchCheck watch(record);
    if (!PQsendQueryParams(conn, sql.data(), values.count(), nullptr, values.values(),
                           values.lengths(), values.formats(), 0)) {
        // Nothing was sent: whatever the connection is busy with stays as it was.
        if (wasNonBlocking) PQsetnonblocking(conn, 1);
        transferNotifies(record);
        return raiseFailure(interp, nullptr, conn);
    }
    stream.record = record;
    stream.hold.take(record, HoldKind::Command);
    stream.nullToken = ObjRef(options.nullToken);
    stream.shape = options.shape;
    stream.wasNonBlocking = wasNonBlocking;
    stream.inTransaction = before == PQTRANS_INTRANS || before == PQTRANS_INERROR;
#ifdef KOVRA_HAVE_CHUNKED_ROWS
    if (options.chunk > 1) {
        PQsetChunkedRowsMode(conn, options.chunk);
    } else {
        PQsetSingleRowMode(conn);
    }
#else
    PQsetSingleRowMode(conn);  // this libpq hands out rows one at a time only
#endif
    return TCL_OK;
}

RowStep nextRow(Tcl_Interp *interp, RowStream &stream) noexcept {
    if (stream.result && stream.row + 1 < PQntuples(stream.result.get())) {
        ++stream.row;
        ++stream.count;
        return RowStep::row;
    }
    PGconn *conn = stream.record->conn;
    for (;;) {
        stream.result.reset(PQgetResult(conn));
        stream.row = 0;
        if (!stream.result) return fail(interp, stream, nullptr);
        noteResult(stream.record, stream.result.get());
        switch (PQresultStatus(stream.result.get())) {
        case PGRES_SINGLE_TUPLE:
#ifdef KOVRA_HAVE_CHUNKED_ROWS
        case PGRES_TUPLES_CHUNK:
#endif
            break;
        case PGRES_TUPLES_OK:     // the end of the rows
        case PGRES_COMMAND_OK:    // a statement without rows
        case PGRES_EMPTY_QUERY:
            finishRows(interp, stream, TCL_OK, false);
            return RowStep::end;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
            abandonCopy(conn, PQresultStatus(stream.result.get()), kCopyRefused);
            stream.result.reset();
            drainOutcome(stream.record, false, kCopyRefused);
            Tcl_SetResult(interp, const_cast<char *>(kCopyRefused), TCL_STATIC);
            Tcl_SetErrorCode(interp, "KOVRA", "COPY", nullptr);
            finishRows(interp, stream, TCL_ERROR, false);
            return RowStep::error;
        default:
            return fail(interp, stream, std::move(stream.result));
        }
        if (PQntuples(stream.result.get()) != 0) break;
    }
    if (!stream.columnsMade) {
        if (!stream.columns.make(interp, stream.result.get(), stream.nullToken.get())) {
            finishRows(interp, stream, TCL_ERROR, true);
            return RowStep::error;
        }
        stream.columnsMade = true;
    } else {
        stream.columns.rebind(stream.result.get());
    }
    ++stream.count;
    return RowStep::row;
}

int finishRows(Tcl_Interp *interp, RowStream &stream, int code, bool early) noexcept {
    if (stream.finished) return code;
    stream.finished = true;
    ConnectionRecord *record = stream.record;
    stream.result.reset();
    if (stream.hold.moved()) {
        if (code != TCL_ERROR) code = text::raiseConnectionError(interp, "moved", kMoved);
        return code;
    }
    if (record->conn != nullptr) {
        drainOutcome(record, early && !stream.inTransaction, kCopyRefused);
        if (stream.wasNonBlocking) PQsetnonblocking(record->conn, 1);
        transferNotifies(record);
    }
    stream.hold.release();  // may free the record of a connection a script closed
    if (code == TCL_OK) Tcl_SetObjResult(interp, Tcl_NewWideIntObj(stream.count));
    return code;
}

int closedDuringRows(Tcl_Interp *interp, RowStream &stream) noexcept {
    text::raiseConnectionError(interp, "closed", kClosed);
    return finishRows(interp, stream, TCL_ERROR, false);
}

}  // namespace kovra
