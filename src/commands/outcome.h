// The steps every query command shares around its libpq call: the COPY guard, the
// notification transfer, the no-result error and the storing of the result with its COPY
// bookkeeping. (Query text and parameters go through text/text.h.) pg_exec, pg_exec_prepared, pg_select, pg_execute and the asynchronous
// commands use these rather than repeating them.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "registry/registry.h"

// True (with "Attempt to query while COPY in progress" in the result) when a COPY started
// by an earlier command still holds the connection; nothing may be sent then. Every command
// that sends anything to the server asks this first. A COPY that libpq has already left
// ends here instead of refusing the command.
bool refuseDuringCopy(Tcl_Interp *interp, ConnectionRecord *record) noexcept;

// True (with libpq's own "another command is already in progress" in the result) while a
// ::kovra command that runs scripts in the middle of a statement holds the connection
// (kovra::foreach between rows, kovra::copy between chunks). refuseDuringCopy asks this
// first, except during kovra::copy, which holds the connection in COPY state: the query
// commands then refuse as during any COPY.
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
