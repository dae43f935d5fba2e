// The shapes of rows of the ::kovra commands.
#include "kovra/shape.h"

#include <cstdlib>
#include <string>

#include "base/guards.h"
#include "kovra/statement.h"
#include "text/text.h"
#include "text/values.h"

namespace kovra {

namespace {

const char *const shapeNames[] = {"lists", "dicts", "dict", "list", "value", "count", "columns",
                                  nullptr};
static_assert(sizeof shapeNames / sizeof shapeNames[0] == static_cast<int>(Shape::columns) + 2,
              "the shape names and the Shape values agree");

const char kNoRows[] = "the query returned no rows";

// The type names of a result's columns by OID, read from the catalog once per connection.
int typeNames(Tcl_Interp *interp, PGconn *conn, Session &session, const PGresult *result,
              Tcl_Obj **names) noexcept {
    const int ncols = PQnfields(result);
    std::string missing;
    for (int i = 0; i < ncols; ++i) {
        Oid type = PQftype(result, i);
        if (session.typeNames.find(type) == session.typeNames.end()) {
            missing += missing.empty() ? "{" : ",";
            missing += std::to_string(type);
        }
    }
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
    const int ncols = columns.count();
    TclArray<Tcl_Obj *> types;
    if (!types.allocate(static_cast<std::size_t>(ncols))) {
        Tcl_SetResult(interp, const_cast<char *>("not enough memory for the column names"), TCL_STATIC);
        return TCL_ERROR;
    }
    if (typeNames(interp, conn, session, result, types.get()) != TCL_OK) return TCL_ERROR;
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

}  // namespace

int getShape(Tcl_Interp *interp, Tcl_Obj *name, Shape *out) noexcept {
    int index;
    if (Tcl_GetIndexFromObj(interp, name, shapeNames, "shape", 0, &index) != TCL_OK) return TCL_ERROR;
    *out = static_cast<Shape>(index);
    return TCL_OK;
}

int shapeRows(Tcl_Interp *interp, PGconn *conn, Session *session, const PGresult *result,
              Shape shape, Tcl_Obj *nullToken) noexcept {
    const int nrows = PQntuples(result);
    text::ColumnSet columns;
    if (!columns.make(interp, result, nullToken)) return TCL_ERROR;
    const bool skipNulls = nullToken == nullptr;
    switch (shape) {
    case Shape::count:
        Tcl_SetObjResult(interp, affectedRows(result));
        return TCL_OK;
    case Shape::value:
        if (nrows == 0 || columns.count() == 0) {
            Tcl_SetResult(interp, const_cast<char *>(kNoRows), TCL_STATIC);
            Tcl_SetErrorCode(interp, "KOVRA", "NO_ROWS", nullptr);
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, columns.value(0, 0));
        return TCL_OK;
    case Shape::dict:
        Tcl_SetObjResult(interp, nrows == 0 ? Tcl_NewObj() : columns.rowDict(0, skipNulls));
        return TCL_OK;
    case Shape::list: {
        Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
        if (columns.count() > 0) {
            for (int row = 0; row < nrows; ++row) {
                Tcl_ListObjAppendElement(nullptr, list, columns.value(row, 0));
            }
        }
        Tcl_SetObjResult(interp, list);
        return TCL_OK;
    }
    case Shape::lists:
    case Shape::dicts:
    case Shape::columns: {
        Tcl_Obj *rows = Tcl_NewListObj(0, nullptr);
        for (int row = 0; row < nrows; ++row) {
            Tcl_ListObjAppendElement(nullptr, rows, shape == Shape::dicts
                                                        ? columns.rowDict(row, skipNulls)
                                                        : columns.rowList(row));
        }
        if (shape != Shape::columns) {
            Tcl_SetObjResult(interp, rows);
            return TCL_OK;
        }
        ObjRef rowsRef(rows);
        Tcl_Obj *descriptions = nullptr;
        if (session == nullptr ||
            columnDescriptions(interp, conn, *session, result, columns, &descriptions) != TCL_OK) {
            return TCL_ERROR;
        }
        Tcl_Obj *pair[2] = {descriptions, rows};
        Tcl_SetObjResult(interp, Tcl_NewListObj(2, pair));
        return TCL_OK;
    }
    }
    return TCL_OK;
}

}  // namespace kovra
