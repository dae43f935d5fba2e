// The shapes in which the ::kovra commands return the rows of a result (-as).
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

namespace kovra {

enum class Shape { lists, dicts, dict, list, value, count, columns };

// Reads a shape name (lists, dicts, dict, list, value, count or columns), with Tcl's "bad
// shape" message otherwise.
int getShape(Tcl_Interp *interp, Tcl_Obj *name, Shape *out) noexcept;

// The outcome of one successful statement as a new object in *out: its rows in the shape
// (NULL values read as nullToken, which may be null: the empty string; in dict rows a
// NULL column is left out unless a token was given), or its affected-row count when it
// returns no rows, whatever the shape. conn is asked for type names (columns). TCL_ERROR
// with the error raised for value of a result without rows.
int shapeOutcome(Tcl_Interp *interp, PGconn *conn, const PGresult *result, Shape shape,
                 Tcl_Obj *nullToken, Tcl_Obj **out) noexcept;

// The affected-row count of a result, from its command tag; 0 when the tag has none.
Tcl_Obj *affectedRowCount(const PGresult *result) noexcept;

}  // namespace kovra
