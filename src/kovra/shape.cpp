// The shapes of rows of the ::kovra commands.
#include "kovra/shape.h"

#include <cstdlib>

#include "registry/support.h"
#include "text/values.h"

namespace kovra {

namespace {

const char *const shapeNames[] = {"lists", "dicts", "dict", "list", "value", "count", "columns",
                                  nullptr};
static_assert(sizeof shapeNames / sizeof shapeNames[0] == static_cast<int>(Shape::columns) + 2,
              "the shape names and the Shape values agree");

const char kNoRows[] = "the query returned no rows";

}  // namespace

int getShape(Tcl_Interp *interp, Tcl_Obj *name, Shape *out) noexcept {
    int index;
    if (Tcl_GetIndexFromObj(interp, name, shapeNames, "shape", 0, &index) != TCL_OK) return TCL_ERROR;
    *out = static_cast<Shape>(index);
    return TCL_OK;
}

Tcl_Obj *affectedRowCount(const PGresult *result) noexcept {
    const char *tuples = PQcmdTuples(const_cast<PGresult *>(result));
    return Tcl_NewWideIntObj(tuples[0] == '\0' ? 0 : std::strtoll(tuples, nullptr, 10));
}

int shapeOutcome(Tcl_Interp *interp, PGconn *, const PGresult *result, Shape shape,
                 Tcl_Obj *nullToken, Tcl_Obj **out) noexcept {
    if (PQresultStatus(result) != PGRES_TUPLES_OK || shape == Shape::count) {
        *out = affectedRowCount(result);
        return TCL_OK;
    }
    const int nrows = PQntuples(result);
    text::ColumnSet columns;
    if (!columns.make(interp, result, nullToken)) return TCL_ERROR;
    const bool skipNulls = nullToken == nullptr;
    switch (shape) {
    case Shape::count:
        break;
    case Shape::value:
        if (nrows == 0 || columns.count() == 0) {
            Tcl_SetResult(interp, const_cast<char *>(kNoRows), TCL_STATIC);
            Tcl_SetErrorCode(interp, "KOVRA", "NO_ROWS", nullptr);
            return TCL_ERROR;
        }
        // The set's shared NULL object goes with the set: a NULL value is a fresh one.
        if (columns.isNull(0, 0)) {
            *out = nullToken != nullptr ? nullToken : Tcl_NewObj();
        } else {
            *out = columns.value(0, 0);
        }
        return TCL_OK;
    case Shape::dict:
        *out = nrows == 0 ? Tcl_NewObj() : columns.rowDict(0, skipNulls);
        return TCL_OK;
    case Shape::list: {
        Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
        if (columns.count() > 0) {
            for (int row = 0; row < nrows; ++row) {
                Tcl_ListObjAppendElement(nullptr, list, columns.value(row, 0));
            }
        }
        *out = list;
        return TCL_OK;
    }
    case Shape::lists:
    case Shape::dicts:
    case Shape::columns: {
        Tcl_Obj *rows = Tcl_NewListObj(0, nullptr);
        for (int row = 0; row < nrows; ++row) {
            Tcl_ListObjAppendElement(nullptr, rows, shape == Shape::dicts ? columns.rowDict(row, skipNulls)
                                                                          : columns.rowList(row));
        }
        *out = rows;
        return TCL_OK;
    }
    }
    *out = Tcl_NewObj();
    return TCL_OK;
}

}  // namespace kovra
