// kovra::batch: sends a list of statements at once in libpq's pipeline mode and reads their
// outcomes back in order, in one round trip. Sending and reading are interleaved on a
// non-blocking connection, so a batch larger than the socket buffers cannot deadlock (the
// server blocked writing results while the client is blocked writing statements).
#include <tcl.h>
#include <libpq-fe.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/guards.h"
#include "connection/connection.h"
#include "connection/exchange.h"
#include "kovra/kovra.h"
#include "kovra/options.h"
#include "kovra/session.h"
#include "kovra/shape.h"
#include "kovra/statement.h"
#include "notify/notify.h"
#include "text/errors.h"
#include "text/text.h"

namespace kovra {

namespace {

const char kUsage[] = "?-atomic bool? ?-as shape? ?-null token? conn statements";
const char kEmptyItem[] = "a statement of the batch is empty: each item is {sql ?param ...?}";
const char kNoPipeline[] = "the connection cannot enter pipeline mode";
const char kCopyRefused[] = "COPY is not run by kovra::batch";
const char kCopyEnded[] = "COPY is not run by kovra::batch; the COPY was ended";
// Sent in place of the rest of an atomic batch that could not all be sent: its error (a
// syntax error, whatever the server's settings and catalog) fails the batch's transaction
// before the sync point that would otherwise commit what was sent.
const char kAbandon[] = "kovra_batch_abandoned /* an item of an atomic batch could not be sent */";

// How many statements go out between two looks at what has come back.
constexpr std::size_t kReadEvery = 64;

const OptionRow options[] = {
    // -atomic bool: all statements in one transaction (one sync point) or each alone.
    {"-atomic", 1},
    // -as shape: the shape of the rows of each outcome, as kovra::query's -as.
    {"-as", 1},
    // -null token: parameters equal to token go as NULL; NULL values read as token.
    {"-null", 1},
    // --: the end of the options.
    {"--", 0},
    {nullptr, 0},
};
enum class Option { atomic, as, null, end };
static_assert(sizeof options / sizeof options[0] == static_cast<int>(Option::end) + 2,
              "the option names and the Option values agree");

// What the pipeline gives back, in order: the outcome of parsing a statement text, of a
// statement, or a sync point.
enum class Entry : char { parse, statement, sync, abandon };

// The progress of one batch through the pipeline. A run of statements with the same text
// is parsed once (as the unnamed statement) and then only bound and executed. Without
// -atomic each statement is followed by a sync point, so that each stands alone; with it,
// one sync point ends the batch and the statements form one implicit transaction.
struct Pipeline {
    Tcl_Interp *interp = nullptr;
    ConnectionRecord *record = nullptr;
    PGconn *conn = nullptr;
    Shape shape = Shape::lists;
    bool atomic = false;
    TclSize count = 0;          // statements
    Tcl_Obj **items = nullptr;  // the statement items
    Tcl_Obj *nullToken = nullptr;
    Session *session = nullptr;  // for the type names of -as columns

