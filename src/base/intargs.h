// Integer and OID arguments read from Tcl values, in the whole range of their C type.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <climits>
#include <cstdint>

// Integer arguments. Tcl_GetIntFromObj takes 2^31 up to 2^32-1 (and their negatives) and
// wraps them into an int, so a length of 3000000000 would read as a negative one; these read
// the whole value and refuse what the C type cannot hold, with Tcl's own message for text
// that is no integer at all.
inline int getWideInRange(Tcl_Interp *interp, Tcl_Obj *obj, const char *what, Tcl_WideInt min,
                          Tcl_WideInt max, Tcl_WideInt *out) noexcept {
    Tcl_WideInt value = 0;
    if (Tcl_GetWideIntFromObj(interp, obj, &value) != TCL_OK) return TCL_ERROR;
    if (value < min || value > max) {
        Tcl_Obj *message = Tcl_ObjPrintf("expected %s but got \"%s\"", what, Tcl_GetString(obj));
        Tcl_SetObjResult(interp, message);
        return TCL_ERROR;
    }
    *out = value;
    return TCL_OK;
}

// An argument for a C int.
inline int getIntArg(Tcl_Interp *interp, Tcl_Obj *obj, int *out) noexcept {
    Tcl_WideInt value = 0;
    if (getWideInRange(interp, obj, "integer between -2147483648 and 2147483647", INT_MIN,
                       INT_MAX, &value) != TCL_OK) {
        return TCL_ERROR;
    }
    *out = static_cast<int>(value);
    return TCL_OK;
}

// An OID argument: 0 to 4294967295, or the negative form -2147483648 to -1 that the same 32
// bits read as when taken as a signed integer (older scripts may hold OIDs written so).
// *given is the value as the script wrote it, for messages.
inline int getOidArg(Tcl_Interp *interp, Tcl_Obj *obj, Oid *out, Tcl_WideInt *given) noexcept {
    Tcl_WideInt value = 0;
    if (getWideInRange(interp, obj, "OID between 0 and 4294967295", INT_MIN, UINT32_MAX,
                       &value) != TCL_OK) {
        return TCL_ERROR;
    }
    *out = static_cast<Oid>(static_cast<std::uint32_t>(value));
    if (given != nullptr) *given = value;
    return TCL_OK;
}

// An OID as a Tcl value: always its unsigned decimal form.
inline Tcl_Obj *newOidObj(Oid oid) noexcept {
    return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(oid));
}
