// Package entry point: binds the library to an interpreter through the stubs table,
// selects the client encoding and registers the pg_ commands and the ::kovra commands.
#ifdef _WIN32
#include <winsock2.h>
#endif
#include <tcl.h>

#include "commands/commands.h"
#include "kovra/kovra.h"
#include "package/version.h"
#include "pool/pool.h"
#include "tdbc/tdbc_prepare.h"

namespace {

struct CommandRow {
    const char *name;
    Tcl_ObjCmdProc *proc;
    Tcl_ObjCmdProc *nreProc;  // for commands whose scripts run through non-recursive evaluation
};

// The entry point of a non-recursive command when it is called from C rather than from
// bytecode: it runs the command and its scheduled scripts to completion there.
template <Tcl_ObjCmdProc *nreProc>
int callNonRecursive(ClientData clientData, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]) noexcept {
    return Tcl_NRCallObjProc(interp, nreProc, clientData, objc, objv);
}

// The command table, in registration order.
const CommandRow commandTable[] = {
    {"pg_conndefaults", PgConndefaultsCmd, nullptr},
    {"pg_connect", PgConnectCmd, nullptr},
    {"pg_disconnect", PgDisconnectCmd, nullptr},
    {"pg_exec", PgExecCmd, nullptr},
    {"pg_exec_prepared", PgExecPreparedCmd, nullptr},
    {"pg_select", callNonRecursive<PgSelectCmd>, PgSelectCmd},
    {"pg_result", PgResultCmd, nullptr},
    {"pg_execute", callNonRecursive<PgExecuteCmd>, PgExecuteCmd},
    {"pg_lo_open", PgLoOpenCmd, nullptr},
    {"pg_lo_close", PgLoCloseCmd, nullptr},
    {"pg_lo_read", PgLoReadCmd, nullptr},
    {"pg_lo_write", PgLoWriteCmd, nullptr},
    {"pg_lo_lseek", PgLoLseekCmd, nullptr},
    {"pg_lo_creat", PgLoCreatCmd, nullptr},
    {"pg_lo_tell", PgLoTellCmd, nullptr},
    {"pg_lo_unlink", PgLoUnlinkCmd, nullptr},
    {"pg_lo_import", PgLoImportCmd, nullptr},
    {"pg_lo_export", PgLoExportCmd, nullptr},
    {"pg_listen", PgListenCmd, nullptr},
    {"pg_sendquery", PgSendqueryCmd, nullptr},
    {"pg_sendquery_prepared", PgSendqueryPreparedCmd, nullptr},
    {"pg_getresult", PgGetresultCmd, nullptr},
    {"pg_isbusy", PgIsbusyCmd, nullptr},
    {"pg_blocking", PgBlockingCmd, nullptr},
    {"pg_cancelrequest", PgCancelrequestCmd, nullptr},
    {"pg_on_connection_loss", PgOnConnectionLossCmd, nullptr},
    {"pg_quote", PgQuoteCmd, nullptr},
};

// The commands of the ::kovra namespace, all exported.
const CommandRow kovraTable[] = {
    {"query", kovra::QueryCmd, nullptr},
    {"transaction", callNonRecursive<kovra::TransactionCmd>, kovra::TransactionCmd},
    {"status", kovra::StatusCmd, nullptr},
    {"quote", kovra::QuoteCmd, nullptr},
    {"configure", kovra::ConfigureCmd, nullptr},
    {"copy", kovra::CopyCmd, nullptr},
    {"foreach", callNonRecursive<kovra::ForeachCmd>, kovra::ForeachCmd},
    {"stream", kovra::StreamCmd, nullptr},
    {"batch", kovra::BatchCmd, nullptr},
    {"connect", kovra::ConnectCmd, nullptr},
    {"cancel", kovra::CancelCmd, nullptr},
    {"listen", kovra::ListenCmd, nullptr},
    {"notify", kovra::NotifyCmd, nullptr},
    {"pool", kovra::pool::PoolCmd, kovra::pool::PoolNreCmd},
};

void createCommand(Tcl_Interp *interp, const char *name, const CommandRow &row) noexcept {
    if (row.nreProc != nullptr) {
        Tcl_NRCreateCommand(interp, name, row.proc, row.nreProc, nullptr, nullptr);
    } else {
        Tcl_CreateObjCommand(interp, name, row.proc, nullptr, nullptr);
    }
}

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

    for (const CommandRow &row : commandTable) createCommand(interp, row.name, row);

    Tcl_Namespace *ns = Tcl_FindNamespace(interp, "::kovra", nullptr, TCL_GLOBAL_ONLY);
    if (ns == nullptr) ns = Tcl_CreateNamespace(interp, "::kovra", nullptr, nullptr);
    if (ns == nullptr) return TCL_ERROR;
    for (const CommandRow &row : kovraTable) {
        Tcl_Obj *name = Tcl_ObjPrintf("::kovra::%s", row.name);
        Tcl_IncrRefCount(name);
        createCommand(interp, Tcl_GetString(name), row);
        Tcl_DecrRefCount(name);
        if (Tcl_Export(interp, ns, row.name, 0) != TCL_OK) return TCL_ERROR;
    }
    if (kovra::pool::initPool(interp) != TCL_OK) return TCL_ERROR;
    // The tdbc::kovra driver's own command, in a namespace of its own and not exported.
    if (Tcl_FindNamespace(interp, "::kovra::tdbc", nullptr, TCL_GLOBAL_ONLY) == nullptr &&
        Tcl_CreateNamespace(interp, "::kovra::tdbc", nullptr, nullptr) == nullptr) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "::kovra::tdbc::prepare", kovra::TdbcPrepareCmd, nullptr, nullptr);
    Tcl_PkgProvide(interp, KOVRA_PACKAGE_NAME, KOVRA_PACKAGE_VERSION);
    return TCL_OK;
}
