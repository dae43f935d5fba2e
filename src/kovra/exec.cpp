// Running one statement for the ::kovra commands, and the connection checks they share.
#include "kovra/exec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>

#include "kovra/kovra.h"
#include "text/errors.h"

namespace kovra {

namespace {

const char kCopyRefused[] = "COPY is not run by kovra::query; the COPY was ended";
const char kLost[] = "the connection to the server is lost";
const char kCopyBusy[] = "a COPY is in progress on this connection";
const char kAsyncBusy[] = "an asynchronous statement is in progress on this connection";
const char kConnecting[] = " is still connecting";
const char kHeld[] = "another command is in progress on this connection";
const char kClosed[] = "the connection was closed";

// Waits for the socket (reading, and writing when want says so) until the deadline; false
// when it passed first.
bool waitSocket(PGconn *conn, const Deadline &deadline, bool writing) noexcept {
    for (;;) {
        pollfd p{};
        p.fd = PQsocket(conn);
        p.events = static_cast<short>(POLLIN | (writing ? POLLOUT : 0));
        if (p.fd < 0) return true;  // libpq reports the failure on the next call
        int rc = poll(&p, 1, deadline.remaining());
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;
    }
}

// Sends whatever libpq still buffers (a connection in non-blocking mode keeps some back).
void flushAll(PGconn *conn) noexcept {
    while (PQflush(conn) == 1) {
        waitSocket(conn, Deadline(), true);
        if (PQconsumeInput(conn) == 0) return;
    }
}

// Reads input until the outcome is complete in libpq's buffer. Returns false when the
// deadline passed first.
bool waitOutcome(PGconn *conn, const Deadline &deadline) noexcept {
    while (PQisBusy(conn)) {
        if (!waitSocket(conn, deadline, false)) return false;
        if (PQconsumeInput(conn) == 0) return true;  // PQgetResult reports the failure
    }
    return true;
}

void cancelRunning(PGconn *conn) noexcept {
    PGcancel *cancel = PQgetCancel(conn);
    if (cancel == nullptr) return;
    char message[256];
    PQcancel(cancel, message, sizeof message);
    PQfreeCancel(cancel);
}

bool isFailure(const PGresult *r) noexcept {
    ExecStatusType status = PQresultStatus(r);
    return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
           status == PGRES_NONFATAL_ERROR;
}

// Ends a COPY the statement started: COPY IN is refused, COPY OUT read to its end and
// dropped.
void abandonCopy(PGconn *conn, ExecStatusType status) noexcept {
    if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
        PQputCopyEnd(conn, kCopyRefused);
        flushAll(conn);
    }
    if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        char *data = nullptr;
        while (PQgetCopyData(conn, &data, 0) > 0) {
            PQfreemem(data);
            data = nullptr;
        }
    }
}

// Reads the outcome of the statement just sent, cancelling it when the deadline passes.
ResultPtr collect(PGconn *conn, const Deadline &deadline, bool &copyStarted) noexcept {
    flushAll(conn);
    if (deadline.set() && !waitOutcome(conn, deadline)) cancelRunning(conn);
    ResultPtr outcome;
    for (;;) {
        ResultPtr next(PQgetResult(conn));
        if (!next) break;
        ExecStatusType status = PQresultStatus(next.get());
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            copyStarted = true;
            abandonCopy(conn, status);
            continue;
        }
        if (!outcome || (isFailure(next.get()) && !isFailure(outcome.get()))) {
            outcome = std::move(next);
        }
        if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    return outcome;
}

bool hasState(const PGresult *r, const char *state) noexcept {
    const char *s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return s != nullptr && std::strcmp(s, state) == 0;
}

// The server no longer has the prepared statement (DISCARD ALL, DEALLOCATE, a pooler that
// moved the session), or its plan cannot serve it any more (a table it reads changed the
// shape of its rows). Either way it ran nothing, so it may be prepared and sent again.
enum class Stale { no, gone, replan };
Stale staleness(const PGresult *r) noexcept {
    if (r == nullptr || !isFailure(r)) return Stale::no;
    if (hasState(r, "26000")) return Stale::gone;
    const char *routine = PQresultErrorField(r, PG_DIAG_SOURCE_FUNCTION);
    if (hasState(r, "0A000") && routine != nullptr &&
        std::strcmp(routine, "RevalidateCachedQuery") == 0) {
        return Stale::replan;
    }
    return Stale::no;
}

// Prepares the statement under a fresh private name. Returns false when it could not be
// prepared, with the failure in failure (the statement's own: the server parses it as it
// would have run it), or null there when it could not be sent or the connection failed.
bool prepare(PGconn *conn, Session &session, CachedStatement &cached,
             const Statement &statement, const Deadline &deadline, bool &copyStarted,
             ResultPtr &failure) noexcept {
    deallocateRetired(conn, session);
    const std::string &name = session.statements.assignName(cached);
    if (PQsendPrepare(conn, name.c_str(), statement.sql, statement.count, nullptr)) {
        failure = collect(conn, deadline, copyStarted);
        if (failure && PQresultStatus(failure.get()) == PGRES_COMMAND_OK) {
            failure.reset();
            return true;
        }
    }
    session.statements.unprepare(cached, false);
    return false;
}

ResultPtr sendPrepared(PGconn *conn, const CachedStatement &cached, const Statement &statement,
                       const Deadline &deadline, bool &copyStarted) noexcept {
    if (!PQsendQueryPrepared(conn, cached.name.c_str(), statement.count, statement.values,
                             statement.lengths, statement.formats, 0)) {
        return nullptr;
    }
    return collect(conn, deadline, copyStarted);
}

}  // namespace

