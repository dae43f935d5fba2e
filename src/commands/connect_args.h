// The arguments of the older form of pg_connect: a database name and switches naming the
// host, port, tty and options. Reading them only converts text; nothing connects.
#pragma once

#include <tcl.h>

#include "text/text.h"

// What pg_connect dbName ?-host hostName? ?-port portNumber? ?-tty pgtty? ?-options pgoptions?
// was given. Values point into the holders (or into the argument objects), null for a switch
// not given; a repeated switch keeps its last value.
struct ConnectArguments {
    text::Utf8 values[4];  // by switch
    text::Utf8 dbName;
    const char *host = nullptr;
    const char *port = nullptr;
    const char *tty = nullptr;
    const char *options = nullptr;
};

// Reads objv[1] (the database name) and the switch and value pairs after it. False, with the
// message in the interpreter, for a switch that is not one of the four (Tcl's "bad switch"),
// a value or database name holding a NUL character, or a switch without its value (the
// usage). The argument objects must outlive args.
bool readConnectArguments(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                          ConnectArguments &args) noexcept;
