// The option scan of the ::kovra commands and the value readers they share.
#include "kovra/options.h"

namespace kovra {

bool OptionScan::next() noexcept {
    // Once the scan has ended, further calls stay false, so an error is raised only once and
    // rest() no longer moves.
    if (done_) return false;
    // The bound is tested first so that objv_ is not read past its end: with 5 words and keep_ 1,
    // the scan stops at index 4 even if that word starts with '-'.
    if (i_ >= objc_ - keep_ || (dashed_ && Tcl_GetString(objv_[i_])[0] != '-')) {
        done_ = true;
        return false;
    }
    if (Tcl_GetIndexFromObjStruct(interp_, objv_[i_], rows_, sizeof(OptionRow), "option", 0,
                                  &index_) != TCL_OK) {
        done_ = failed_ = true;
        return false;
    }
    const OptionRow &row = rows_[index_];
    // With 3 words, a one-value option at index 2 gives 2 + 1 >= 3 and fails. The test uses objc_
    // alone, so a value may come from the last keep_ words.
    if (i_ + row.words >= objc_) {
        done_ = failed_ = true;
        wrongArgs(interp_, objv_, usage_);
        return false;
    }
    value_ = row.words > 0 ? objv_[i_ + 1] : nullptr;
    i_ += 1 + row.words;
    // i_ is already past "--", so rest() gives the word after it.
    if (row.name[0] == '-' && row.name[1] == '-' && row.name[2] == '\0') {
        done_ = true;
        return false;
    }
    return true;
}

int wrongArgs(Tcl_Interp *interp, Tcl_Obj *const objv[], const char *usage) noexcept {
    Tcl_WrongNumArgs(interp, 1, objv, usage);
    return TCL_ERROR;
}

int usageError(Tcl_Interp *interp, const char *message) noexcept {
    // TCL_STATIC makes Tcl keep the pointer uncopied, so message must outlive the result.
    Tcl_SetResult(interp, const_cast<char *>(message), TCL_STATIC);
    Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", nullptr);
    return TCL_ERROR;
}

int getTimeout(Tcl_Interp *interp, Tcl_Obj *value, long *ms) noexcept {
    Tcl_WideInt n;
    if (Tcl_GetWideIntFromObj(interp, value, &n) != TCL_OK) return TCL_ERROR;
    // The upper bound fits a 32-bit long, so the cast below loses nothing.
    if (n < 0 || n > 1000000000) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad timeout \"%s\": must be 0 to 1000000000 milliseconds",
                                               Tcl_GetString(value)));
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "TIMEOUT", nullptr);
        return TCL_ERROR;
    }
    *ms = static_cast<long>(n);
    return TCL_OK;
}

int checkParamCount(Tcl_Interp *interp, Tcl_WideInt count) noexcept {
    if (count <= 65535) return TCL_OK;
    return usageError(interp, "too many parameters: at most 65535");
}

}  // namespace kovra