int Deadline::remaining() const noexcept {
    if (!set_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        at_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000000 ? 1000000000 : static_cast<int>(left.count());
}

ResultPtr runStatement(PGconn *conn, Session *session, const Statement &statement,
                       const Deadline &deadline, bool &copyStarted) noexcept {
    copyStarted = false;
    CachedStatement *cached = nullptr;
    if (session != nullptr && session->autoprepare && statement.count > 0) {
        cached = &session->statements.use(statement.sql);
        if (cached->name.empty() && cached->uses >= StatementCache::kPrepareAt &&
            PQtransactionStatus(conn) != PQTRANS_INERROR) {
            ResultPtr failure;
            if (!prepare(conn, *session, *cached, statement, deadline, copyStarted, failure)) {
                return failure;
            }
        }
    }
    if (cached == nullptr || cached->name.empty()) {
        if (!PQsendQueryParams(conn, statement.sql, statement.count, nullptr, statement.values,
                               statement.lengths, statement.formats, 0)) {
            return nullptr;
        }
        return collect(conn, deadline, copyStarted);
    }

    const bool outsideTransaction = PQtransactionStatus(conn) == PQTRANS_IDLE;
    ResultPtr result = sendPrepared(conn, *cached, statement, deadline, copyStarted);
    Stale stale = staleness(result.get());
    if (stale == Stale::no) return result;
    // A stale plan's statement still exists on the server and is deallocated later.
    session->statements.unprepare(*cached, stale == Stale::replan);
    // Inside a transaction the failure has aborted it: nothing can run again.
    if (!outsideTransaction) return result;
    ResultPtr failure;
    if (!prepare(conn, *session, *cached, statement, deadline, copyStarted, failure)) {
        return failure;
    }
    return sendPrepared(conn, *cached, statement, deadline, copyStarted);
}

int raiseFailure(Tcl_Interp *interp, const PGresult *result, PGconn *conn) noexcept {
    if (result == nullptr && conn != nullptr && PQstatus(conn) == CONNECTION_OK) {
        std::string message = PQerrorMessage(conn);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        return text::raiseConnectionError(interp, "busy", message.c_str());
    }
    if (result != nullptr && conn != nullptr && PQstatus(conn) == CONNECTION_BAD) {
        // The server's last word before the connection went (a terminated backend sends
        // one): its message and diagnostics, raised as the loss it is.
        ObjRef options(Tcl_NewListObj(0, nullptr));
        Tcl_Obj *code[] = {Tcl_NewStringObj("KOVRA", -1), Tcl_NewStringObj("CONNECTION", -1),
                           Tcl_NewStringObj("lost", -1)};
        Tcl_Obj *items[] = {Tcl_NewStringObj("-code", -1), Tcl_NewIntObj(TCL_ERROR),
                            Tcl_NewStringObj("-level", -1), Tcl_NewIntObj(0),
                            Tcl_NewStringObj("-errorcode", -1), Tcl_NewListObj(3, code),
                            Tcl_NewStringObj("-diagnostics", -1),
                            text::errorDiagnostics(result, conn)};
        Tcl_ListObjReplace(nullptr, options.get(), 0, 0, 8, items);
        Tcl_SetObjResult(interp, text::errorMessage(result, conn));
        Tcl_SetReturnOptions(interp, options.get());
        return TCL_ERROR;
    }
    return text::raiseError(interp, result, conn);
}

Tcl_Obj *affectedRows(const PGresult *result) noexcept {
    const char *tuples = PQcmdTuples(const_cast<PGresult *>(result));
    return Tcl_NewWideIntObj(tuples[0] == '\0' ? 0 : std::strtoll(tuples, nullptr, 10));
}

ConnectionRecord *anyConnection(Tcl_Interp *interp, Tcl_Obj *handle, bool connecting) noexcept {
    const char *text = Tcl_GetString(handle);
    ConnectionRecord *record = findConnection(interp, text);
    if (record != nullptr && record->connecting) {
        if (connecting) return record;
        text::raiseConnectionError(interp, "connecting", (std::string(text) + kConnecting).c_str());
        return nullptr;
    }
    if (lookupConnection(interp, text, &record) == nullptr) {
        Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "CHANNEL", text, nullptr);
        return nullptr;
    }
    return record;
}

ConnectionRecord *usableConnection(Tcl_Interp *interp, Tcl_Obj *handle) noexcept {
    ConnectionRecord *record = anyConnection(interp, handle);
    if (record == nullptr) return nullptr;
    return stillUsable(interp, record) ? record : nullptr;
}

bool stillUsable(Tcl_Interp *interp, ConnectionRecord *record) noexcept {
    if (record->conn == nullptr) {
        text::raiseConnectionError(interp, "closed", kClosed);
        return false;
    }
    if (PQstatus(record->conn) != CONNECTION_OK) {
        text::raiseConnectionError(interp, "lost", kLost);
        return false;
    }
    if (copyInProgress(record)) {
        text::raiseConnectionError(interp, "busy", kCopyBusy);
        return false;
    }
    // An asynchronous statement also holds the connection; it is named first.
    const Session *session = existingSession(record);
    if (session != nullptr && session->pending) {
        text::raiseConnectionError(interp, "busy", kAsyncBusy);
        return false;
    }
    if (record->commandHold != 0) {
        // A command that runs scripts while its statement runs (a row loop, a COPY with
        // progress reports) still owns the connection.
        text::raiseConnectionError(interp, "busy", kHeld);
        return false;
    }
    return true;
}

}  // namespace kovra
