// pg_listen and pg_on_connection_loss: the scripts that an interpreter registers on a
// connection for notifications and for the loss of the connection.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstring>

#include "commands/commands.h"
#include "commands/outcome.h"
#include "commands/relname.h"
#include "connection/connection.h"
#include "notify/notify.h"
#include "text/text.h"

namespace {

const char kNotListening[] = "not listening on ";
const char kNoNameMemory[] = "not enough memory for the relation name";

// The key of a relation name (see normaliseRelationName), in memory of its own.
bool normaliseName(const char *name, std::size_t length, TclArray<char> &key) noexcept {
    if (!key.allocate(length + 1)) return false;
    normaliseRelationName(name, length, key.get());
    return true;
}

// Sends "LISTEN" or "UNLISTEN" naming the key as one delimited identifier, so that no name
// can change the command. False, with a message, when the command text cannot be had.
bool sendListenCommand(Tcl_Interp *interp, PGconn *conn, const char *verb, const char *key,
                       ResultPtr &result) noexcept {
    std::size_t keyLength = std::strlen(key);
    std::size_t verbLength = std::strlen(verb);
    TclArray<char> sql;
    if (keyLength > (static_cast<std::size_t>(-1) - verbLength - 4) / 2 ||
        !sql.allocate(verbLength + 2 * keyLength + 4)) {
        Tcl_SetResult(interp, const_cast<char *>(kNoNameMemory), TCL_STATIC);
        return false;
    }
    char *out = sql.get();
    std::memcpy(out, verb, verbLength);
    out += verbLength;
    *out++ = ' ';
    *out++ = '"';
    for (const char *p = key; *p != '\0'; ++p) {
        if (*p == '"') *out++ = '"';
        *out++ = *p;
    }
    *out++ = '"';
    *out = '\0';
    result.reset(PQexec(conn, sql.get()));
    return true;
}

int listenWithScript(Tcl_Interp *interp, PGconn *conn, ConnectionRecord *record,
                     ListenerRecord *listener, const char *key, Tcl_Obj *script) noexcept {
    // Asked before this interpreter's table changes: any live registration of the name
    // means the server already listens on it.
    bool already = serverListening(record, key);
    setHook(&listener->notifyScripts, key, Hook::script(script));
    startNotifier(record);
    if (already) return TCL_OK;

    // Only a registration this call created can get here, so a failure removes it.
    ResultPtr result;
    bool sent = sendListenCommand(interp, conn, "LISTEN", key, result);
    if (sent) transferNotifies(record);
    if (!sent || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        setHook(&listener->notifyScripts, key, nullptr);
        if (sent) setConnectionError(interp, conn);
        return TCL_ERROR;
    }
    return TCL_OK;
}

int unlisten(Tcl_Interp *interp, PGconn *conn, ConnectionRecord *record,
             ListenerRecord *listener, const char *key, const char *name) noexcept {
    if (findHook(&listener->notifyScripts, key) == nullptr) {
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, kNotListening, name, nullptr);
        return TCL_ERROR;
    }
    setHook(&listener->notifyScripts, key, nullptr);
    if (serverListening(record, key)) return TCL_OK;

    // The registration is gone whether or not the server takes the UNLISTEN.
    ResultPtr result;
    if (!sendListenCommand(interp, conn, "UNLISTEN", key, result)) return TCL_ERROR;
    transferNotifies(record);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        setConnectionError(interp, conn);
        return TCL_ERROR;
    }
    return TCL_OK;
}

}  // namespace

// pg_listen connection relname ?callback?
int PgListenCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "connection relname ?callback?");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    PGconn *conn = lookupConnection(interp, Tcl_GetString(objv[1]), &record);
    if (conn == nullptr) return TCL_ERROR;
    // LISTEN and UNLISTEN would end a COPY in progress, throwing away what it carried.
    if (refuseWhileBusy(interp, record)) return TCL_ERROR;

    // A script that could never run is refused before anything changes.
    if (objc == 4 && !socketWatchable(interp, record)) return TCL_ERROR;

    // The key is kept in UTF-8, the form the server names notifications in.
    const char *name = Tcl_GetString(objv[2]);
    text::Utf8 utf8;
    if (!text::toUtf8(interp, objv[2], utf8, "relation name")) return TCL_ERROR;
    TclArray<char> key;
    if (!normaliseName(utf8.data(), static_cast<std::size_t>(utf8.length()), key)) {
        Tcl_SetResult(interp, const_cast<char *>(kNoNameMemory), TCL_STATIC);
        return TCL_ERROR;
    }

    ListenerRecord *listener = listenerFor(record, interp);
    Tcl_ResetResult(interp);
    if (objc == 4) return listenWithScript(interp, conn, record, listener, key.get(), objv[3]);
    return unlisten(interp, conn, record, listener, key.get(), name);
}

// pg_on_connection_loss connection ?callback?
int PgOnConnectionLossCmd(ClientData, Tcl_Interp *interp, int objc,
                          Tcl_Obj *const objv[]) noexcept {
    if (objc < 2 || objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "connection ?callback?");
        return TCL_ERROR;
    }
    ConnectionRecord *record = nullptr;
    if (lookupConnection(interp, Tcl_GetString(objv[1]), &record) == nullptr) return TCL_ERROR;

    if (objc == 3 && !socketWatchable(interp, record)) return TCL_ERROR;

    ListenerRecord *listener = listenerFor(record, interp);
    setHook(listener->connLossScript, objc == 3 ? Hook::script(objv[2]) : nullptr);
    if (objc == 3) startNotifier(record);
    Tcl_ResetResult(interp);
    return TCL_OK;
}
