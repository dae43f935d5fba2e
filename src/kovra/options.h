// The options of the ::kovra commands: one scan of a command's words over its table of
// OptionRow, and the readers of the values and the usage errors that several commands share.
#pragma once

#include <tcl.h>

#include "kovra/kovra.h"

namespace kovra {

// Reads the options of a command one at a time from the words after its name; the command
// keeps its table and handles each option in a switch:
//
//     OptionScan scan(interp, objc, objv, options, kUsage);
//     while (scan.next()) {
//         Tcl_Obj *value = scan.value();
//         switch (static_cast<Option>(scan.index())) { ... }
//     }
//     if (scan.failed()) return TCL_ERROR;
//     // the other words start at objv[scan.rest()]
//
// The options are the words that start with '-', up to the first other word or the end of
// the words, or up to "--" where the table has a row of that name (the scan takes "--"
// itself: next never returns it). A name is looked up with Tcl_GetIndexFromObjStruct, which
// takes a unique abbreviation and raises "bad option ...: must be ..." (TCL LOOKUP INDEX
// option) for an unknown one; an option whose value words are missing raises the command's
// wrong # args. Whatever the command does with the words is its own: the scan only stops
// where they begin.
class OptionScan {
public:
    OptionScan(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const OptionRow *rows,
               const char *usage) noexcept
        : interp_(interp), objv_(objv), rows_(rows), usage_(usage), objc_(objc) {}

    // The last count words are never options (kovra::connect's conninfo, which may start
    // with '-'). May change between two calls of next.
    void keepLast(int count) noexcept { keep_ = count; }
    // Every word before the last count is an option, whether or not it starts with '-'
    // (kovra::transaction ?-option value ...? conn script).
    void allBefore(int count) noexcept {
        keep_ = count;
        dashed_ = false;
    }

    // Reads the next option: true when there is one, false where the options end or on an
    // error, which failed() then tells, with the error raised.
    bool next() noexcept;
    // The option read: the index of its row, and its value (null for an option that takes no
    // word after its name).
    int index() const noexcept { return index_; }
    Tcl_Obj *value() const noexcept { return value_; }
    bool failed() const noexcept { return failed_; }
    // The index of the first word after the options.
    int rest() const noexcept { return i_; }

private:
    Tcl_Interp *interp_;
    Tcl_Obj *const *objv_;
    const OptionRow *rows_;
    const char *usage_;
    int objc_;
    int i_ = 1;
    int index_ = -1;
    Tcl_Obj *value_ = nullptr;
    int keep_ = 0;
    bool dashed_ = true;
    bool done_ = false;
    bool failed_ = false;
};

// Tcl's wrong # args error for the command objv[0] with its usage text: TCL_ERROR.
int wrongArgs(Tcl_Interp *interp, Tcl_Obj *const objv[], const char *usage) noexcept;

// A usage error that wrong # args cannot say (options that do not go together), with a
// static message: TCL_ERROR, TCL WRONGARGS.
int usageError(Tcl_Interp *interp, const char *message) noexcept;

// -timeout ms: 0 to 1000000000 milliseconds into *ms. TCL_ERROR for no integer (Tcl's error)
// or one out of range (TCL VALUE TIMEOUT).
int getTimeout(Tcl_Interp *interp, Tcl_Obj *value, long *ms) noexcept;

// The number of parameters of one statement: the protocol sends it in 16 bits. TCL_OK for
// at most 65535, else TCL_ERROR with "too many parameters" (TCL WRONGARGS).
int checkParamCount(Tcl_Interp *interp, Tcl_WideInt count) noexcept;

}  // namespace kovra
