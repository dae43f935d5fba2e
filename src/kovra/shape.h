// The shapes in which the ::kovra commands return the rows of a result (-as), and the outcome
// of a statement's result: kovra::query shapes its one result, kovra::batch each outcome of its
// statements, kovra::foreach each row as it arrives.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "kovra/session.h"
#include "text/values.h"

namespace kovra {

// The shapes of rows. The first three shape one row, as kovra::foreach hands them out, in
// the order of its names for them (dict, list, array): a dict of name -> value, a list of the
// values (row), elements of an array variable. The others shape a whole result, as
// kovra::query and kovra::batch return it: lists, dicts, dict (the first row as a dict), list
// (the first column), value, count and columns.
enum class Shape { dict, row, array, lists, dicts, list, value, count, columns };

// Reads a shape name of kovra::query and kovra::batch (lists, dicts, dict, list, value, count
// or columns), with Tcl's "bad shape" message otherwise.
int getShape(Tcl_Interp *interp, Tcl_Obj *name, Shape *out) noexcept;

// What a statement's result stands for: rows (PGRES_TUPLES_OK), an affected-row count
// (PGRES_COMMAND_OK, and PGRES_EMPTY_QUERY, which counts 0), or the statement's failure (any
// other status).
enum class Outcome { rows, count, failure };
inline Outcome outcomeOf(const PGresult *result) noexcept {
    switch (PQresultStatus(result)) {
    case PGRES_TUPLES_OK:
        return Outcome::rows;
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
        return Outcome::count;
    default:
        return Outcome::failure;
    }
}

// The outcome of a statement whose result is no failure, as a new object: the count, or the
// rows in the shape. NULL values read as nullToken (null: the empty string), and in dict rows
// a NULL column is left out unless a token was given. columns reads type names through conn,
// once per type for the session (which it needs; without one it fails). value of a result
// without rows raises KOVRA NO_ROWS. Null, with the error in the interpreter, when the rows
// cannot be shaped.
Tcl_Obj *shapeOutcome(Tcl_Interp *interp, PGconn *conn, Session *session, const PGresult *result,
                      Shape shape, Tcl_Obj *nullToken) noexcept;

// Puts one row of the set into the variable var in a row shape: the row's dict or list as
// its value, or with array each value as an element named by its column (a NULL column
// without an element, unless the set has a NULL token). TCL_ERROR, with Tcl's message, when
// Tcl refuses a write.
int putRow(Tcl_Interp *interp, const text::ColumnSet &columns, int row, Shape shape,
           Tcl_Obj *var) noexcept;

}  // namespace kovra
