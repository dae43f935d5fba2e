// The bulk commands of the ::kovra namespace: COPY without escaping, streaming rows and
// pipelined batches.
#pragma once

#include <tcl.h>

namespace kovra {

// copy.cpp
int CopyCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
// foreach.cpp (its body runs through non-recursive evaluation)
int ForeachCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

// batch.cpp
int BatchCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

}  // namespace kovra
