// The Tcl command procedures of Kovra, one group per source file.
#pragma once

#include <tcl.h>

#define KOVRA_CMD(name) int name(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept

// connect.cpp
KOVRA_CMD(PgConndefaultsCmd);
KOVRA_CMD(PgConnectCmd);
KOVRA_CMD(PgDisconnectCmd);
// exec.cpp
KOVRA_CMD(PgExecCmd);
KOVRA_CMD(PgExecPreparedCmd);
// select.cpp
KOVRA_CMD(PgSelectCmd);
// result.cpp
KOVRA_CMD(PgResultCmd);
// execute.cpp
KOVRA_CMD(PgExecuteCmd);
// lo_descriptor.cpp
KOVRA_CMD(PgLoOpenCmd);
KOVRA_CMD(PgLoCloseCmd);
KOVRA_CMD(PgLoReadCmd);
KOVRA_CMD(PgLoWriteCmd);
KOVRA_CMD(PgLoLseekCmd);
KOVRA_CMD(PgLoTellCmd);
// lo_manage.cpp
KOVRA_CMD(PgLoCreatCmd);
KOVRA_CMD(PgLoUnlinkCmd);
KOVRA_CMD(PgLoImportCmd);
KOVRA_CMD(PgLoExportCmd);
// listen.cpp
KOVRA_CMD(PgListenCmd);
KOVRA_CMD(PgOnConnectionLossCmd);
// async.cpp
KOVRA_CMD(PgSendqueryCmd);
KOVRA_CMD(PgSendqueryPreparedCmd);
KOVRA_CMD(PgGetresultCmd);
KOVRA_CMD(PgIsbusyCmd);
KOVRA_CMD(PgBlockingCmd);
KOVRA_CMD(PgCancelrequestCmd);
// quote.cpp
KOVRA_CMD(PgQuoteCmd);

#undef KOVRA_CMD
