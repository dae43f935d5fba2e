// The text boundary: Tcl's internal string form to standard UTF-8 and back.
#include "text/text.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace text {

namespace {

// Whether Tcl's internal form holds characters beyond U+FFFF as one four-byte sequence (Tcl 9,
// or an 8.6 built with a 32-bit Tcl_UniChar) rather than as a surrogate pair.
#if TCL_MAJOR_VERSION >= 9 || TCL_UTF_MAX > 4
constexpr bool kFourByteChars = true;
#else
constexpr bool kFourByteChars = false;
#endif

const char kFileNul[] = "file name contains a NUL character";
const char kNoParamMemory[] = "not enough memory for the query parameters";

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;

// The length of the leading run of ASCII bytes other than NUL, eight bytes at a time.
TclSize plainPrefix(const unsigned char *s, TclSize n) noexcept {
    TclSize i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (((w | ((w - kLowBits) & ~w)) & kHighBits) != 0) break;
    }
    while (i < n && s[i] != 0 && s[i] < 0x80) ++i;
    return i;
}

bool continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// True when s[0..5] is a surrogate pair in Tcl's form: ED A0-AF xx ED B0-BF xx.
bool surrogatePair(const unsigned char *s, TclSize left) noexcept {
    return left >= 6 && s[0] == 0xED && s[1] >= 0xA0 && s[1] <= 0xAF && continuation(s[2]) &&
           s[3] == 0xED && s[4] >= 0xB0 && s[4] <= 0xBF && continuation(s[5]);
}

// Scans Tcl's internal form for outgoing use. Returns the standard UTF-8 length, or -1 when
// the text holds a NUL character; change tells whether the bytes differ from the input.
TclSize scanOutgoing(const unsigned char *s, TclSize n, bool &change) noexcept {
    change = false;
    TclSize out = n;
    TclSize i = plainPrefix(s, n);
    while (i < n) {
        unsigned char c = s[i];
        if (c == 0) return -1;
        if (c == 0xC0 && i + 1 < n && s[i + 1] == 0x80) return -1;
        if (c == 0xED && surrogatePair(s + i, n - i)) {
            change = true;
            out -= 2;
            i += 6;
            continue;
        }
        ++i;
    }
    return out;
}

// Writes the standard UTF-8 form of s (scanned by scanOutgoing, so without NUL) to out.
void convertOutgoing(const unsigned char *s, TclSize n, char *out) noexcept {
    TclSize i = 0;
    while (i < n) {
        if (s[i] == 0xED && surrogatePair(s + i, n - i)) {
            std::uint32_t hi = ((s[i + 1] & 0x0FU) << 6) | (s[i + 2] & 0x3FU);  // low 10 bits
            std::uint32_t lo = ((s[i + 4] & 0x0FU) << 6) | (s[i + 5] & 0x3FU);
            std::uint32_t cp = 0x10000U + (hi << 10) + lo;
            *out++ = static_cast<char>(0xF0U | (cp >> 18));
            *out++ = static_cast<char>(0x80U | ((cp >> 12) & 0x3FU));
            *out++ = static_cast<char>(0x80U | ((cp >> 6) & 0x3FU));
            *out++ = static_cast<char>(0x80U | (cp & 0x3FU));
            i += 6;
        } else {
            *out++ = static_cast<char>(s[i++]);
        }
    }
    *out = '\0';
}

