// The shapes of rows of the ::kovra commands, and the outcomes of their statements.
#include "kovra/shape.h"

#include <cstdlib>
#include <string>

#include "base/guards.h"
#include "kovra/statement.h"
#include "text/text.h"
#include "text/values.h"

namespace kovra {

namespace {

// The shape names of kovra::query and kovra::batch, in the order Tcl's "bad shape" message
// lists them, and the shape each names.
const char *const shapeNames[] = {"lists", "dicts", "dict", "list", "value", "count", "columns",
                                  nullptr};
const Shape namedShapes[] = {Shape::lists, Shape::dicts, Shape::dict,   Shape::list,
                             Shape::value, Shape::count, Shape::columns};
static_assert(sizeof shapeNames / sizeof shapeNames[0] ==
                  sizeof namedShapes / sizeof namedShapes[0] + 1,
              "the shape names and their shapes agree");

const char kNoRows[] = "the query returned no rows";

// The type names of a result's columns by OID, read from the catalog once per connection.
int typeNames(Tcl_Interp *interp, PGconn *conn, Session &session, const PGresult *result,
              Tcl_Obj **names) noexcept {
    const int ncols = PQnfields(result);
    // Gathers the OIDs not yet in the session as an array literal: types 23 and 25 give "{23,25}".
    // A type used by two columns is listed twice, which does no harm to ANY.
    std::string missing;
    for (int i = 0; i < ncols; ++i) {
        Oid type = PQftype(result, i);
        if (session.typeNames.find(type) == session.typeNames.end()) {
            missing += missing.empty() ? "{" : ",";
            missing += std::to_string(type);
        }
    }
    // When every type is already known, no query is sent.
    if (!missing.empty()) {
        missing += "}";
        const char *values[1] = {missing.c_str()};
        ResultPtr r(PQexecParams(conn,
                                 "SELECT oid, typname FROM pg_catalog.pg_type WHERE oid = ANY ($1::oid[])",
                                 1, nullptr, values, nullptr, nullptr, 0));
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
            return raiseFailure(interp, r.get(), conn);
        }
        for (int row = 0; row < PQntuples(r.get()); ++row) {
            Oid type = static_cast<Oid>(std::strtoul(PQgetvalue(r.get(), row, 0), nullptr, 10));
            session.typeNames[type] = PQgetvalue(r.get(), row, 1);
        }
    }
    // A second pass, because names can be filled only once the map is complete. An OID the catalog
    // did not return reads as "unknown" and is not stored, so a later result with that type asks
    // again.
    for (int i = 0; i < ncols; ++i) {
        auto found = session.typeNames.find(PQftype(result, i));
        names[i] = found == session.typeNames.end()
                       ? Tcl_NewStringObj("unknown", -1)
                       : text::newText(found->second.data(), static_cast<TclSize>(found->second.size()));
    }
    return TCL_OK;
}

// The column descriptions of -as columns: one dict per column.
int columnDescriptions(Tcl_Interp *interp, PGconn *conn, Session &session, const PGresult *result,
                       const text::ColumnSet &columns, Tcl_Obj **out) noexcept {
    // typeNames writes one entry for each field of the result, so the array below relies on this
    // count being the same.
    const int ncols = columns.count();
    TclArray<Tcl_Obj *> types;
    if (!types.allocate(static_cast<std::size_t>(ncols))) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory for the column names"), TCL_STATIC);
        return TCL_ERROR;
    }
    // Done before any other object is created, so a failed lookup leaves nothing to release here.
    if (typeNames(interp, conn, session, result, types.get()) != TCL_OK) return TCL_ERROR;
    // The seven key objects are shared by the dicts of all columns; these references keep them
    // alive until the loop is done.
    ObjRef keys[7] = {ObjRef(Tcl_NewStringObj("name", -1)),     ObjRef(Tcl_NewStringObj("type", -1)),
                      ObjRef(Tcl_NewStringObj("typename", -1)), ObjRef(Tcl_NewStringObj("size", -1)),
                      ObjRef(Tcl_NewStringObj("modifier", -1)), ObjRef(Tcl_NewStringObj("table", -1)),
                      ObjRef(Tcl_NewStringObj("column", -1))};
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (int i = 0; i < ncols; ++i) {
        Tcl_Obj *items[14] = {
            keys[0].get(), columns.name(i),
            keys[1].get(), Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(PQftype(result, i))),
            keys[2].get(), types[static_cast<std::size_t>(i)],
            keys[3].get(), Tcl_NewIntObj(PQfsize(result, i)),
            keys[4].get(), Tcl_NewIntObj(PQfmod(result, i)),
            keys[5].get(), Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(PQftable(result, i))),
            keys[6].get(), Tcl_NewIntObj(PQftablecol(result, i)),
        };
        // A list of key-value pairs with distinct keys reads as a dict.
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(14, items));
    }
    *out = list;
    return TCL_OK;
}

