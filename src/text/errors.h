// libpq errors as structured Tcl errors, for the ::kovra commands (the pg_* commands leave
// errorCode alone).
//
//   message      the server's primary message; without one, libpq's own message without its
//                trailing newline
//   errorCode    KOVRA SQLSTATE <class> <sqlstate> <condition>, where class is the first two
//                characters and condition the name from PostgreSQL's table (errcodes.txt),
//                "unknown" when the state is not in it;
//                KOVRA CONNECTION lost    when the connection is gone, whatever the server
//                                         sent last (its fields stay in -diagnostics);
//                KOVRA CONNECTION failed  when there is no SQLSTATE on a connection that is
//                                         still up (libpq refused or could not send the call)
//   -diagnostics a dict of every field the server sent: severity, sqlstate, message, detail,
//                hint, position, internal_position, internal_query, context, schema, table,
//                column, datatype, constraint, file, line, routine; absent fields are left
//                out. Without a result from the server it holds the message alone.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

namespace text {

// The condition name of a five-character SQLSTATE, or "unknown".
const char *conditionName(const char *sqlstate) noexcept;

// The diagnostics dict of a result (or of a notice), as above; an empty dict for a null result.
Tcl_Obj *diagnostics(const PGresult *result) noexcept;

// The error message, errorCode list and diagnostics dict of a failure, from the result when
// there is one, else from the connection (which may also be null). New objects, count 0.
Tcl_Obj *errorMessage(const PGresult *result, PGconn *conn) noexcept;
Tcl_Obj *errorCode(const PGresult *result, PGconn *conn) noexcept;
Tcl_Obj *errorDiagnostics(const PGresult *result, PGconn *conn) noexcept;

// Raises the failure: sets the interpreter result to the message and the return options to
// -errorcode and -diagnostics. Returns TCL_ERROR, for `return raiseError(...)`.
int raiseError(Tcl_Interp *interp, const PGresult *result, PGconn *conn) noexcept;

// Raises KOVRA CONNECTION <reason> (busy, connecting, lost, ...) with the given message and
// a diagnostics dict holding the message. Returns TCL_ERROR.
int raiseConnectionError(Tcl_Interp *interp, const char *reason, const char *message) noexcept;

// Raises KOVRA POOL <reason> (timeout, full, closed, connect, foreign) with the message; the
// diagnostics dict holds cause as its message (libpq's, for connect), else the message.
int raisePoolError(Tcl_Interp *interp, const char *reason, const char *message,
                   const char *cause = nullptr) noexcept;

}  // namespace text
