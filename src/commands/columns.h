// Reading a query result's columns: the value of one field as Tcl text, and the
// column-name objects of a result.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <cstddef>
#include <cstring>

#include "base/guards.h"
#include "text/text.h"
#include "text/values.h"

// One value as a new string object; SQL NULL reads as the empty string. A binary-format
// column (a binary cursor sends one whatever format the query asked for) may hold NULs, and
// its text stops at the first.
inline Tcl_Obj *valueObj(const PGresult *r, int row, int col) noexcept {
    return text::textValue(r, row, col);
}

// The column-name objects of one result, made once and reused as variable or element names
// for every row. The holder keeps its own reference to each object, so a loop body that
// unsets the variables (or a list holding the names) cannot free them mid-loop.
class ColumnNames {
public:
    ColumnNames() noexcept = default;
    ~ColumnNames() {
        for (int i = 0; i < count_; ++i) Tcl_DecrRefCount(names_[i]);
    }
    ColumnNames(const ColumnNames &) = delete;
    ColumnNames &operator=(const ColumnNames &) = delete;

    // Makes one object per column of result from PQfname. Returns false (with a message in
    // the interpreter result) when the pointer array cannot be allocated.
    bool make(Tcl_Interp *interp, const PGresult *result) noexcept {
        int ncols = PQnfields(result);
        if (!names_.allocate(static_cast<std::size_t>(ncols))) {
            Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
            return false;
        }
        for (int i = 0; i < ncols; ++i) {
            names_[i] = text::newText(PQfname(result, i));
            Tcl_IncrRefCount(names_[i]);
            count_ = i + 1;
        }
        return true;
    }

    int count() const noexcept { return count_; }
    Tcl_Obj *operator[](int i) const noexcept { return names_[i]; }
    Tcl_Obj *const *objects() const noexcept { return names_.get(); }

private:
    static constexpr char kNoMemory[] = "not enough memory for the column names";
    TclArray<Tcl_Obj *> names_;
    int count_ = 0;
};
