// pg_lo_open, pg_lo_close, pg_lo_read, pg_lo_write, pg_lo_lseek and pg_lo_tell: thin wrappers
// around libpq's large-object descriptor calls. A descriptor is the plain integer lo_open
// returns; it is meaningful only to the server. Failures that libpq reports through its
// return value are ordinary results, not Tcl errors.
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

namespace {

const char kModeMessage[] = "mode argument must be 'r', 'w', or 'rw'";
const char kWhenceMessage[] = "'whence' must be SEEK_SET, SEEK_CUR or SEEK_END";
const char kNoMemory[] = "not enough memory for the data";

// Seek origins, in the server's numbering (0, 1, 2): the index in the table is the origin.
const char *const whenceNames[] = {"SEEK_SET", "SEEK_CUR", "SEEK_END", nullptr};
enum class Whence { Set, Cur, End };
static_assert(sizeof whenceNames / sizeof whenceNames[0] == static_cast<int>(Whence::End) + 2,
              "origin names and enum agree");

// Reads the mode text of pg_lo_open ("r", "w", "rw" and the like, any letter case) into
// mode bits; false, with the message appended, for anything else.
bool parseOpenMode(Tcl_Interp *interp, Tcl_Obj *modeObj, int *bits) noexcept {
    TclSize length = 0;
    const char *text = Tcl_GetStringFromObj(modeObj, &length);
    int mode = openModeBits(text, static_cast<std::size_t>(length));
    if (mode == 0) {
        Tcl_AppendResult(interp, kModeMessage, nullptr);
        return false;
    }
    *bits = mode;
    return true;
}

// The connection named by objv[1] and its record; null, with lookupConnection's message,
// when there is none, and with the COPY guard's while a COPY holds it (libpq would end
// the COPY).
PGconn *connectionArg(Tcl_Interp *interp, Tcl_Obj *const objv[], ConnectionRecord **record) noexcept {
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), record);
    if (conn == nullptr || refuseWhileBusy(interp, *record)) return nullptr;
    return conn;
}

}  // namespace

// pg_lo_open connection lobjOid mode
int PgLoOpenCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "connection lobjOid mode");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = connectionArg(interp, objv, &record);
    if (conn == nullptr) return TCL_ERROR;
    WatchCheck check(record);
    Oid oid = InvalidOid;
    if (getOidArg(interp, objv[2], &oid, nullptr) != TCL_OK) return TCL_ERROR;
    int mode = 0;
    if (!parseOpenMode(interp, objv[3], &mode)) return TCL_ERROR;

    Tcl_SetObjResult(interp, Tcl_NewIntObj(lo_open(conn, oid, mode)));
    return TCL_OK;
}

// pg_lo_close connection fd
int PgLoCloseCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "connection fd");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = connectionArg(interp, objv, &record);
    if (conn == nullptr) return TCL_ERROR;
    WatchCheck check(record);
    int fd = 0;
    if (getIntArg(interp, objv[2], &fd) != TCL_OK) return TCL_ERROR;

    Tcl_SetObjResult(interp, Tcl_NewIntObj(lo_close(conn, fd)));
    return TCL_OK;
}

// pg_lo_read conn fd bufVar len
int PgLoReadCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn fd bufVar len");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = connectionArg(interp, objv, &record);
    if (conn == nullptr) return TCL_ERROR;
    WatchCheck check(record);
    int fd = 0;
    if (getIntArg(interp, objv[2], &fd) != TCL_OK) return TCL_ERROR;
    Tcl_Obj *varName = objv[3];
    int length = 0;
    if (getIntArg(interp, objv[4], &length) != TCL_OK) return TCL_ERROR;

    if (length < 1) {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(0));
        return TCL_OK;
    }

    // The length comes from the script and may be anything up to 2^31-1: ask for the buffer
    // rather than demand it, so that a refusal is an error of this command, not an abort.
    TclArray<char> buffer;
    if (!buffer.allocate(static_cast<std::size_t>(length) + 1)) {
        char message[64];
        std::snprintf(message, sizeof message, "not enough memory to read %d bytes", length);
        Tcl_SetResult(interp, message, TCL_VOLATILE);
        return TCL_ERROR;
    }
    int n = lo_read(conn, fd, buffer.get(), static_cast<std::size_t>(length));

    if (n >= 0) {
        // With no separate element part, Tcl parses a name such as data(1) as an array
        // element, so the variable may be either.
        ObjRef value(Tcl_NewByteArrayObj(reinterpret_cast<unsigned char *>(buffer.get()), n));
        if (Tcl_ObjSetVar2(interp, varName, nullptr, value.get(), TCL_LEAVE_ERR_MSG) == nullptr) {
            return TCL_ERROR;
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(n));
    return TCL_OK;
}

