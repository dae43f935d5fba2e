// pg_quote: turns a string into an SQL string literal, escaped by libpq and put between
// single quotes.
#include <tcl.h>
#include <libpq-fe.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "commands/commands.h"
#include "registry/support.h"

namespace {

const char kNoMemory[] = "not enough memory to quote the string";
const char kTooLong[] = "string too long to quote";

// The largest buffer Tcl_AttemptAlloc can be asked for, and the longest string a Tcl value
// can hold.
#if defined(TCL_SIZE_MAX)
constexpr std::uint64_t kMaxAlloc = static_cast<std::uint64_t>(SIZE_MAX);
constexpr std::uint64_t kMaxValue = static_cast<std::uint64_t>(TCL_SIZE_MAX);
#else
constexpr std::uint64_t kMaxAlloc = static_cast<std::uint64_t>(UINT_MAX);
constexpr std::uint64_t kMaxValue = static_cast<std::uint64_t>(INT_MAX);
#endif

}  // namespace

// pg_quote string
int PgQuoteCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "string");
        return TCL_ERROR;
    }
    TclSize length = 0;
    const char *text = Tcl_GetStringFromObj(objv[1], &length);

    // Room for every byte doubled, the two quotes and the closing zero byte, counted in 64
    // bits so that no length of string can wrap the sum.
    std::uint64_t size = 2 * static_cast<std::uint64_t>(length) + 3;
    if (size > kMaxAlloc) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    char *buffer = static_cast<char *>(Tcl_AttemptAlloc(static_cast<std::size_t>(size)));
    if (buffer == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    buffer[0] = '\'';
    std::size_t n = PQescapeString(buffer + 1, text, static_cast<std::size_t>(length));
    if (static_cast<std::uint64_t>(n) + 2 > kMaxValue) {
        Tcl_Free(buffer);
        Tcl_SetResult(interp, const_cast<char *>(kTooLong), TCL_STATIC);
        return TCL_ERROR;
    }
    buffer[n + 1] = '\'';
    buffer[n + 2] = '\0';
    if (static_cast<std::uint64_t>(n) + 3 < size) {
        // Give back what the escaping did not use; keep the larger buffer if that fails.
        char *fitted = static_cast<char *>(Tcl_AttemptRealloc(buffer, static_cast<std::size_t>(n + 3)));
        if (fitted != nullptr) buffer = fitted;
    }

    // The buffer becomes the string of the result object as it is: no copy of a text that
    // may be as large as the memory allows.
    Tcl_Obj *quoted = Tcl_NewObj();
    Tcl_InvalidateStringRep(quoted);
    quoted->bytes = buffer;
    quoted->length = static_cast<decltype(quoted->length)>(n + 2);
    Tcl_SetObjResult(interp, quoted);
    return TCL_OK;
}
