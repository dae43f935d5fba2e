// pg_lo_creat, pg_lo_unlink, pg_lo_import and pg_lo_export: creating, removing, importing and
// exporting whole large objects. Import and export act on files of the machine the script runs
// on; file names reach libpq in the system encoding, as Tcl's own file commands pass them.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/guards.h"
#include "base/intargs.h"
#include "commands/commands.h"
#include "commands/lo_modes.h"
#include "commands/outcome.h"
#include "connection/connection.h"
#include "text/text.h"

namespace {

const char kFirstTokenMessage[] = "mode must be some OR'd combination of INV_READ, and INV_WRITE";
const char kLaterTokenMessage[] = "mode must be some OR'd combination of INV_READ, INV_WRITE";
const char kExportFailed[] = "export failed";

// A file name in the system encoding, freed on scope exit.
class NativeName {
public:
    NativeName() noexcept { Tcl_DStringInit(&ds_); }
    ~NativeName() { Tcl_DStringFree(&ds_); }
    NativeName(const NativeName &) = delete;
    NativeName &operator=(const NativeName &) = delete;
    Tcl_DString *get() noexcept { return &ds_; }

private:
    Tcl_DString ds_;
};

// Reads a mode such as "INV_READ|INV_WRITE" into mode bits (see creatModeBits). On failure
// the message (one for a bad or missing first token, one for a bad later token) is appended
// and false is returned.
bool parseCreatMode(Tcl_Interp *interp, Tcl_Obj *modeObj, int *bits) noexcept {
    TclSize length = 0;
    const char *text = Tcl_GetStringFromObj(modeObj, &length);
    bool laterToken = false;
    int mode = creatModeBits(text, static_cast<std::size_t>(length), &laterToken);
    if (mode == 0) {
        Tcl_AppendResult(interp, laterToken ? kLaterTokenMessage : kFirstTokenMessage, nullptr);
        return false;
    }
    *bits = mode;
    return true;
}

}  // namespace

// pg_lo_creat conn mode
int PgLoCreatCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn mode");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), &record);
    if (conn == nullptr || refuseWhileBusy(interp, record)) return TCL_ERROR;
    WatchCheck check(record);
    int mode = 0;
    if (!parseCreatMode(interp, objv[2], &mode)) return TCL_ERROR;

    // A failure is the OID 0, an ordinary result.
    Tcl_SetObjResult(interp, newOidObj(lo_creat(conn, mode)));
    return TCL_OK;
}

// pg_lo_unlink conn fd
int PgLoUnlinkCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn fd");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), &record);
    if (conn == nullptr || refuseWhileBusy(interp, record)) return TCL_ERROR;
    WatchCheck check(record);
    Oid oid = InvalidOid;
    Tcl_WideInt given = 0;
    if (getOidArg(interp, objv[2], &oid, &given) != TCL_OK) return TCL_ERROR;

    int status = lo_unlink(conn, oid);
    if (status == -1) {
        // The OID as the script wrote it, a minus sign included.
        char message[64];
        std::snprintf(message, sizeof message, "unlink of '%lld' failed",
                      static_cast<long long>(given));
        Tcl_SetResult(interp, message, TCL_VOLATILE);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(status));
    return TCL_OK;
}

// pg_lo_import conn filename
int PgLoImportCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn filename");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), &record);
    if (conn == nullptr || refuseWhileBusy(interp, record)) return TCL_ERROR;
    WatchCheck check(record);
    const char *fileName = Tcl_GetString(objv[2]);
    NativeName native;
    if (!text::nativeFileName(interp, objv[2], native.get())) return TCL_ERROR;

    Oid oid = lo_import(conn, Tcl_DStringValue(native.get()));
    if (oid == InvalidOid) {
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "import of '", fileName, "' failed", nullptr);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, newOidObj(oid));
    return TCL_OK;
}

// pg_lo_export conn lobjId filename
int PgLoExportCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn lobjId filename");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), &record);
    if (conn == nullptr || refuseWhileBusy(interp, record)) return TCL_ERROR;
    WatchCheck check(record);
    Oid oid = InvalidOid;
    if (getOidArg(interp, objv[2], &oid, nullptr) != TCL_OK) return TCL_ERROR;
    NativeName native;
    if (!text::nativeFileName(interp, objv[3], native.get())) return TCL_ERROR;

    if (lo_export(conn, oid, Tcl_DStringValue(native.get())) == -1) {
        Tcl_AppendResult(interp, kExportFailed, nullptr);
        return TCL_ERROR;
    }
    return TCL_OK;
}