// The length of the valid UTF-8 sequence at s (2, 3 or 4), or 0 when s[0] does not start one.
// Surrogates and overlong forms are not valid.
int sequenceLength(const unsigned char *s, TclSize left) noexcept {
    unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && continuation(s[1])) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !continuation(s[1]) || !continuation(s[2])) return 0;
        if (c == 0xE0 && s[1] < 0xA0) return 0;
        if (c == 0xED && s[1] > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !continuation(s[1]) || !continuation(s[2]) || !continuation(s[3])) return 0;
        if (c == 0xF0 && s[1] < 0x90) return 0;
        if (c == 0xF4 && s[1] > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// Scans incoming UTF-8. Returns the length of its Tcl internal form; change tells whether the
// bytes differ from the input.
TclSize scanIncoming(const unsigned char *s, TclSize n, bool &change) noexcept {
    change = false;
    TclSize i = plainPrefix(s, n);
    TclSize out = i;
    while (i < n) {
        unsigned char c = s[i];
        if (c == 0) {  // C0 80
            change = true;
            out += 2;
            ++i;
        } else if (c < 0x80) {
            ++out;
            ++i;
        } else {
            int k = sequenceLength(s + i, n - i);
            if (k == 0) {  // a stray byte: its Latin-1 character
                change = true;
                out += 2;
                ++i;
            } else if (k == 4 && !kFourByteChars) {  // a surrogate pair
                change = true;
                out += 6;
                i += 4;
            } else {
                out += k;
                i += k;
            }
        }
    }
    return out;
}

void putThreeBytes(char *&out, std::uint32_t u) noexcept {
    *out++ = static_cast<char>(0xE0U | (u >> 12));
    *out++ = static_cast<char>(0x80U | ((u >> 6) & 0x3FU));
    *out++ = static_cast<char>(0x80U | (u & 0x3FU));
}

// Writes the Tcl internal form of incoming UTF-8 s to out.
void convertIncoming(const unsigned char *s, TclSize n, char *out) noexcept {
    TclSize i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c == 0) {
            *out++ = static_cast<char>(0xC0);
            *out++ = static_cast<char>(0x80);
            ++i;
        } else if (c < 0x80) {
            *out++ = static_cast<char>(c);
            ++i;
        } else {
            int k = sequenceLength(s + i, n - i);
            if (k == 0) {
                *out++ = static_cast<char>(0xC0U | (c >> 6));
                *out++ = static_cast<char>(0x80U | (c & 0x3FU));
                ++i;
            } else if (k == 4 && !kFourByteChars) {
                std::uint32_t cp = ((c & 0x07U) << 18) | ((s[i + 1] & 0x3FU) << 12) |
                                   ((s[i + 2] & 0x3FU) << 6) | (s[i + 3] & 0x3FU);
                cp -= 0x10000U;
                putThreeBytes(out, 0xD800U + (cp >> 10));
                putThreeBytes(out, 0xDC00U + (cp & 0x3FFU));
                i += 4;
            } else {
                std::memcpy(out, s + i, static_cast<std::size_t>(k));
                out += k;
                i += k;
            }
        }
    }
}

#if TCL_MAJOR_VERSION < 9
// True when every character of Tcl's internal form s is at most U+00FF.
bool onlyBytes(const unsigned char *s, TclSize n) noexcept {
    TclSize i = plainPrefix(s, n);
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
        } else if ((c == 0xC0 || c == 0xC2 || c == 0xC3) && i + 1 < n && continuation(s[i + 1])) {
            i += 2;  // C0 80 is Tcl's NUL
        } else {
            return false;
        }
    }
    return true;
}
#endif

// The bytes of a binary parameter, or null when the value holds a character beyond U+00FF.
const unsigned char *parameterBytes(Tcl_Obj *obj, TclSize *length) noexcept {
#if TCL_MAJOR_VERSION >= 9
    return Tcl_GetBytesFromObj(nullptr, obj, length);
#else
    // A value of another type without a string (a list, a dict) would be turned into bytes
    // from its string, each character cut to its low 8 bits: its string is looked at first.
    if (obj->bytes == nullptr &&
        (obj->typePtr == nullptr || std::strcmp(obj->typePtr->name, "bytearray") != 0)) {
        Tcl_GetString(obj);
    }
    if (obj->bytes != nullptr &&
        !onlyBytes(reinterpret_cast<const unsigned char *>(obj->bytes), obj->length)) {
        return nullptr;
    }
    return Tcl_GetByteArrayFromObj(obj, length);
#endif
}

void setMessage(Tcl_Interp *interp, const char *format, int number) noexcept {
    if (interp == nullptr) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, format, number);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(buf, -1));
}

}  // namespace

const unsigned char *valueBytes(Tcl_Obj *obj, TclSize *length) noexcept { return parameterBytes(obj, length); }

// ---- Utf8 ------------------------------------------------------------------------------------

Utf8::~Utf8() { Tcl_Free(buffer_); }

Utf8::Status Utf8::set(Tcl_Obj *obj) noexcept {
    if (obj == nullptr) return set("", 0);
    TclSize length;
    const char *s = Tcl_GetStringFromObj(obj, &length);
    return set(s, length);
}

Utf8::Status Utf8::set(const char *tclString, TclSize length) noexcept {
    Tcl_Free(buffer_);
    buffer_ = nullptr;
    data_ = "";
    length_ = 0;
    if (length < 0) length = static_cast<TclSize>(std::strlen(tclString));
    const auto *s = reinterpret_cast<const unsigned char *>(tclString);
    bool change;
    TclSize out = scanOutgoing(s, length, change);
    if (out < 0) return Status::nul;
    if (!change) {
        data_ = tclString;
        length_ = length;
        return Status::ok;
    }
    buffer_ = static_cast<char *>(Tcl_AttemptAlloc(static_cast<std::size_t>(out) + 1));
    if (buffer_ == nullptr) return Status::noMemory;
    convertOutgoing(s, length, buffer_);
    data_ = buffer_;
    length_ = out;
    return Status::ok;
}

