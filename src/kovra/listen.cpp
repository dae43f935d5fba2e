// kovra::listen and kovra::notify: notifications with their payload and sender, through the
// same notifier, queue and listener records as pg_listen.
#include <tcl.h>
#include <libpq-fe.h>

#include <string>

#include "base/guards.h"
#include "kovra/kovra.h"
#include "notify/notify.h"
#include "text/errors.h"
#include "text/text.h"

namespace kovra {

namespace {

// The server keeps 63 bytes of an identifier and cuts a longer one, which would then never
// match the name a notification carries.
constexpr TclSize kMaxChannelBytes = 63;

const char kTooLong[] = "channel name \"%s\" is too long: at most 63 bytes";
const char kNul[] = "channel name contains a NUL character";
const char kNoMemory[] = "not enough memory for the channel name";

// The channel name in the server's form; false with the error raised.
bool channelName(Tcl_Interp *interp, Tcl_Obj *name, text::Utf8 &out) noexcept {
    switch (out.set(name)) {
    case text::Utf8::Status::ok:
        break;
    case text::Utf8::Status::nul:
        Tcl_SetResult(interp, const_cast<char *>(kNul), TCL_STATIC);
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUL", nullptr);
        return false;
    case text::Utf8::Status::noMemory:
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return false;
    }
    if (out.length() > kMaxChannelBytes) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf(kTooLong, Tcl_GetString(name)));
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "CHANNEL", nullptr);
        return false;
    }
    return true;
}

// Sends LISTEN or UNLISTEN with the name quoted as an identifier. TCL_OK, or the failure
// raised.
int sendListen(Tcl_Interp *interp, ConnectionRecord *record, const char *verb,
               const text::Utf8 &name) noexcept {
    PGconn *conn = record->conn;
    char *quoted = PQescapeIdentifier(conn, name.data(), static_cast<std::size_t>(name.length()));
    if (quoted == nullptr) return text::raiseError(interp, nullptr, conn);
    std::string sql = std::string(verb) + " " + quoted;
    PQfreemem(quoted);
    ResultPtr result(PQexec(conn, sql.c_str()));
    transferNotifies(record);
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        return text::raiseError(interp, result.get(), conn);
    }
    return TCL_OK;
}

}  // namespace

// kovra::listen conn channel ?script?
int ListenCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn channel ?script?");
        return TCL_ERROR;
    }
    text::Utf8 name;
    if (!channelName(interp, objv[2], name)) return TCL_ERROR;
    ConnectionRecord *record = usableConnection(interp, objv[1]);
    if (record == nullptr) return TCL_ERROR;
    if (objc == 4 && !socketWatchable(interp, record)) {
        Tcl_SetErrorCode(interp, "KOVRA", "CONNECTION", "unwatchable", nullptr);
        return TCL_ERROR;
    }

    ListenerRecord *listener = listenerFor(record, interp);
    Tcl_ResetResult(interp);
    if (objc == 4) {
        // Asked before this interpreter's table changes.
        const bool already = serverListening(record, name.data());
        // Every call gets the channel name as the notification carries it: one object for
        // the registration.
        ObjRef channel(text::newText(name.data()));
        Tcl_Obj *bound[1] = {channel.get()};
        setHook(&listener->channelScripts, name.data(), Hook::prefix(objv[3], 1, bound));
        startNotifier(record);
        if (already) return TCL_OK;
        if (sendListen(interp, record, "LISTEN", name) != TCL_OK) {
            // Only a registration this call made gets here. The listener record may have
            // gone with a connection lost meanwhile.
            if (record->conn != nullptr && record->listeners != nullptr) {
                setHook(&listenerFor(record, interp)->channelScripts, name.data(), nullptr);
            }
            return TCL_ERROR;
        }
        return TCL_OK;
    }

    if (findHook(&listener->channelScripts, name.data()) == nullptr) return TCL_OK;
    setHook(&listener->channelScripts, name.data(), nullptr);
    if (serverListening(record, name.data())) return TCL_OK;
    return sendListen(interp, record, "UNLISTEN", name);
}

// kovra::notify conn channel ?payload?
int NotifyCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "conn channel ?payload?");
        return TCL_ERROR;
    }
    ConnectionRecord *record = usableConnection(interp, objv[1]);
    if (record == nullptr) return TCL_ERROR;
    text::Params params;
    Tcl_Obj *empty = Tcl_NewObj();
    ObjRef hold(empty);
    Tcl_Obj *values[2] = {objv[2], objc == 4 ? objv[3] : empty};
    if (!params.collect(interp, 2, values)) return TCL_ERROR;
    ResultPtr result(PQexecParams(record->conn, "SELECT pg_catalog.pg_notify($1, $2)", 2, nullptr,
                                  params.values(), params.lengths(), nullptr, 0));
    transferNotifies(record);
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        return text::raiseError(interp, result.get(), record->conn);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

}  // namespace kovra
