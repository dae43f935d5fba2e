// pg_quote: turns a string into an SQL string literal that means the same text whatever
// standard_conforming_strings says on the connection it is sent to.
//
// Text without a backslash becomes '...' with each single quote doubled, which reads the
// same under either setting. Text with a backslash becomes E'...' with each backslash and
// each single quote doubled: an escape string literal reads backslashes the same way under
// either setting too. No libpq escaping function is used, since those follow the setting that
// some connection of the process reported last, not the one the literal will meet.
#include <tcl.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/guards.h"
#include "commands/commands.h"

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

// Copies text into out, doubling each single quote, and each backslash too when
// doubleBackslashes; returns the number of bytes written.
std::size_t escapeInto(char *out, const char *text, std::size_t length,
                       bool doubleBackslashes) noexcept {
    char *p = out;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '\'' || (c == '\\' && doubleBackslashes)) *p++ = c;
        *p++ = c;
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace

// pg_quote string
int PgQuoteCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "string");
        return TCL_ERROR;
    }
    TclSize length = 0;
    const char *text = Tcl_GetStringFromObj(objv[1], &length);

    const bool escaped =
        std::memchr(text, '\\', static_cast<std::size_t>(length)) != nullptr;
    const std::size_t prefix = escaped ? 2 : 1;  // E' or '

    // Room for every byte doubled, the prefix, the closing quote and the zero byte, counted
    // in 64 bits so that no length of string can wrap the sum.
    std::uint64_t size = 2 * static_cast<std::uint64_t>(length) + prefix + 2;
    if (size > kMaxAlloc) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    char *buffer = static_cast<char *>(Tcl_AttemptAlloc(static_cast<std::size_t>(size)));
    if (buffer == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kNoMemory), TCL_STATIC);
        return TCL_ERROR;
    }
    if (escaped) buffer[0] = 'E';
    buffer[prefix - 1] = '\'';
    std::size_t n = prefix + escapeInto(buffer + prefix, text,
                                        static_cast<std::size_t>(length), escaped);
    if (static_cast<std::uint64_t>(n) + 1 > kMaxValue) {
        Tcl_Free(buffer);
        Tcl_SetResult(interp, const_cast<char *>(kTooLong), TCL_STATIC);
        return TCL_ERROR;
    }
    buffer[n] = '\'';
    buffer[n + 1] = '\0';
    if (static_cast<std::uint64_t>(n) + 2 < size) {
        // Give back what the escaping did not use; keep the larger buffer if that fails.
        char *fitted = static_cast<char *>(Tcl_AttemptRealloc(buffer, static_cast<std::size_t>(n + 2)));
        if (fitted != nullptr) buffer = fitted;
    }

    // The buffer becomes the string of the result object as it is: no copy of a text that
    // may be as large as the memory allows.
    Tcl_Obj *quoted = Tcl_NewObj();
    Tcl_InvalidateStringRep(quoted);
    quoted->bytes = buffer;
    quoted->length = static_cast<decltype(quoted->length)>(n + 1);
    Tcl_SetObjResult(interp, quoted);
    return TCL_OK;
}