    TclSize sent = 0;           // statements handed to libpq
    bool finalSyncSent = false;
    std::string lastSql;        // the text the unnamed statement holds
    bool lastSqlValid = false;
    std::deque<Entry> expected; // what is still to be read back
    TclSize received = 0;       // statements whose outcome has been read
    bool gotResult = false;     // the entry being read has given its result
    ResultPtr current;          // that result
    ObjRef outcomes{Tcl_NewListObj(0, nullptr)};
    TclSize failedIndex = -1;
    ResultPtr failure;          // the first failure
    TclSize shapeFailedIndex = -1;
    ObjRef shapeError;          // the first failure to shape an outcome: message and options
    ObjRef shapeErrorOptions;
    bool failureIsCopy = false; // the first failure is a COPY the server started
    bool draining = false;      // reading away the rows of such a COPY ... TO STDOUT
    ObjRef sendError;           // the item that could not be sent: message and options
    ObjRef sendErrorOptions;
    // -as columns reads type names from the catalog, which cannot be done inside the
    // pipeline: those results are kept and shaped once it has ended.
    std::vector<std::pair<TclSize, ResultPtr>> deferred;
    bool broken = false;        // libpq failed: the connection is lost or unusable
};

// Whether the statement text is a COPY: its first word, after blanks and comments as the
// server's scanner reads them, is COPY. Only a COPY makes the server start the COPY protocol
// (no function or rule can COPY to or from the client), and a statement of the extended
// protocol is one command, so no other text can start one.
bool isCopy(const char *sql, std::size_t length) noexcept {
    std::size_t i = 0;
    while (i < length) {
        const char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '-' && i + 1 < length && sql[i + 1] == '-') {
            while (i < length && sql[i] != '\n' && sql[i] != '\r') ++i;
        } else if (c == '/' && i + 1 < length && sql[i + 1] == '*') {
            // Block comments nest.
            std::size_t depth = 1;
            i += 2;
            while (i < length && depth > 0) {
                if (sql[i] == '/' && i + 1 < length && sql[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (sql[i] == '*' && i + 1 < length && sql[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
        } else {
            break;
        }
    }
    static const char word[] = "copy";
    if (length - i < 4) return false;
    for (std::size_t k = 0; k < 4; ++k) {
        char c = sql[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[k]) return false;
    }
    if (i + 4 == length) return true;
    // The word goes on: a longer identifier (letters, digits, _, $ and any non-ASCII byte).
    const auto next = static_cast<unsigned char>(sql[i + 4]);
    return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
             (next >= '0' && next <= '9') || next == '_' || next == '$' || next >= 0x80);
}

// Reads an item of the batch into its statement text and parameters. False with a Tcl error
// (message and error code) for an item that is no statement, that holds a value libpq cannot
// take, or that is a COPY: the COPY protocol cannot run inside a pipeline (the server reads
// the statements sent after a COPY ... FROM STDIN as broken COPY data and drops the
// connection), so a COPY is refused before it is sent.
bool readItem(Tcl_Interp *interp, Tcl_Obj *item, Tcl_Obj *nullToken, text::Utf8 &sql,
              text::Params &params) noexcept {
    TclSize n;
    Tcl_Obj **words;
    if (Tcl_ListObjGetElements(interp, item, &n, &words) != TCL_OK) return false;
    if (n == 0) {
        Tcl_SetResult(interp, const_cast<char *>(kEmptyItem), TCL_STATIC);
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "BATCH", nullptr);
        return false;
    }
    if (checkParamCount(interp, n - 1) != TCL_OK) return false;
    if (!text::sqlText(interp, words[0], sql)) {
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUL", nullptr);
        return false;
    }
    if (isCopy(sql.data(), static_cast<std::size_t>(sql.length()))) {
        Tcl_SetResult(interp, const_cast<char *>(kCopyRefused), TCL_STATIC);
        Tcl_SetErrorCode(interp, "KOVRA", "COPY", nullptr);
        return false;
    }
    if (!params.collect(interp, static_cast<int>(n - 1), words + 1, nullToken)) {
        if (params.failedIndex() >= 0) {
            Tcl_SetObjErrorCode(interp, Tcl_ObjPrintf("TCL VALUE PARAMETER %d", params.failedIndex() + 1));
        }
        return false;
    }
    return true;
}

// Reads every item as it will be sent, keeping nothing, so that an atomic batch with an item
// that cannot be sent raises before any statement reaches the server. Returns the index of
// the first such item, with its error in the interpreter, or -1.
TclSize checkItems(Tcl_Interp *interp, TclSize count, Tcl_Obj **items, Tcl_Obj *nullToken) noexcept {
    for (TclSize k = 0; k < count; ++k) {
        text::Utf8 sql;
        text::Params params;
        if (!readItem(interp, items[k], nullToken, sql, params)) return k;
    }
    return -1;
}

// Sends statement p.sent. False with a Tcl error for an item that cannot be sent; a libpq
// failure sets broken.
bool sendOne(Pipeline &p) noexcept {
    text::Utf8 sql;
    text::Params params;
    if (!readItem(p.interp, p.items[p.sent], p.nullToken, sql, params)) return false;
    try {
        const bool parsed = p.lastSqlValid && p.lastSql.size() == static_cast<std::size_t>(sql.length()) &&
                            std::memcmp(p.lastSql.data(), sql.data(), p.lastSql.size()) == 0;
        if (!parsed) {
            if (!PQsendPrepare(p.conn, "", sql.data(), params.count(), nullptr)) {
                p.broken = true;
                return true;
            }
            p.expected.push_back(Entry::parse);
            p.lastSql.assign(sql.data(), static_cast<std::size_t>(sql.length()));
            p.lastSqlValid = true;
        }
        if (!PQsendQueryPrepared(p.conn, "", params.count(), params.values(), params.lengths(),
                                 params.formats(), 0)) {
            p.broken = true;
            return true;
        }
        p.expected.push_back(Entry::statement);
        ++p.sent;
        if (!p.atomic) {
            if (!PQpipelineSync(p.conn)) {
                p.broken = true;
                return true;
            }
            p.expected.push_back(Entry::sync);
        }
    } catch (...) {
        p.broken = true;  // no memory for the bookkeeping
    }
    return true;
}

void noteFailure(Pipeline &p, TclSize index, ResultPtr result) noexcept {
    if (p.failedIndex >= 0) return;
    p.failedIndex = index;
    p.failure = std::move(result);
}

// The outcome of statement index (no failure), its rows in the shape, held by the reference
// returned; an empty object when they cannot be shaped (the first such failure is kept).
ObjRef shapeStatement(Pipeline &p, TclSize index, const PGresult *result) noexcept {
    Tcl_Obj *outcome = shapeOutcome(p.interp, p.conn, p.session, result, p.shape, p.nullToken);
    if (outcome == nullptr) {
        if (p.shapeFailedIndex < 0) {
            p.shapeFailedIndex = index;
            p.shapeError = ObjRef(Tcl_GetObjResult(p.interp));
            p.shapeErrorOptions = ObjRef(Tcl_GetReturnOptions(p.interp, TCL_ERROR));
        }
        Tcl_ResetResult(p.interp);
        return ObjRef(Tcl_NewObj());
    }
    return ObjRef(outcome);
}

// The outcome of one statement, appended to the outcomes; a failure is kept (the first)
// and stands in the outcomes as an empty element.
void takeOutcome(Pipeline &p, ResultPtr result) noexcept {
    const Outcome kind = outcomeOf(result.get());
    ObjRef outcome;
    if (kind == Outcome::failure) {
        // A failure, or a statement skipped because an earlier one of its transaction failed.
        noteFailure(p, p.received, std::move(result));
        outcome = ObjRef(Tcl_NewObj());
    } else if (kind == Outcome::rows && p.shape == Shape::columns) {
        try {
            p.deferred.emplace_back(p.received, std::move(result));
        } catch (...) {
            p.broken = true;
        }
        outcome = ObjRef(Tcl_NewObj());
    } else {
        outcome = shapeStatement(p, p.received, result.get());
    }
    Tcl_ListObjAppendElement(nullptr, p.outcomes.get(), outcome.get());
    ++p.received;
}

bool done(const Pipeline &p) noexcept {
    return p.expected.empty() && p.sent == p.count && (p.finalSyncSent || !p.atomic);
}

// Reads away the rows of a COPY ... TO STDOUT, as far as they have arrived. False while
// more are to come.
bool drainCopy(Pipeline &p) noexcept {
    for (;;) {
        char *data = nullptr;
        const int n = PQgetCopyData(p.conn, &data, 1);
        if (n > 0) {
            PQfreemem(data);
            continue;
        }
        if (n == 0) return false;
        if (n == -2) p.broken = true;
        p.draining = false;
        return true;
    }
}

// Reads every result that has arrived complete, without waiting.
void readArrived(Pipeline &p) noexcept {
    while (!p.expected.empty() && !p.broken) {
        if (p.draining && !drainCopy(p)) return;
        if (p.broken || PQisBusy(p.conn)) return;
        const Entry entry = p.expected.front();
        PGresult *raw = PQgetResult(p.conn);
        if (raw == nullptr) {
            if (PQstatus(p.conn) == CONNECTION_BAD) {
                p.broken = true;
                return;
            }
            if (entry == Entry::sync || !p.gotResult) return;  // nothing more has arrived
            // The end of one entry's results.
            p.gotResult = false;
            p.expected.pop_front();
            if (entry == Entry::statement) {
                takeOutcome(p, std::move(p.current));
            } else if (entry == Entry::abandon) {
                // Its failure is the point of it.
            } else if (PQresultStatus(p.current.get()) != PGRES_COMMAND_OK) {
                // The text could not be parsed: the failure of the statement that follows.
                noteFailure(p, p.received, std::move(p.current));
            }
            p.current.reset();
            continue;
        }
        ResultPtr result(raw);
        noteResult(p.record, raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (isCopyStatus(status)) {
            // A COPY is refused before it is sent, so this is only the last guard, should the
            // server start one all the same: it is ended as libpq allows and counts as the
            // statement's failure, and reading goes on.
            if (p.failedIndex < 0) {
                p.failedIndex = p.received;
                p.failureIsCopy = true;
            }
            if (status == PGRES_COPY_OUT) {
                p.draining = true;
            } else if (PQputCopyEnd(p.conn, kCopyEnded) < 0) {
                p.broken = true;
            }
            continue;
        }
        if (entry == Entry::sync) {
            if (status == PGRES_PIPELINE_SYNC) p.expected.pop_front();
            continue;
        }
        // The first result of an entry is its outcome; any other is dropped.
        if (!p.gotResult) {
            p.gotResult = true;
            p.current = std::move(result);
        }
    }
}

// Runs the whole pipeline: sends the statements (and sync points) while reading what comes
// back. TCL_ERROR only for a statement item that could not be sent (the Tcl error is in
// the interpreter); a libpq failure sets broken.
int runPipeline(Pipeline &p) noexcept {
    int code = TCL_OK;
    while (!done(p) && !p.broken) {
        // Send until libpq holds back output or every statement is out.
        bool holding = false;
        std::size_t burst = 0;
        while (code == TCL_OK && p.sent < p.count && !holding && burst < kReadEvery) {
            if (!sendOne(p)) {
                // Kept aside: reading the statements already sent uses the interpreter.
                code = TCL_ERROR;
                p.sendError = ObjRef(Tcl_GetObjResult(p.interp));
                p.sendErrorOptions = ObjRef(Tcl_GetReturnOptions(p.interp, TCL_ERROR));
                Tcl_ResetResult(p.interp);
                break;
            }
            if (p.broken) break;
            ++burst;
            holding = PQflush(p.conn) == 1;
        }
        if (p.broken) break;
        if (code == TCL_ERROR && !p.finalSyncSent) {
            // Stop sending; what was sent is still read back, so the connection ends idle.
            // The items of an atomic batch were all read before it started, so only a lack
            // of memory ends one here: what it sent is rolled back, not committed.
            if (p.atomic && p.sent > 0 && p.count != p.sent) {
                try {
                    if (!PQsendQueryParams(p.conn, kAbandon, 0, nullptr, nullptr, nullptr, nullptr, 0)) {
                        p.broken = true;
                        break;
                    }
                    p.expected.push_back(Entry::abandon);
                } catch (...) {
                    p.broken = true;
                    break;
                }
            }
            p.count = p.sent;
        }
        if (p.sent == p.count && p.atomic && !p.finalSyncSent) {
            if (!PQpipelineSync(p.conn)) {
                p.broken = true;
                break;
            }
            p.finalSyncSent = true;
            p.expected.push_back(Entry::sync);
        }
        int flushed = PQflush(p.conn);
        if (flushed < 0) {
            p.broken = true;
            break;
        }
        if (PQconsumeInput(p.conn) == 0) {
            p.broken = true;
            break;
        }
        readArrived(p);
        if (done(p) || p.broken) break;
        // Everything that can go out is out (or the socket is full) and nothing complete
        // has arrived: wait for the server.
        if ((flushed == 1 || p.sent == p.count) && (p.draining || PQisBusy(p.conn))) {
            if (waitSocket(p.conn, flushed == 1 ? Want::Either : Want::Read, Deadline()) != WaitEnd::Ready) {
                p.broken = true;
                break;
            }
        }
    }
    return code;
}

// Adds -index (and -results) to the return options of the error in the interpreter.
void addErrorOptions(Tcl_Interp *interp, TclSize index, Tcl_Obj *results) noexcept {
    ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
    Tcl_Obj *dict = options.get();
    if (Tcl_IsShared(dict)) {
        options = ObjRef(Tcl_DuplicateObj(dict));
        dict = options.get();
    }
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj("-index", -1), Tcl_NewWideIntObj(index));
    if (results != nullptr) Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj("-results", -1), results);
    Tcl_SetReturnOptions(interp, dict);
}

}  // namespace

// kovra::batch ?-atomic bool? ?-as shape? ?-null token? conn statements
int BatchCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    int atomic = 0;
    Tcl_Obj *shapeName = nullptr;
    Tcl_Obj *nullToken = nullptr;
    OptionScan scan(interp, objc, objv, options, kUsage);
    while (scan.next()) {
        Tcl_Obj *value = scan.value();
        switch (static_cast<Option>(scan.index())) {
        case Option::atomic:
            if (Tcl_GetBooleanFromObj(interp, value, &atomic) != TCL_OK) return TCL_ERROR;
            break;
        case Option::as:
            shapeName = value;
            break;
        case Option::null:
            nullToken = value;
            break;
        case Option::end:  // the scan ends there
            break;
        }
    }
    if (scan.failed()) return TCL_ERROR;
    const int i = scan.rest();
    if (objc - i != 2) return wrongArgs(interp, objv, kUsage);
    Shape shape = Shape::lists;
    if (shapeName != nullptr && getShape(interp, shapeName, &shape) != TCL_OK) return TCL_ERROR;
    TclSize count;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, objv[i + 1], &count, &items) != TCL_OK) return TCL_ERROR;
    ObjRef keepItems(objv[i + 1]);

    ConnectionRecord *record = usableConnection(interp, objv[i]);
    if (record == nullptr) return TCL_ERROR;
    PGconn *conn = record->conn;
    if (count == 0) {
        Tcl_SetObjResult(interp, Tcl_NewObj());
        return TCL_OK;
    }
    Session *session = nullptr;
    if (shape == Shape::columns && (session = sessionOf(interp, record)) == nullptr) return TCL_ERROR;
    // An atomic batch sends nothing unless it can send everything: what it sent before an
    // item that cannot go would otherwise be committed by the sync point that ends it.
    if (atomic) {
        const TclSize bad = checkItems(interp, count, items, nullToken);
        if (bad >= 0) {
            addErrorOptions(interp, bad, nullptr);
            return TCL_ERROR;
        }
    }
    WatchCheck watch(record);
    if (!PQenterPipelineMode(conn)) {
        transferNotifies(record);
        return text::raiseConnectionError(interp, "busy", kNoPipeline);
    }
    const bool wasNonBlocking = PQisnonblocking(conn) != 0;
    if (!wasNonBlocking) PQsetnonblocking(conn, 1);
    ConnectionHold hold;
    hold.take(record, HoldKind::Command);

    Pipeline p;
    p.session = session;
    p.interp = interp;
    p.record = record;
    p.conn = conn;
    p.shape = shape;
    p.atomic = atomic != 0;
    p.count = count;
    p.items = items;
    p.nullToken = nullToken;
    const int sendCode = runPipeline(p);
    if (PQstatus(conn) == CONNECTION_BAD) {
        // What libpq still holds of a lost pipeline is collected, so that the connection
        // leaves pipeline mode and later commands hear that it is lost.
        for (int n = 0; n < 2 * p.count + 4 && PQexitPipelineMode(conn) == 0; ++n) {
            PQclear(PQgetResult(conn));
        }
    } else if (!p.broken) {
        PQexitPipelineMode(conn);
    }
    if (!wasNonBlocking) PQsetnonblocking(conn, 0);
    hold.release();
    if (!p.broken) {
        for (auto &[index, result] : p.deferred) {
            ObjRef outcome = shapeStatement(p, index, result.get());
            Tcl_Obj *element = outcome.get();
            Tcl_ListObjReplace(nullptr, p.outcomes.get(), index, 1, 1, &element);
            result.reset();
        }
    }
    transferNotifies(record);

    if (p.broken) {
        if (PQstatus(conn) == CONNECTION_BAD) return raiseFailure(interp, p.failure.get(), conn);
        return text::raiseConnectionError(interp, "failed", PQerrorMessage(conn));
    }
    if (sendCode != TCL_OK) {
        Tcl_SetObjResult(interp, p.sendError.get());
        Tcl_SetReturnOptions(interp, p.sendErrorOptions.get());
        addErrorOptions(interp, p.sent, nullptr);
        return TCL_ERROR;
    }
    if (p.failedIndex >= 0) {
        if (p.failureIsCopy) {
            Tcl_SetResult(interp, const_cast<char *>(kCopyRefused), TCL_STATIC);
            Tcl_SetErrorCode(interp, "KOVRA", "COPY", nullptr);
        } else if (PQstatus(conn) == CONNECTION_BAD) {
            // A statement that failed as the server went is the loss of the connection.
            raiseFailure(interp, p.failure.get(), conn);
        } else {
            text::raiseError(interp, p.failure.get(), conn);
        }
        addErrorOptions(interp, p.failedIndex, p.atomic ? nullptr : p.outcomes.get());
        return TCL_ERROR;
    }
    if (p.shapeFailedIndex >= 0) {
        Tcl_SetObjResult(interp, p.shapeError.get());
        Tcl_SetReturnOptions(interp, p.shapeErrorOptions.get());
        addErrorOptions(interp, p.shapeFailedIndex, p.outcomes.get());
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, p.outcomes.get());
    return TCL_OK;
}

}  // namespace kovra
