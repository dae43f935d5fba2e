// Running one statement for the ::kovra commands: the wait with an optional deadline, the
// automatic preparation of statements used again and again, and the raising of failures.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <chrono>

#include "kovra/session.h"
#include "registry/registry.h"
#include "registry/support.h"

namespace kovra {

// One statement as libpq takes it: UTF-8 text and parameters (any array may be null).
struct Statement {
    const char *sql;
    int count;
    const char *const *values;
    const int *lengths;
    const int *formats;
};

// When a statement must be cancelled; a deadline that is not set never passes.
class Deadline {
public:
    Deadline() noexcept = default;
    explicit Deadline(long milliseconds) noexcept
        : set_(true), at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}
    bool set() const noexcept { return set_; }
    // Milliseconds left, at least 0; -1 when not set.
    int remaining() const noexcept;

private:
    bool set_ = false;
    std::chrono::steady_clock::time_point at_{};
};

// Sends the statement and reads its whole outcome: prepared under a private name when the
// session has seen its text often enough (session may be null: never prepared), re-prepared
// and run once more when the server lost the prepared copy outside a transaction, and
// cancelled when the deadline passes. Returns the statement's result (the first failure if
// any), or null when libpq could not send it or the connection failed. A COPY the statement
// starts is ended at once (copyStarted is set). Notifications read meanwhile stay queued in
// libpq for the caller to transfer.
ResultPtr runStatement(PGconn *conn, Session *session, const Statement &statement,
                       const Deadline &deadline, bool &copyStarted) noexcept;

// Raises the failure of a statement: from its result when it has one, else from the
// connection (KOVRA CONNECTION lost, or busy when another command still holds it).
int raiseFailure(Tcl_Interp *interp, const PGresult *result, PGconn *conn) noexcept;

// The affected-row count of a result, from its command tag; 0 when the tag has none.
Tcl_Obj *affectedRows(const PGresult *result) noexcept;

}  // namespace kovra
