// libFuzzer target for the text boundary (src/text): arbitrary bytes taken as UTF-8 from the
// server and as a string in Tcl's internal form. Checked: conversion never fails except for a
// NUL character going out; what goes out is valid UTF-8 without NUL; text that came in goes
// out again as the same bytes when those bytes were valid UTF-8; and a converted value read
// back gives the same Tcl string. Run by make fuzz for a fixed number of inputs.
#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/text.h"

namespace {

Tcl_Interp *interp = nullptr;

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 when it is not one. Follows
// the standard (no overlong forms, nothing past U+10FFFF), and takes a surrogate code point
// only when surrogates is true.
std::size_t utf8Sequence(const unsigned char *p, std::size_t n, bool surrogates) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    if (c >= 0xF8) return 0;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || len > n) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    unsigned long cp = 0;
    switch (len) {
    case 2: cp = ((c & 0x1Ful) << 6) | (p[1] & 0x3F); if (cp < 0x80) return 0; break;
    case 3:
        cp = ((c & 0x0Ful) << 12) | ((p[1] & 0x3Ful) << 6) | (p[2] & 0x3F);
        if (cp < 0x800 || (!surrogates && cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        break;
    case 4:
        cp = ((c & 0x07ul) << 18) | ((p[1] & 0x3Ful) << 12) | ((p[2] & 0x3Ful) << 6) | (p[3] & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        break;
    }
    return len;
}

bool validUtf8(const char *s, std::size_t n, bool surrogates = false) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    for (std::size_t i = 0; i < n;) {
        std::size_t len = utf8Sequence(p + i, n - i, surrogates);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "text_fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    interp = Tcl_CreateInterp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    const bool hasNul = std::memchr(bytes, 0, size) != nullptr;

    // In: bytes from the server.
    Tcl_Obj *in = text::newText(bytes, static_cast<TclSize>(size));
    Tcl_IncrRefCount(in);
    {
        text::Utf8 out;
        text::Utf8::Status status = out.set(in);
        check(status == (hasNul ? text::Utf8::Status::nul : text::Utf8::Status::ok),
              "a value read in does not go out, or its NUL is not refused");
        if (status == text::Utf8::Status::ok) {
            check(validUtf8(out.data(), static_cast<std::size_t>(out.length())),
                  "outgoing text is not valid UTF-8");
            check(std::strlen(out.data()) == static_cast<std::size_t>(out.length()),
                  "outgoing text holds a NUL");
            if (validUtf8(bytes, size)) {
                check(static_cast<std::size_t>(out.length()) == size &&
                          std::memcmp(out.data(), bytes, size) == 0,
                      "valid UTF-8 does not go out as it came in");
            }
            // Read back, it is the same Tcl string.
            Tcl_Obj *again = text::newText(out.data(), out.length());
            Tcl_IncrRefCount(again);
            check(std::strcmp(Tcl_GetString(again), Tcl_GetString(in)) == 0,
                  "text read back differs");
            Tcl_DecrRefCount(again);
        }
    }
    // The same through the statement and parameter paths.
    {
        text::Utf8 sql;
        bool ok = text::sqlText(interp, in, sql);
        check(ok == !hasNul, "sqlText disagrees about NUL");
        text::Params params;
        Tcl_Obj *objv[2] = {in, in};
        ok = params.collect(interp, 2, objv);
        check(ok == !hasNul, "parameters disagree about NUL");
        Tcl_ResetResult(interp);
    }
    Tcl_DecrRefCount(in);

    // Out: the bytes made into a string by Tcl itself, as a script could hold it.
    {
        Tcl_Obj *raw = Tcl_NewStringObj(bytes, static_cast<TclSize>(size));
        Tcl_IncrRefCount(raw);
        Tcl_Obj *held = Tcl_NewUnicodeObj(Tcl_GetUnicode(raw), -1);
        Tcl_IncrRefCount(held);
        text::Utf8 out;
        text::Utf8::Status status = out.set(held);
        check(status != text::Utf8::Status::noMemory, "out of memory");
        check(status != text::Utf8::Status::noMemory, "out of memory");
        if (status == text::Utf8::Status::ok) {
            // A Tcl string may hold a surrogate with no partner, which has no UTF-8 form; it
            // goes out in the three-byte form of its code point, which the server refuses
            // with its own error. Paired surrogates must have become one four-byte sequence.
            check(validUtf8(out.data(), static_cast<std::size_t>(out.length()), true),
                  "outgoing text from a Tcl string is not valid UTF-8");
            check(std::strlen(out.data()) == static_cast<std::size_t>(out.length()),
                  "outgoing text from a Tcl string holds a NUL");
            // Without a lone surrogate, it reads back as the same string.
            if (validUtf8(out.data(), static_cast<std::size_t>(out.length()))) {
                Tcl_Obj *again = text::newText(out.data(), out.length());
                Tcl_IncrRefCount(again);
                check(std::strcmp(Tcl_GetString(again), Tcl_GetString(held)) == 0,
                      "a Tcl string sent and read back differs");
                Tcl_DecrRefCount(again);
            }
        }
        Tcl_DecrRefCount(held);
        Tcl_DecrRefCount(raw);
    }
    return 0;
}
