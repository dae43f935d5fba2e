// Package entry point: binds the library to an interpreter through the stubs table,
// selects the client encoding and registers the pg_ commands.
#ifdef _WIN32
#include <winsock2.h>
#endif
#include <tcl.h>

#include "commands/commands.h"
#include "package/version.h"

namespace {

struct CommandRow {
    const char *name;
    Tcl_ObjCmdProc *proc;
};

// The command table, in registration order.
const CommandRow commandTable[] = {
    {"pg_conndefaults", PgConndefaultsCmd},
    {"pg_connect", PgConnectCmd},
    {"pg_disconnect", PgDisconnectCmd},
    {"pg_exec", PgExecCmd},
    {"pg_exec_prepared", PgExecPreparedCmd},
    {"pg_select", PgSelectCmd},
    {"pg_result", PgResultCmd},
    {"pg_execute", PgExecuteCmd},
    {"pg_lo_open", PgLoOpenCmd},
    {"pg_lo_close", PgLoCloseCmd},
    {"pg_lo_read", PgLoReadCmd},
    {"pg_lo_write", PgLoWriteCmd},
    {"pg_lo_lseek", PgLoLseekCmd},
    {"pg_lo_creat", PgLoCreatCmd},
    {"pg_lo_tell", PgLoTellCmd},
    {"pg_lo_unlink", PgLoUnlinkCmd},
    {"pg_lo_import", PgLoImportCmd},
    {"pg_lo_export", PgLoExportCmd},
    {"pg_listen", PgListenCmd},
    {"pg_sendquery", PgSendqueryCmd},
    {"pg_sendquery_prepared", PgSendqueryPreparedCmd},
    {"pg_getresult", PgGetresultCmd},
    {"pg_isbusy", PgIsbusyCmd},
    {"pg_blocking", PgBlockingCmd},
    {"pg_cancelrequest", PgCancelrequestCmd},
    {"pg_on_connection_loss", PgOnConnectionLossCmd},
    {"pg_quote", PgQuoteCmd},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int Kovra_Init(Tcl_Interp *interp) noexcept {
    // No Tcl call may come before this one: every later call goes through its stubs table.
    // The library uses stubs that Tcl 8.6 introduced, so any earlier Tcl is refused.
    if (Tcl_InitStubs(interp, "8.6-", 0) == nullptr) return TCL_ERROR;

#ifdef _WIN32
    WSADATA wsaData;
    if (WSAStartup(0x0101, &wsaData) != 0) return TCL_ERROR;
#endif

    Tcl_Obj *version = Tcl_GetVar2Ex(interp, "tcl_version", nullptr, TCL_GLOBAL_ONLY);
    if (version == nullptr) return TCL_ERROR;
    double tclVersion = 0.0;
    if (Tcl_GetDoubleFromObj(interp, version, &tclVersion) != TCL_OK) return TCL_ERROR;
    if (tclVersion >= 8.1) {
        // Tcl keeps strings in UTF-8, and values pass to and from libpq unconverted.
        Tcl_PutEnv("PGCLIENTENCODING=UNICODE");
    }

    for (const CommandRow &row : commandTable) {
        Tcl_CreateObjCommand(interp, row.name, row.proc, nullptr, nullptr);
    }
    Tcl_PkgProvide(interp, KOVRA_PACKAGE_NAME, KOVRA_PACKAGE_VERSION);
    return TCL_OK;
}
