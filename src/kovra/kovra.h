// The commands of the ::kovra namespace, and what their source files share.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include <string>

#include "connection/connection.h"

#define KOVRA_CMD(name) int name(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept

namespace kovra {

// A row of a command's option table, read by OptionScan (options.h): the option's name and
// how many words it takes after its name.
struct OptionRow {
    const char *name;
    int words;
};

// query.cpp
KOVRA_CMD(QueryCmd);
// transaction.cpp (its script runs through non-recursive evaluation)
KOVRA_CMD(TransactionCmd);
// connect.cpp
KOVRA_CMD(ConnectCmd);
KOVRA_CMD(CancelCmd);
// listen.cpp
KOVRA_CMD(ListenCmd);
KOVRA_CMD(NotifyCmd);
// copy.cpp
KOVRA_CMD(CopyCmd);
// foreach.cpp (its body runs through non-recursive evaluation)
KOVRA_CMD(ForeachCmd);
// stream.cpp (a handle command that hands out the rows of a query one at a time)
KOVRA_CMD(StreamCmd);
// batch.cpp
KOVRA_CMD(BatchCmd);
// status.cpp, quote.cpp, configure.cpp
KOVRA_CMD(StatusCmd);
KOVRA_CMD(QuoteCmd);
KOVRA_CMD(ConfigureCmd);
// Gives a connection that has just been established the defaults of interp (kovra::configure
// without a connection). registerConnection does so for a connection established when it
// is registered; kovra::connect -async calls it when its connect has succeeded.
void applyConnectionDefaults(Tcl_Interp *interp, ConnectionRecord *record) noexcept;

// The connection a handle names, ready for a statement: open, not lost, not in a COPY, not
// running an asynchronous statement.
// Otherwise null, with the error raised: TCL LOOKUP CHANNEL for a word that is no
// connection handle, KOVRA CONNECTION lost or busy for a connection that cannot run one
// (lost, in a COPY, or held by a command that runs scripts while its statement runs).
ConnectionRecord *usableConnection(Tcl_Interp *interp, Tcl_Obj *handle) noexcept;

// The same checks again for a connection found before a script ran (a variable trace may
// have closed it, started a COPY or sent a query): false, with the error raised, when it
// can no longer run a statement (KOVRA CONNECTION closed, lost or busy). The caller keeps
// the record preserved across the script.
bool stillUsable(Tcl_Interp *interp, ConnectionRecord *record) noexcept;

// The connection a handle names, whatever its state (for status and settings), except one
// still being established unless connecting is true: that raises KOVRA CONNECTION connecting.
ConnectionRecord *anyConnection(Tcl_Interp *interp, Tcl_Obj *handle, bool connecting = false) noexcept;

// The full name of the coroutine the interpreter runs in, empty outside one.
std::string currentCoroutine(Tcl_Interp *interp) noexcept;
// The same coroutine by its command, which stays the same through renames; null outside one.
Tcl_Command currentCoroutineCommand(Tcl_Interp *interp) noexcept;

}  // namespace kovra

#undef KOVRA_CMD