namespace {

// The bytes that appendEscaped looks at beside the escaped ones: NUL, and the first bytes of
// Tcl's C0 80 (a NUL character) and of a surrogate pair.
struct OutgoingMarks {
    unsigned char mark[256] = {};
    constexpr OutgoingMarks() {
        mark[0x00] = 1;
        mark[0xC0] = 1;
        mark[0xED] = 1;
    }
};
constexpr OutgoingMarks kOutgoingMarks;

}  // namespace

bool appendEscaped(const char *tclString, TclSize length, const char escapes[256], std::string &out) {
    const auto *s = reinterpret_cast<const unsigned char *>(tclString);
    TclSize run = 0;  // the start of the bytes not yet appended
    for (TclSize i = 0; i < length; ++i) {
        // Eight printable ASCII bytes without a backslash at a time need no look in a table
        // (control bytes are what formats escape, the backslash is their escape).
        while (i + 8 <= length) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            const std::uint64_t slash = w ^ (kLowBits * '\\');  // a zero byte where w has one
            const std::uint64_t control = (w - kLowBits * 0x20) & ~w;
            if (((control | ((slash - kLowBits) & ~slash) | w) & kHighBits) != 0) break;
            i += 8;
        }
        if (i >= length) break;
        const unsigned char c = s[i];
        if ((escapes[c] | kOutgoingMarks.mark[c]) == 0) continue;
        if (escapes[c] != 0) {
            out.append(tclString + run, static_cast<std::size_t>(i - run));
            out.push_back('\\');
            out.push_back(escapes[c]);
            run = i + 1;
            continue;
        }
        if (c == 0 || (c == 0xC0 && i + 1 < length && s[i + 1] == 0x80)) return false;
        if (c == 0xED && surrogatePair(s + i, length - i)) {
            out.append(tclString + run, static_cast<std::size_t>(i - run));
            char four[4];
            convertOutgoing(s + i, 6, four);
            out.append(four, 4);
            i += 5;
            run = i + 1;
        }
    }
    out.append(tclString + run, static_cast<std::size_t>(length - run));
    return true;
}

bool toUtf8(Tcl_Interp *interp, Tcl_Obj *obj, Utf8 &out, const char *what) noexcept {
    switch (out.set(obj)) {
    case Utf8::Status::ok:
        return true;
    case Utf8::Status::nul:
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, what, " contains a NUL character", nullptr);
        return false;
    case Utf8::Status::noMemory:
        break;
    }
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "not enough memory for the ", what, nullptr);
    return false;
}

bool sqlText(Tcl_Interp *interp, Tcl_Obj *sql, Utf8 &out) noexcept {
    return toUtf8(interp, sql, out, "query text");
}

bool nativeFileName(Tcl_Interp *interp, Tcl_Obj *name, Tcl_DString *out) noexcept {
    TclSize length;
    const char *s = Tcl_GetStringFromObj(name, &length);
    bool change;
    if (scanOutgoing(reinterpret_cast<const unsigned char *>(s), length, change) < 0) {
        Tcl_SetResult(interp, const_cast<char *>(kFileNul), TCL_STATIC);
        return false;
    }
    Tcl_DStringFree(out);
    Tcl_UtfToExternalDString(nullptr, s, length, out);
    return true;
}

// ---- Params ----------------------------------------------------------------------------------

Params::~Params() { release(); }

void Params::release() noexcept {
    // The one block holding all three arrays, unless they are in the object.
    if (reinterpret_cast<char *>(values_) != inline_) Tcl_Free(reinterpret_cast<char *>(values_));
    Tcl_Free(buffer_);
    values_ = nullptr;
    lengths_ = nullptr;
    formats_ = nullptr;
    buffer_ = nullptr;
    count_ = 0;
    anyBinary_ = false;
}

