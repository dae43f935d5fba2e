// Running one statement for the ::kovra commands, and the connection checks they share.
#include "kovra/statement.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kovra/kovra.h"
#include "text/errors.h"

namespace kovra {

const char kQueryCopyEnded[] = "COPY is not run by kovra::query; the COPY was ended";

namespace {

const char kLost[] = "the connection to the server is lost";
const char kCopyBusy[] = "a COPY is in progress on this connection";
const char kAsyncBusy[] = "an asynchronous statement is in progress on this connection";
const char kHeld[] = "another command is in progress on this connection";
const char kClosed[] = "the connection was closed";
const char kResultsDue[] = "an asynchronous query is still running on this connection";
const char kTimedOut[] = "the statement did not end in time, nor when cancelled: "
                         "the connection was closed";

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
bool prepare(ConnectionRecord *record, Session &session, CachedStatement &cached,
             const Statement &statement, const Deadline &deadline, Collected &collected,
             ResultPtr &failure) noexcept {
    PGconn *conn = record->conn;
    deallocateRetired(conn, session);
    const std::string &name = session.statements.assignName(cached);
    if (PQsendPrepare(conn, name.c_str(), statement.sql, statement.count, nullptr)) {
        failure = collectOutcome(record, deadline, kQueryCopyEnded, collected);
        if (failure && PQresultStatus(failure.get()) == PGRES_COMMAND_OK) {
            failure.reset();
            return true;
        }
    }
    session.statements.unprepare(cached, false);
    return false;
}

ResultPtr sendPrepared(ConnectionRecord *record, const CachedStatement &cached,
                       const Statement &statement, const Deadline &deadline,
                       Collected &collected) noexcept {
    if (!PQsendQueryPrepared(record->conn, cached.name.c_str(), statement.count, statement.values,
                             statement.lengths, statement.formats, 0)) {
        return nullptr;
    }
    return collectOutcome(record, deadline, kQueryCopyEnded, collected);
}

}  // namespace

ResultPtr runStatement(ConnectionRecord *record, Session *session, const Statement &statement,
                       const Deadline &deadline, Collected &collected) noexcept {
    PGconn *conn = record->conn;
    // With a deadline, sending counts against it as well.
    SendWithoutBlocking send(conn, deadline.set());
    CachedStatement *cached = nullptr;
    if (session != nullptr && session->autoprepare) {
        // Any command's DISCARD ALL or DEALLOCATE ALL took every prepared copy with it.
        if (session->statementsDropped != record->statementsDropped) {
            session->statements.forgetAllPrepared();
            session->statementsDropped = record->statementsDropped;
        }
        cached = &session->statements.use(statement.sql);
        if (cached->name.empty() && cached->uses >= StatementCache::kPrepareAt &&
            PQtransactionStatus(conn) != PQTRANS_INERROR) {
            ResultPtr failure;
            if (!prepare(record, *session, *cached, statement, deadline, collected, failure)) {
                return failure;
            }
        }
    }
    if (cached == nullptr || cached->name.empty()) {
        if (!PQsendQueryParams(conn, statement.sql, statement.count, nullptr, statement.values,
                               statement.lengths, statement.formats, 0)) {
            return nullptr;
        }
        return collectOutcome(record, deadline, kQueryCopyEnded, collected);
    }

    const bool outsideTransaction = PQtransactionStatus(conn) == PQTRANS_IDLE;
    ResultPtr result = sendPrepared(record, *cached, statement, deadline, collected);
    Stale stale = staleness(result.get());
    if (stale == Stale::no) return result;
    // The stale copy is forgotten at once (a stale plan's statement still exists on the
    // server and is deallocated later), so that the next use prepares it afresh.
    session->statements.unprepare(*cached, stale == Stale::replan);
    // Inside a transaction the failure has aborted it: nothing can run again.
    if (!outsideTransaction) return result;
    ResultPtr failure;
    if (!prepare(record, *session, *cached, statement, deadline, collected, failure)) {
        return failure;
    }
    return sendPrepared(record, *cached, statement, deadline, collected);
}

ResultPtr describeStatement(ConnectionRecord *record, Session &session, const char *sql,
                            const Deadline &deadline, Collected &collected) noexcept {
    PGconn *conn = record->conn;
    const Statement statement{sql, 0, nullptr, nullptr, nullptr};
    std::string unnamed;
    const std::string *name = &unnamed;
    if (session.autoprepare) {
        if (session.statementsDropped != record->statementsDropped) {
            session.statements.forgetAllPrepared();
            session.statementsDropped = record->statementsDropped;
        }
        CachedStatement &cached = session.statements.use(sql);
        // Counted as used often enough, so that a copy lost later is prepared again at once.
        if (cached.uses < StatementCache::kPrepareAt) cached.uses = StatementCache::kPrepareAt;
        if (cached.name.empty()) {
            ResultPtr failure;
            if (!prepare(record, session, cached, statement, deadline, collected, failure)) {
                return failure;
            }
        }
        name = &cached.name;
    } else {
        if (!PQsendPrepare(conn, "", sql, 0, nullptr)) return nullptr;
        ResultPtr prepared = collectOutcome(record, deadline, kQueryCopyEnded, collected);
        if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return prepared;
    }
    if (!PQsendDescribePrepared(conn, name->c_str())) return nullptr;
    return collectOutcome(record, deadline, kQueryCopyEnded, collected);
}

int raiseFailure(Tcl_Interp *interp, const PGresult *result, PGconn *conn, bool timedOut) noexcept {
    if (timedOut) return text::raiseConnectionError(interp, "timeout", kTimedOut);
    settleFailure(conn, result);
    if (result == nullptr && conn != nullptr && PQstatus(conn) == CONNECTION_OK) {
        // libpq refused the call (the checks before it leave no state it could refuse).
        std::string message = PQerrorMessage(conn);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        return text::raiseConnectionError(interp, "failed", message.c_str());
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
    if (record == nullptr) {
        lookupConnection(interp, text);  // its message for a word that names no connection
        Tcl_SetErrorCode(interp, "TCL", "LOOKUP", "CHANNEL", text, nullptr);
        return nullptr;
    }
    if (record->connecting) {
        if (connecting) return record;
        text::raiseConnectionError(interp, "connecting", (std::string(text) + kStillConnecting).c_str());
        return nullptr;
    }
    // Catches a socket that libpq gave up in a call made since the last check.
    if (record->conn != nullptr && record->watchedSocket >= 0) refreshWatch(record);
    return record;
}

ConnectionRecord *usableConnection(Tcl_Interp *interp, Tcl_Obj *handle) noexcept {
    ConnectionRecord *record = anyConnection(interp, handle);
    if (record == nullptr) return nullptr;
    return stillUsable(interp, record) ? record : nullptr;
}

bool stillUsable(Tcl_Interp *interp, ConnectionRecord *record) noexcept {
    switch (connectionUse(record)) {
    case ConnectionUse::Ready:
        return true;
    case ConnectionUse::Closed:
        text::raiseConnectionError(interp, "closed", kClosed);
        return false;
    case ConnectionUse::Connecting: {
        std::string message = std::string(record->id) + kStillConnecting;
        text::raiseConnectionError(interp, "connecting", message.c_str());
        return false;
    }
    case ConnectionUse::Lost:
        text::raiseConnectionError(interp, "lost", kLost);
        return false;
    case ConnectionUse::Copy:
        text::raiseConnectionError(interp, "busy", kCopyBusy);
        return false;
    case ConnectionUse::Statement:
        text::raiseConnectionError(interp, "busy", kAsyncBusy);
        return false;
    case ConnectionUse::Command:
        // A command that runs scripts while its statement runs (a row loop, a COPY with
        // progress reports) still owns the connection.
        text::raiseConnectionError(interp, "busy", kHeld);
        return false;
    case ConnectionUse::Results:
        // A statement sent with pg_sendquery: its results are pg_getresult's to read.
        text::raiseConnectionError(interp, "busy", kResultsDue);
        return false;
    }
    return false;
}

}  // namespace kovra
