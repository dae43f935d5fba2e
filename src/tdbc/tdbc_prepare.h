// The command the tdbc::kovra driver prepares its statements through.
#pragma once

#include <tcl.h>

namespace kovra {

// tdbc_prepare.cpp: ::kovra::tdbc::prepare conn sql, not exported.
int TdbcPrepareCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

}  // namespace kovra