namespace {

// Writes the decimal digits of v into out (room for 20 characters, a sign and a NUL);
// returns their count. The text Tcl itself would make for the integer.
int formatInteger(Tcl_WideInt v, char *out) noexcept {
    static const char pairs[] = "00010203040506070809101112131415161718192021222324"
                                "25262728293031323334353637383940414243444546474849"
                                "50515253545556575859606162636465666768697071727374"
                                "75767778798081828384858687888990919293949596979899";
    char digits[24];
    char *end = digits + sizeof digits;
    char *p = end;
    // Counted without the sign, where the most negative value fits too.
    std::uint64_t rest = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    while (rest >= 100) {
        const unsigned pair = static_cast<unsigned>(rest % 100) * 2;
        rest /= 100;
        *--p = pairs[pair + 1];
        *--p = pairs[pair];
    }
    if (rest >= 10) {
        *--p = pairs[rest * 2 + 1];
        *--p = pairs[rest * 2];
    } else {
        *--p = static_cast<char>('0' + rest);
    }
    int length = 0;
    if (v < 0) out[length++] = '-';
    std::memcpy(out + length, p, static_cast<std::size_t>(end - p));
    length += static_cast<int>(end - p);
    out[length] = '\0';  // libpq reads a text parameter up to its NUL
    return length;
}

// The integer value of obj when it is an integer that has no string form yet (a number a
// script computed): then the parameter is written from the integer, and the object is not
// given a string it would keep. Read from the integer representation, which Tcl 8.6 keeps
// as a long and Tcl 9 as a wide integer.
bool pureInteger(Tcl_Obj *obj, Tcl_WideInt &v) noexcept {
    // Known from an integer Tcl makes: Tcl 9 does not register its type by name.
    static const Tcl_ObjType *const intType = [] {
        Tcl_Obj *sample = Tcl_NewWideIntObj(0);
        const Tcl_ObjType *type = sample->typePtr;
        Tcl_DecrRefCount(sample);
        return type;
    }();
    if (obj->bytes != nullptr || intType == nullptr || obj->typePtr != intType) return false;
#if TCL_MAJOR_VERSION >= 9
    v = obj->internalRep.wideValue;
#else
    v = obj->internalRep.longValue;
#endif
    return true;
}

// True when obj's string is exactly the length bytes of text.
bool equalsText(Tcl_Obj *obj, const char *text, TclSize length) noexcept {
    TclSize n;
    const char *s = Tcl_GetStringFromObj(obj, &n);
    return n == length && std::memcmp(s, text, static_cast<std::size_t>(n)) == 0;
}

}  // namespace

