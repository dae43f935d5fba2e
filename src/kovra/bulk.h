// The bulk commands of the ::kovra namespace: COPY without escaping, streaming rows and
// pipelined batches.
#pragma once

#include <tcl.h>

#include "registry/registry.h"

namespace kovra {

// copy.cpp
int CopyCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
// foreach.cpp (its body runs through non-recursive evaluation)
int ForeachCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

// batch.cpp
int BatchCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

// The connection a handle names, ready for a statement: open, not lost, not in a COPY and
// not held by a command that runs scripts in the middle of one. Otherwise null, with the
// error raised: TCL LOOKUP CHANNEL for a word that is no connection handle, KOVRA
// CONNECTION lost or busy for a connection that cannot run a statement now.
ConnectionRecord *bulkConnection(Tcl_Interp *interp, Tcl_Obj *handle) noexcept;

}  // namespace kovra
