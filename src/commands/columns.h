// The column-name objects of one query result, made once and reused as variable or element
// names for every row. The holder keeps its own reference to each object, so a loop body
// that unsets the variables (or a list holding the names) cannot free them mid-loop.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <cstddef>

#include "registry/support.h"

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
            names_[i] = Tcl_NewStringObj(PQfname(result, i), -1);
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
