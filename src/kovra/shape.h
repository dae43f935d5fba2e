// The shapes in which the ::kovra commands return the rows of a result (-as): kovra::query
// shapes its one result, kovra::batch each outcome of its statements.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "kovra/session.h"

namespace kovra {

enum class Shape { lists, dicts, dict, list, value, count, columns };

// Reads a shape name (lists, dicts, dict, list, value, count or columns), with Tcl's "bad
// shape" message otherwise.
int getShape(Tcl_Interp *interp, Tcl_Obj *name, Shape *out) noexcept;

// Sets the interpreter result to the rows of a PGRES_TUPLES_OK result in the shape: NULL
// values read as nullToken (null: the empty string), and in dict rows a NULL column is left
// out unless a token was given. columns reads type names through conn, once per type for
// the session (which it needs; without one it fails). value of a result without rows
// raises KOVRA NO_ROWS.
int shapeRows(Tcl_Interp *interp, PGconn *conn, Session *session, const PGresult *result,
              Shape shape, Tcl_Obj *nullToken) noexcept;

}  // namespace kovra
