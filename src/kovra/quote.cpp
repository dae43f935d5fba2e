// kovra::quote: a literal or an identifier quoted through the connection's own settings.
#include <tcl.h>
#include <libpq-fe.h>

#include <cstddef>

#include "base/guards.h"
#include "kovra/kovra.h"
#include "text/text.h"

namespace kovra {

namespace {

// Handed to Tcl as TCL_STATIC, which keeps the pointer instead of copying, so both messages need
// static storage.
const char kQuoteNul[] = "text to quote contains a NUL character";
const char kNoMemory[] = "not enough memory to quote the text";

}  // namespace

// kovra::quote literal|identifier conn text
int QuoteCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    // The order matters: index 0 selects PQescapeLiteral below and index 1 PQescapeIdentifier.
    // Tcl_GetIndexFromObj needs the closing nullptr to find the end.
    static const char *const kinds[] = {"literal", "identifier", nullptr};
    if (objc != 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "literal|identifier conn text");
        return TCL_ERROR;
    }
    int kind;
    // Flags of 0 let Tcl accept unique abbreviations, so "lit" gives kind 0.
    if (Tcl_GetIndexFromObj(interp, objv[1], kinds, "kind", 0, &kind) != TCL_OK) return TCL_ERROR;
    ConnectionRecord *record = anyConnection(interp, objv[2]);
    if (record == nullptr) return TCL_ERROR;

    text::Utf8 source;
    switch (source.set(objv[3])) {
    case text::Utf8::Status::ok:
        break;
    case text::Utf8::Status::nul:
        Tcl_SetResult(interp, const_cast<char *>(kQuoteNul), TCL_STATIC);
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "NUL", nullptr);
        return TCL_ERROR;
    case text::Utf8::Status::noMemory:
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    // libpq escapes for the connection's encoding and standard_conforming_strings.
    const std::size_t length = static_cast<std::size_t>(source.length());
    // Both calls add the surrounding quotes themselves: O'Hara becomes 'O''Hara' as a literal, and
    // a"b becomes "a""b" as an identifier.
    PqBuffer quoted(kind == 0 ? PQescapeLiteral(record->conn, source.data(), length)
                              : PQescapeIdentifier(record->conn, source.data(), length));
    // libpq returns null when it cannot quote, for example on an invalid multibyte sequence, and
    // leaves the reason on the connection.
    if (!quoted) {
        text::setTextResult(interp, PQerrorMessage(record->conn));
        // libpq's messages end with a newline.
        TclSize n;
        const char *m = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &n);
        // m points into the current result, so Tcl_NewStringObj must copy the bytes before
        // Tcl_SetObjResult lets that object go. The n > 0 test keeps an empty message from reading
        // m[-1].
        if (n > 0 && m[n - 1] == '\n') Tcl_SetObjResult(interp, Tcl_NewStringObj(m, n - 1));
        Tcl_SetErrorCode(interp, "TCL", "VALUE", "ENCODING", nullptr);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, text::newText(quoted.get()));
    return TCL_OK;
}

}  // namespace kovra
