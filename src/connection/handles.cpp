// Reading result handles: the connection part and the slot number.
#include "connection/handles.h"

#include <tcl.h>

#include <climits>
#include <cstring>

#include "base/guards.h"

bool splitResultHandle(const char *handle, std::size_t *connectionLength) noexcept {
    // A handle that starts with a period still splits, with length 0.
    const char *dot = std::strchr(handle, '.');
    if (dot == nullptr) return false;
    *connectionLength = static_cast<std::size_t>(dot - handle);
    return true;
}

bool readSlotNumber(const char *text, int *slot) noexcept {
    int value = 0;
    int digits = 0;
    // Nine digits reach at most 999999999, which fits an int; a tenth stays unread and fails the
    // terminator test below.
    for (const char *p = text; *p >= '0' && *p <= '9' && digits < 9; ++p, ++digits) {
        value = value * 10 + (*p - '0');
    }
    if (digits > 0 && text[digits] == '\0' && (text[0] != '0' || digits == 1)) {
        *slot = value;
        return true;
    }
    ObjRef word(Tcl_NewStringObj(text, -1));
    Tcl_WideInt wide = 0;
    // With no interpreter Tcl leaves no message, so the caller words the error; 4294967297 still
    // returns true, with slot -1.
    if (Tcl_GetWideIntFromObj(nullptr, word.get(), &wide) != TCL_OK) return false;
    *slot = (wide < 0 || wide > INT_MAX) ? -1 : static_cast<int>(wide);
    return true;
}