bool Params::collect(Tcl_Interp *interp, int count, Tcl_Obj *const objv[], Tcl_Obj *nullToken,
                     const unsigned char *binary) noexcept {
    release();
    failed_ = -1;
    if (count <= 0) return true;
    std::size_t n = static_cast<std::size_t>(count);
    if (n > (SIZE_MAX / 2) / (sizeof(char *) + 2 * sizeof(int))) {
        Tcl_SetResult(interp, const_cast<char *>(kNoParamMemory), TCL_STATIC);
        return false;
    }
    // The few parameters of most statements fit in the object itself.
    const std::size_t size = n * (sizeof(char *) + 2 * sizeof(int));
    char *block = n <= kInline ? inline_ : static_cast<char *>(Tcl_AttemptAlloc(size));
    if (block == nullptr) {
        Tcl_SetResult(interp, const_cast<char *>(kNoParamMemory), TCL_STATIC);
        return false;
    }
    values_ = reinterpret_cast<const char **>(block);
    lengths_ = reinterpret_cast<int *>(block + n * sizeof(char *));
    formats_ = lengths_ + n;

    const char *token = nullptr;
    TclSize tokenLength = 0;
    if (nullToken != nullptr) token = Tcl_GetStringFromObj(nullToken, &tokenLength);

    // First pass: NULLs, binary values, text that can go as it is; the converted size of the
    // rest. A format of 2 marks text still to be converted.
    std::size_t converted = 0;
    for (int i = 0; i < count; ++i) {
        Tcl_Obj *obj = objv[i];
        if (obj == nullptr) {
            values_[i] = nullptr;
            lengths_[i] = 0;
            formats_[i] = 0;
            continue;
        }
        if (binary != nullptr && binary[i] != 0) {
            TclSize length;
            const unsigned char *bytes = obj == nullToken ? nullptr : parameterBytes(obj, &length);
            // The null token applies to binary parameters too. A byte array longer than the
            // token's text cannot equal it, so a large value never gets a string form here.
            if (token != nullptr &&
                (obj == nullToken ||
                 ((bytes == nullptr || length <= tokenLength) && equalsText(obj, token, tokenLength)))) {
                values_[i] = nullptr;
                lengths_[i] = 0;
                formats_[i] = 0;
                continue;
            }
            if (bytes == nullptr || length > INT_MAX) {
                failed_ = i;
                setMessage(interp, "parameter $%d is not a byte sequence", i + 1);
                release();
                return false;
            }
            values_[i] = reinterpret_cast<const char *>(bytes);
            lengths_[i] = static_cast<int>(length);
            formats_[i] = 1;
            anyBinary_ = true;
            continue;
        }
        TclSize length;
        const char *s;
        Tcl_WideInt integer;
        const bool digits = static_cast<std::size_t>(i) < kInline && pureInteger(obj, integer);
        if (digits) {
            length = formatInteger(integer, digits_[i]);
            s = digits_[i];
        } else {
            s = Tcl_GetStringFromObj(obj, &length);
        }
        if (token != nullptr &&
            (obj == nullToken ||
             (length == tokenLength && std::memcmp(s, token, static_cast<std::size_t>(length)) == 0))) {
            values_[i] = nullptr;
            lengths_[i] = 0;
            formats_[i] = 0;
            continue;
        }
        if (digits) {  // ASCII: nothing to convert
            values_[i] = s;
            lengths_[i] = static_cast<int>(length);
            formats_[i] = 0;
            continue;
        }
        bool change;
        TclSize out = scanOutgoing(reinterpret_cast<const unsigned char *>(s), length, change);
        if (out < 0) {
            failed_ = i;
            setMessage(interp, "parameter $%d contains a NUL character", i + 1);
            release();
            return false;
        }
        if (out > INT_MAX) {
            // libpq counts a value's bytes in an int (and Tcl 9 strings may be longer).
            failed_ = i;
            setMessage(interp, "parameter $%d is too long", i + 1);
            release();
            return false;
        }
        values_[i] = s;
        lengths_[i] = static_cast<int>(out);
        formats_[i] = change ? 2 : 0;
        if (change) converted += static_cast<std::size_t>(out) + 1;
    }

    // Second pass: the text that needs converting, into one buffer.
    if (converted > 0) {
        if (converted <= UINT_MAX) buffer_ = static_cast<char *>(Tcl_AttemptAlloc(converted));
        if (buffer_ == nullptr) {
            Tcl_SetResult(interp, const_cast<char *>(kNoParamMemory), TCL_STATIC);
            release();
            return false;
        }
        char *out = buffer_;
        for (int i = 0; i < count; ++i) {
            if (formats_[i] != 2) continue;
            TclSize length;
            const char *s = Tcl_GetStringFromObj(objv[i], &length);
            convertOutgoing(reinterpret_cast<const unsigned char *>(s), length, out);
            values_[i] = out;
            formats_[i] = 0;
            out += lengths_[i] + 1;
        }
    }
    count_ = count;
    return true;
}

// ---- Incoming --------------------------------------------------------------------------------

Tcl_Obj *newText(const char *bytes, TclSize length) noexcept {
    if (bytes == nullptr || length <= 0) return Tcl_NewObj();
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    if (plainPrefix(s, length) == length) return Tcl_NewStringObj(bytes, length);
    bool change;
    TclSize out = scanIncoming(s, length, change);
    if (!change) return Tcl_NewStringObj(bytes, length);
    // The converted text becomes the new object's string directly: one allocation of the
    // exact size and no internal representation.
    Tcl_Obj *obj = Tcl_NewObj();
#if TCL_MAJOR_VERSION >= 9
    char *rep = Tcl_InitStringRep(obj, nullptr, static_cast<std::size_t>(out));
    convertIncoming(s, length, rep);
#else
    Tcl_InvalidateStringRep(obj);
    char *buffer = Tcl_Alloc(static_cast<unsigned>(out) + 1);
    convertIncoming(s, length, buffer);
    buffer[out] = '\0';
    obj->bytes = buffer;
    obj->length = out;
#endif
    return obj;
}

Tcl_Obj *newText(const char *cstring) noexcept {
    if (cstring == nullptr) return Tcl_NewObj();
    return newText(cstring, static_cast<TclSize>(std::strlen(cstring)));
}

void setTextResult(Tcl_Interp *interp, const char *cstring) noexcept {
    Tcl_SetObjResult(interp, newText(cstring));
}

void appendText(Tcl_Obj *target, const char *cstring) noexcept {
    Tcl_Obj *piece = newText(cstring);
    Tcl_IncrRefCount(piece);
    Tcl_AppendObjToObj(target, piece);
    Tcl_DecrRefCount(piece);
}

}  // namespace text
