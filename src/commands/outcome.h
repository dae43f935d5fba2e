// The steps every pg_* query command shares around its libpq call: the refusal while a COPY
// or another command holds the connection (the decision itself is connectionUse's), the
// notification transfer, the no-result error and the storing of the result with its COPY
// bookkeeping. pg_exec, pg_exec_prepared, pg_select, pg_execute and the asynchronous commands
// use these rather than repeating them; query text and parameters go through text/text.h.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "connection/connection.h"

// True (with "Attempt to query while COPY in progress" in the result) when a COPY holds the
// connection, or (with libpq's own "another command is already in progress") while a
// ::kovra command or asynchronous statement holds it; nothing may be sent then. Every pg_*
// command that sends anything to the server asks this first. A COPY that libpq has already
// left ends here instead of refusing the command.
bool refuseWhileBusy(Tcl_Interp *interp, ConnectionRecord *record) noexcept;

// True (with libpq's own "another command is already in progress" in the result) while a
// ::kovra command holds the connection (kovra::foreach between rows, kovra::copy between
// chunks, an asynchronous kovra::query until its outcome is read): for pg_getresult, which
// must not take their results.
bool refuseWhileHeld(Tcl_Interp *interp, const ConnectionRecord *record) noexcept;

// Sets the interpreter result to the connection's libpq error message, unchanged.
void setConnectionError(Tcl_Interp *interp, PGconn *conn) noexcept;

// Stores a result under the connection handle as the script typed it and enters COPY state
// for a COPY result. fetched marks a result of pg_getresult: the end of its COPY then
// leaves the results of later statements to pg_getresult. On a full slot table the result
// is freed and TCL_ERROR returned.
int storeResult(Tcl_Interp *interp, ConnectionRecord *record, const char *connHandle,
                ResultPtr result, bool fetched = false) noexcept;

// Everything after a synchronous query call: transfers notifications, turns a missing
// result into the connection's error message, and stores the result.
int finishQuery(Tcl_Interp *interp, ConnectionRecord *record, const char *connHandle,
                ResultPtr result) noexcept;