// pg_lo_write conn fd buf len
int PgLoWriteCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn fd buf len");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = connectionArg(interp, objv, &record);
    if (conn == nullptr) return TCL_ERROR;
    WatchCheck check(record);
    int fd = 0;
    if (getIntArg(interp, objv[2], &fd) != TCL_OK) return TCL_ERROR;
    int length = 0;
    if (getIntArg(interp, objv[4], &length) != TCL_OK) return TCL_ERROR;
    // The bytes are taken after the length: the two may be one object (the same literal
    // twice), and reading the length replaces the byte array that bytes would point into.
    TclSize available = 0;
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(objv[3], &available);
    TclArray<unsigned char> narrowed;
    if (bytes == nullptr) {
        // Tcl 9 gives no byte view of text holding a character above U+00FF; such text is
        // written as Tcl 8.6 writes it, one byte per character, its low 8 bits.
        TclSize count = 0;
        const Tcl_UniChar *chars = Tcl_GetUnicodeFromObj(objv[3], &count);
        if (length < count) count = length > 0 ? length : 0;
        if (!narrowed.allocate(static_cast<std::size_t>(count))) {
            Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
            return TCL_ERROR;
        }
        for (TclSize i = 0; i < count; ++i) {
            narrowed[i] = static_cast<unsigned char>(chars[i] & 0xFF);
        }
        bytes = narrowed.get();
        available = count;
    }

    if (length > available) length = static_cast<int>(available);
    int written = 0;
    if (length >= 1) {
        written = lo_write(conn, fd, reinterpret_cast<const char *>(bytes),
                           static_cast<std::size_t>(length));
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(written));
    return TCL_OK;
}

// pg_lo_lseek conn fd offset whence
int PgLoLseekCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 5) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn fd offset whence");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = connectionArg(interp, objv, &record);
    if (conn == nullptr) return TCL_ERROR;
    WatchCheck check(record);
    int fd = 0;
    if (getIntArg(interp, objv[2], &fd) != TCL_OK) return TCL_ERROR;
    int offset = 0;
    if (getIntArg(interp, objv[3], &offset) != TCL_OK) return TCL_ERROR;

    const char *name = Tcl_GetString(objv[4]);
    int whence = -1;
    for (int i = 0; whenceNames[i] != nullptr; ++i) {
        if (std::strcmp(name, whenceNames[i]) == 0) {
            whence = i;
            break;
        }
    }
    if (whence < 0) {
        Tcl_AppendResult(interp, kWhenceMessage, nullptr);
        return TCL_ERROR;
    }

    Tcl_SetObjResult(interp, Tcl_NewIntObj(lo_lseek(conn, fd, offset, whence)));
    return TCL_OK;
}

// pg_lo_tell conn fd
int PgLoTellCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn fd");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = connectionArg(interp, objv, &record);
    if (conn == nullptr) return TCL_ERROR;
    WatchCheck check(record);
    int fd = 0;
    if (getIntArg(interp, objv[2], &fd) != TCL_OK) return TCL_ERROR;

    Tcl_SetObjResult(interp, Tcl_NewIntObj(lo_tell(conn, fd)));
    return TCL_OK;
}