// One row in a row shape: a dict (a NULL column left out unless the set has a token) or,
// for the others, a list.
Tcl_Obj *shapeRow(const text::ColumnSet &columns, int row, Shape shape) noexcept {
    return shape == Shape::dict ? columns.rowDict(row, !columns.hasToken()) : columns.rowList(row);
}

// The rows of a PGRES_TUPLES_OK result in the shape, as shapeOutcome returns them.
Tcl_Obj *shapeRows(Tcl_Interp *interp, PGconn *conn, Session *session, const PGresult *result,
                   Shape shape, Tcl_Obj *nullToken) noexcept {
    if (shape == Shape::count) return affectedRows(result);
    const int nrows = PQntuples(result);
    if (shape == Shape::value) {
        // One value wants no column set: its column is read alone.
        if (nrows == 0 || PQnfields(result) == 0) {
            Tcl_SetResult(interp, const_cast<char *>(kNoRows), TCL_STATIC);
            Tcl_SetErrorCode(interp, "KOVRA", "NO_ROWS", nullptr);
            return nullptr;
        }
        if (Tcl_Obj *value = text::typedValue(result, 0, 0)) return value;
        return nullToken != nullptr ? nullToken : Tcl_NewObj();
    }
    // The names only for the shapes that show them.
    const bool named = shape != Shape::list && shape != Shape::lists;
    text::ColumnSet columns;
    if (!columns.make(interp, result, nullToken, true, named)) return nullptr;
    switch (shape) {
    case Shape::dict:
        return nrows == 0 ? Tcl_NewObj() : shapeRow(columns, 0, Shape::dict);
    case Shape::list: {
        if (nrows == 0 || columns.count() == 0) return Tcl_NewObj();
        Tcl_Obj *list = Tcl_NewListObj(nrows, nullptr);  // room for every row, no element yet
        for (int row = 0; row < nrows; ++row) {
            Tcl_ListObjAppendElement(nullptr, list, columns.value(row, 0));
        }
        return list;
    }
    case Shape::lists:
    case Shape::dicts:
    case Shape::columns:
    case Shape::count:  // answered above
    case Shape::value:
    case Shape::row:    // the row shapes of kovra::foreach shape no whole result
    case Shape::array: {
        const Shape each = shape == Shape::dicts ? Shape::dict : Shape::row;
        Tcl_Obj *rows = nrows == 0 ? Tcl_NewObj() : Tcl_NewListObj(nrows, nullptr);
        for (int row = 0; row < nrows; ++row) {
            Tcl_ListObjAppendElement(nullptr, rows, shapeRow(columns, row, each));
        }
        if (shape != Shape::columns) return rows;
        ObjRef rowsRef(rows);
        Tcl_Obj *descriptions = nullptr;
        if (session == nullptr ||
            columnDescriptions(interp, conn, *session, result, columns, &descriptions) != TCL_OK) {
            return nullptr;
        }
        Tcl_Obj *pair[2] = {descriptions, rows};
        return Tcl_NewListObj(2, pair);
    }
    }
    return nullptr;
}

}  // namespace

int getShape(Tcl_Interp *interp, Tcl_Obj *name, Shape *out) noexcept {
    int index;
    if (Tcl_GetIndexFromObj(interp, name, shapeNames, "shape", 0, &index) != TCL_OK) return TCL_ERROR;
    *out = namedShapes[index];
    return TCL_OK;
}

Tcl_Obj *shapeOutcome(Tcl_Interp *interp, PGconn *conn, Session *session, const PGresult *result,
                      Shape shape, Tcl_Obj *nullToken) noexcept {
    if (outcomeOf(result) == Outcome::rows) {
        return shapeRows(interp, conn, session, result, shape, nullToken);
    }
    // The command tag of an empty statement has no count: 0.
    return affectedRows(result);
}

int putRow(Tcl_Interp *interp, const text::ColumnSet &columns, int row, Shape shape,
           Tcl_Obj *var) noexcept {
    if (shape != Shape::array) {
        Tcl_Obj *value = shapeRow(columns, row, shape);
        return Tcl_ObjSetVar2(interp, var, nullptr, value, TCL_LEAVE_ERR_MSG) != nullptr ? TCL_OK : TCL_ERROR;
    }
    const bool nullsShow = columns.hasToken();
    for (int col = 0; col < columns.count(); ++col) {
        Tcl_Obj *value = columns.valueUnlessNull(row, col);
        if (value == nullptr) {
            if (!nullsShow) {
                // A NULL column has no element, as a NULL column has no key in a dict row.
                Tcl_UnsetVar2(interp, Tcl_GetString(var), Tcl_GetString(columns.name(col)), 0);
                continue;
            }
            value = columns.nullObj();
        }
        if (Tcl_ObjSetVar2(interp, var, columns.name(col), value, TCL_LEAVE_ERR_MSG) == nullptr) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

}  // namespace kovra
