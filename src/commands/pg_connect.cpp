// pg_connect, pg_disconnect and pg_conndefaults: opening and closing connections and
// listing libpq's connection options.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstring>

#include "commands/commands.h"
#include "commands/connect_args.h"
#include "connection/connection.h"
#include "notify/notify.h"
#include "text/text.h"

namespace {

const char kDatabaseMissing[] = "pg_connect: database name missing\n";
const char kConnectUsage1[] = "pg_connect databaseName [-host hostName] [-port portNumber] [-tty pgtty]\n";
const char kConnectUsage2[] = "pg_connect -conninfo conninfoString";
const char kConnectionFailed[] = "Connection to database failed\n";
// The leading space separates this text from the handle name that PgDisconnectCmd puts before it.
const char kNotAValidConnection[] = " is not a valid connection";

}  // namespace

// pg_connect dbName ?-host hostName? ?-port portNumber? ?-tty pgtty? ?-options pgoptions?
// pg_connect -conninfo conninfoString
int PgConnectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc == 1) {
        // The three pieces form one three-line message: the first two end in their own newline,
        // the last has none.
        Tcl_AppendResult(interp, kDatabaseMissing, nullptr);
        Tcl_AppendResult(interp, kConnectUsage1, nullptr);
        Tcl_AppendResult(interp, kConnectUsage2, nullptr);
        return TCL_ERROR;
    }

    // Holds the connection on every path below, so each early return frees it until release()
    // hands it over.
    ConnPtr conn;
    const char *first = Tcl_GetString(objv[1]);
    if (std::strcmp(first, "-conninfo") == 0) {
        if (objc != 3) {
            // The count of 2 keeps both leading words, so the usage text reads "pg_connect
            // -conninfo conninfoString".
            Tcl_WrongNumArgs(interp, 2, objv, "conninfoString");
            return TCL_ERROR;
        }
        text::Utf8 conninfo;
        if (!text::toUtf8(interp, objv[2], conninfo, "connection string")) return TCL_ERROR;
        conn.reset(PQconnectdb(conninfo.data()));
    } else {
        ConnectArguments args;
        if (!readConnectArguments(interp, objc, objv, args)) return TCL_ERROR;
        // The two null arguments are the user name and password, which libpq then takes from its
        // own defaults, such as the environment.
        conn.reset(PQsetdbLogin(args.host, args.port, args.options, args.tty, args.dbName.data(),
                                nullptr, nullptr));
    }

    // PQstatus reports a null connection, which libpq returns when out of memory, as
    // CONNECTION_BAD, so that case takes the failure path below too.
    if (PQstatus(conn.get()) == CONNECTION_OK) {
        // Ownership moves only after registration succeeds; on failure conn still holds the
        // connection and frees it on return.
        if (registerConnection(interp, conn.get(), connectionEvents()) != TCL_OK) return TCL_ERROR;
        static_cast<void>(conn.release());  // the channel owns it now
        return TCL_OK;
    }
    Tcl_Obj *message = Tcl_NewStringObj(kConnectionFailed, -1);
    // libpq's message belongs to the connection, so it is read here, before conn goes out of
    // scope.
    text::appendText(message, PQerrorMessage(conn.get()));
    Tcl_SetObjResult(interp, message);
    return TCL_ERROR;
}

// pg_disconnect connection
int PgDisconnectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "connection");
        return TCL_ERROR;
    }
    const char *name = Tcl_GetString(objv[1]);
    Tcl_Channel channel = Tcl_GetChannel(interp, name, nullptr);
    if (channel == nullptr) {
        // Tcl_GetChannel has left its own error text, which is cleared so that only this command's
        // message remains.
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, name, kNotAValidConnection, nullptr);
        return TCL_ERROR;
    }
    // A connection still being established may be closed too.
    if (findConnection(interp, name) == nullptr && lookupConnection(interp, name) == nullptr) {
        // The name is a channel but not a connection, stdout for example; lookupConnection has
        // already set the message.
        return TCL_ERROR;
    }
    // This drops the interpreter's reference; Tcl closes the channel, and with it the connection
    // it owns, once no reference is left.
    return Tcl_UnregisterChannel(interp, channel);
}

// pg_conndefaults
int PgConndefaultsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        return TCL_ERROR;
    }
    ConninfoPtr options{PQconndefaults()};
    // PQconndefaults returns null when memory runs out; the script then gets an empty result, not
    // an error.
    if (!options) return TCL_OK;

    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (const PQconninfoOption *o = options.get(); o->keyword != nullptr; ++o) {
        // A secret (dispchar "*", the password) is never shown, wherever its default came from.
        bool secret = o->dispchar != nullptr && std::strchr(o->dispchar, '*') != nullptr;
        // An unset value and a hidden one both become an empty string, so a script cannot tell
        // them apart.
        const char *value = (o->val == nullptr || secret) ? "" : o->val;
        Tcl_Obj *elements[5] = {
            text::newText(o->keyword),
            text::newText(o->label),
            text::newText(o->dispchar),
            Tcl_NewIntObj(o->dispsize),
            text::newText(value),
        };
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(5, elements));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}
