// Running one statement for the ::kovra commands: the wait with an optional deadline, the
// automatic preparation of statements used again and again, and the raising of failures.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "base/guards.h"
#include "connection/connection.h"
#include "connection/exchange.h"
#include "kovra/session.h"

namespace kovra {

// The reason a COPY that kovra::query's statement started is ended with.
extern const char kQueryCopyEnded[];

// One statement as libpq takes it: UTF-8 text and parameters (any array may be null).
struct Statement {
    const char *sql;
    int count;
    const char *const *values;
    const int *lengths;
    const int *formats;
};

// Sends the statement and reads its whole outcome: prepared under a private name when the
// session has seen its text often enough (session may be null: never prepared), re-prepared
// and run once more when the server lost the prepared copy outside a transaction, and
// cancelled when the deadline passes (the connection broken when the cancel does not end it
// in time: collected.timedOut). Returns the statement's result (the first failure if any),
// or null when libpq could not send it or the connection failed. A COPY the statement
// starts is ended at once (collected.copyStarted). Notifications read meanwhile stay queued
// in libpq for the caller to transfer.
ResultPtr runStatement(ConnectionRecord *record, Session *session, const Statement &statement,
                       const Deadline &deadline, Collected &collected) noexcept;

// Prepares sql now, as its later uses will run it: kept in the session's cache under its private
// name (so runStatement executes that copy from its first use on), or, with automatic
// preparation off, as the unnamed statement. Returns the server's description of the
// statement (its parameters' and columns' types) or the failure, null as runStatement does.
ResultPtr describeStatement(ConnectionRecord *record, Session &session, const char *sql,
                            const Deadline &deadline, Collected &collected) noexcept;

// Raises the failure of a statement: from its result when it has one, else from the
// connection; a lost connection is always KOVRA CONNECTION lost. With timedOut, the
// statement outlived its deadline and its cancel: KOVRA CONNECTION timeout.
int raiseFailure(Tcl_Interp *interp, const PGresult *result, PGconn *conn,
                 bool timedOut = false) noexcept;

// The affected-row count of a result, from its command tag; 0 when the tag has none.
Tcl_Obj *affectedRows(const PGresult *result) noexcept;

}  // namespace kovra
