// Reading a query result's columns: the value of one field as Tcl text, and the
// column-name objects of a result.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <cstddef>
#include <cstring>

#include "registry/support.h"

// The length of a value as text: up to its first NUL byte. A text-format value has no NUL
// inside, so PQgetlength is its length; a binary-format column (a binary cursor sends one
// whatever format the query asked for) may hold NULs, and its text stops at the first.
inline int valueLength(const PGresult *r, const char *v, int row, int col) noexcept {
    int length = PQgetlength(r, row, col);
    if (PQfformat(r, col) != 0) {
        const void *nul = std::memchr(v, '\0', static_cast<std::size_t>(length));
        if (nul != nullptr) length = static_cast<int>(static_cast<const char *>(nul) - v);
    }
    return length;
}

// One value as a new string object; SQL NULL reads as the empty string.
inline Tcl_Obj *valueObj(const PGresult *r, int row, int col) noexcept {
    const char *v = PQgetvalue(r, row, col);
    if (v == nullptr) return Tcl_NewObj();  // not a value of this result
    return Tcl_NewStringObj(v, valueLength(r, v, row, col));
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
