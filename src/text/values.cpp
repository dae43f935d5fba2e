// Values of a query result as Tcl objects, and the per-result column set.
#include "text/values.h"

#include <cstdint>
#include <cstring>

namespace text {

namespace {

// Type OIDs from the server's catalogue (pg_type.dat); they are fixed for built-in types.
constexpr Oid kByteaOid = 17;
constexpr Oid kCharOid = 18;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kJsonOid = 114;
constexpr Oid kUnknownOid = 705;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;

// Must have static lifetime: prepare hands it to Tcl with TCL_STATIC, so Tcl keeps the pointer
// rather than a copy.
const char kNoNameMemory[] = "not enough memory for the column names";

// The value of a decimal integer as the server prints it ("-" and digits), or false.
bool parseInteger(const char *s, int length, Tcl_WideInt &out) noexcept {
    int i = 0;
    bool negative = false;
    if (length > 0 && s[0] == '-') {
        negative = true;
        i = 1;
    }
    // Refuses an empty value, a lone "-" and anything beyond 19 digits, which keeps the sum below
    // from wrapping. On false, decode shows the value as text instead.
    if (i >= length || length - i > 19) return false;
    std::uint64_t v = 0;
    for (; i < length; ++i) {
        // The subtraction is unsigned, so a character below '0' wraps to a huge number and the
        // single d > 9 test refuses it too.
        unsigned d = static_cast<unsigned char>(s[i]) - static_cast<unsigned>('0');
        if (d > 9) return false;
        v = v * 10 + d;
    }
    // Nineteen digits fit in 64 unsigned bits; the signed range is checked here.
    if (negative) {
        // The negative side reaches one further, to 9223372036854775808. Negating while still
        // unsigned avoids signed overflow at that limit.
        if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
        out = static_cast<Tcl_WideInt>(0 - v);
    } else {
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<Tcl_WideInt>(v);
    }
    return true;
}

int hexDigit(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool octalDigit(unsigned char c) noexcept { return c >= '0' && c <= '7'; }

// Reads at most 8 bytes, most significant first: 00 00 01 02 gives 258. The result is not
// sign-extended, so a caller that wants a signed number casts it to the width it read.
std::uint64_t bigEndian(const char *v, int length) noexcept {
    std::uint64_t x = 0;
    for (int i = 0; i < length; ++i) x = (x << 8) | static_cast<unsigned char>(v[i]);
    return x;
}

Tcl_Obj *newBytes(const char *v, int length) noexcept {
    return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(v), length);
}

// The length of a binary-format value's text: up to its first NUL byte.
int untilNul(const char *v, int length) noexcept {
    const void *nul = std::memchr(v, '\0', static_cast<std::size_t>(length));
    return nul != nullptr ? static_cast<int>(static_cast<const char *>(nul) - v) : length;
}

// The decoder for a column of the type, in binary format or text.
Decoder decoderOf(Oid type, bool binary) noexcept {
    switch (type) {
    case kByteaOid:
        return binary ? Decoder::bytes : Decoder::bytea;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
        return binary ? Decoder::binaryInteger : Decoder::integer;
    case kOidOid:
        // Kept apart from binaryInteger because an OID is unsigned.
        return binary ? Decoder::binaryOid : Decoder::integer;
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
    case kCharOid:
    case kJsonOid:
    case kUnknownOid:
        // One decoder serves both formats, since the binary form of these types is the characters
        // themselves.
        return Decoder::text;
    default:
        return binary ? Decoder::bytes : Decoder::text;
    }
}

}  // namespace

Decoder decoderFor(const PGresult *result, int col) noexcept {
    return decoderOf(PQftype(result, col), PQfformat(result, col) != 0);
}

// Returns null when the value is in neither bytea text format, and decode then falls back to plain
// text. A new object has reference count 0.
Tcl_Obj *newBytea(const char *value, int length) noexcept {
    const auto *s = reinterpret_cast<const unsigned char *>(value);
    if (length >= 2 && s[0] == '\\' && s[1] == 'x') {  // hex: \x then two digits a byte
        int digits = length - 2;
        if (digits % 2 != 0) return nullptr;
        Tcl_Obj *obj = Tcl_NewByteArrayObj(nullptr, 0);
        // The bytes are written straight into the object's own storage, so its size must be exact:
        // \x4a6f has 4 digits and makes 2 bytes, 74 and 111. A bare \x makes an empty array.
        unsigned char *out = Tcl_SetByteArrayLength(obj, digits / 2);
        for (int i = 2; i < length; i += 2) {
            int hi = hexDigit(s[i]);
            int lo = hexDigit(s[i + 1]);
            if (hi < 0 || lo < 0) {
                // The object still has reference count 0, so this frees it.
                Tcl_DecrRefCount(obj);
                return nullptr;
            }
            *out++ = static_cast<unsigned char>((hi << 4) | lo);
        }
        return obj;
    }
    // Escape format: \\ is a backslash, \ooo an octal byte, anything else itself.
    int size = 0;
    // The first of two passes: it checks every escape and counts one output byte a turn. The seven
    // characters a\\\001 give a size of 3.
    for (int i = 0; i < length; ++size) {
        if (s[i] != '\\') {
            ++i;
        } else if (i + 1 < length && s[i + 1] == '\\') {
            i += 2;
        } else if (i + 3 < length && octalDigit(s[i + 1]) &&
                   octalDigit(s[i + 2]) && octalDigit(s[i + 3]) && s[i + 1] <= '3') {
            // The first digit may be at most 3 so that the value fits a byte: \377 is 255, while
            // \400 would be 256.
            i += 4;
        } else {
            return nullptr;
        }
    }
    Tcl_Obj *obj = Tcl_NewByteArrayObj(nullptr, 0);
    unsigned char *out = Tcl_SetByteArrayLength(obj, size);
    // This pass has no bounds or digit checks because the first pass has refused every malformed
    // escape. The two must accept the same forms, or this one would write past size. Here \101
    // becomes 64 + 0 + 1 = 65.
    for (int i = 0; i < length;) {
        if (s[i] != '\\') {
            *out++ = s[i++];
        } else if (s[i + 1] == '\\') {
            *out++ = '\\';
            i += 2;
        } else {
            *out++ = static_cast<unsigned char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) |
                                                (s[i + 3] - '0'));
            i += 4;
        }
    }
    return obj;
}

// A text form that does not parse is not an error: it breaks out of the switch and is returned as
// text. The text case uses the full length; readValue handles text columns itself, so that binary
// ones are cut at a NUL.
Tcl_Obj *decode(Decoder d, const char *value, int length) noexcept {
    switch (d) {
    case Decoder::text:
        break;
    case Decoder::bytea:
        if (Tcl_Obj *obj = newBytea(value, length)) return obj;
        break;
    case Decoder::integer: {
        Tcl_WideInt v;
        if (parseInteger(value, length, v)) return Tcl_NewWideIntObj(v);
        break;
    }
    case Decoder::binaryInteger:
        // The narrowing cast restores the sign: FF FE reads as 65534 and becomes -2.
        if (length == 2) return Tcl_NewWideIntObj(static_cast<std::int16_t>(bigEndian(value, 2)));
        if (length == 4) return Tcl_NewWideIntObj(static_cast<std::int32_t>(bigEndian(value, 4)));
        if (length == 8) {
            return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(bigEndian(value, 8)));
        }
        return newBytes(value, length);
    case Decoder::binaryOid:
        // No narrowing cast here, so FF FF FF FF stays 4294967295 instead of becoming -1.
        if (length == 4) return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(bigEndian(value, 4)));
        return newBytes(value, length);
    case Decoder::bytes:
        return newBytes(value, length);
    }
    return newText(value, length);
}

// An SQL NULL reads as the empty string here, so a caller that must tell them apart has to ask
// PQgetisnull.
Tcl_Obj *textValue(const PGresult *result, int row, int col) noexcept {
    const char *v = PQgetvalue(result, row, col);
    if (v == nullptr) return Tcl_NewObj();  // not a value of this result
    int length = PQgetlength(result, row, col);
    if (PQfformat(result, col) != 0) length = untilNul(v, length);
    return newText(v, length);
}

// ---- ColumnSet -------------------------------------------------------------------------------

ColumnSet::~ColumnSet() { release(); }

// The scratch slots own no references, so only the names and null_ are given up. The result is
// borrowed and is merely forgotten, not cleared.
void ColumnSet::release() noexcept {
    for (int i = 0; i < count_; ++i) {
        if (names_[i] != nullptr) Tcl_DecrRefCount(names_[i]);
    }
    if (null_ != nullptr) Tcl_DecrRefCount(null_);
    Tcl_Free(reinterpret_cast<char *>(names_));  // one block: names, scratch, then columns
    names_ = nullptr;
    columns_ = nullptr;
    null_ = nullptr;
    count_ = 0;
    hasToken_ = false;
    result_ = nullptr;
}

bool ColumnSet::make(Tcl_Interp *interp, const PGresult *result, Tcl_Obj *nullToken,
                     bool typed, bool named) noexcept {
    return prepare(interp, result, nullToken, typed, named);
}

bool ColumnSet::makePlain(Tcl_Interp *interp, const PGresult *result, bool named) noexcept {
    return prepare(interp, result, nullptr, false, named);
}

bool ColumnSet::prepare(Tcl_Interp *interp, const PGresult *result, Tcl_Obj *nullToken,
                        bool typed, bool named) noexcept {
    // Dropping the old contents first means that a failed call leaves the set empty.
    release();
    int ncols = PQnfields(result);
    // At least one slot is requested even for a result without columns, so a null block can only
    // mean that memory ran out.
    std::size_t n = ncols > 0 ? static_cast<std::size_t>(ncols) : 1;
    // Two pointer arrays (names, and a row's values for rowList) and the columns.
    char *block = static_cast<char *>(Tcl_AttemptAlloc(n * (2 * sizeof(Tcl_Obj *) + sizeof(Column))));
    if (block == nullptr) {
        if (interp != nullptr) Tcl_SetResult(interp, const_cast<char *>(kNoNameMemory), TCL_STATIC);
        return false;
    }
    names_ = reinterpret_cast<Tcl_Obj **>(block);
    // With three columns and 8-byte pointers, names start at offset 0, scratch at 24 and columns
    // at 48.
    columns_ = reinterpret_cast<Column *>(block + n * 2 * sizeof(Tcl_Obj *));
    // Only the pointer is kept, so the result must not be cleared while values are still to be
    // read through this set.
    result_ = result;
    hasToken_ = nullToken != nullptr;
    // null_ is set either way, so hasToken_ is what records whether the caller gave a token.
    null_ = nullToken != nullptr ? nullToken : Tcl_NewObj();
    Tcl_IncrRefCount(null_);
    for (int i = 0; i < ncols; ++i) {
        const bool binary = PQfformat(result, i) != 0;
        columns_[i] = Column{typed ? decoderOf(PQftype(result, i), binary) : Decoder::text, binary};
        names_[i] = nullptr;
        if (named) {
            names_[i] = newText(PQfname(result, i));
            Tcl_IncrRefCount(names_[i]);
        }
    }
    // Set once every name slot is filled, because release walks count_ entries.
    count_ = ncols;
    return true;
}

namespace {

// Every value is read here, inlined into each reader. A NULL value has length 0, so the
// length, asked first, spares most values the NULL test.
inline Tcl_Obj *readValue(const PGresult *result, int row, int col, Decoder decoder, bool binary,
                          Tcl_Obj *ifNull) noexcept {
    const int length = PQgetlength(result, row, col);
    if (length == 0 && PQgetisnull(result, row, col)) return ifNull;
    const char *v = PQgetvalue(result, row, col);
    if (decoder != Decoder::text) return decode(decoder, v, length);
    return newText(v, binary ? untilNul(v, length) : length);
}

}  // namespace

// Gives null for an SQL NULL. The decoder is worked out again on each call, whereas a ColumnSet
// does so once per column.
Tcl_Obj *typedValue(const PGresult *result, int row, int col) noexcept {
    const bool binary = PQfformat(result, col) != 0;
    return readValue(result, row, col, decoderOf(PQftype(result, col), binary), binary, nullptr);
}

// Neither index is checked here: col must be below count_.
inline Tcl_Obj *ColumnSet::read(int row, int col, Tcl_Obj *ifNull) const noexcept {
    const Column &c = columns_[col];
    return readValue(result_, row, col, c.decoder, c.binary, ifNull);
}

// For an SQL NULL this is the shared null_ object itself, so callers must not modify it.
Tcl_Obj *ColumnSet::value(int row, int col) const noexcept { return read(row, col, null_); }

Tcl_Obj *ColumnSet::valueUnlessNull(int row, int col) const noexcept {
    return read(row, col, nullptr);
}

// Each call overwrites the scratch array. That is fine once the list is built, as Tcl copies the
// pointers and takes its own references.
Tcl_Obj *ColumnSet::rowList(int row) const noexcept {
    Tcl_Obj **values = names_ + count_;  // the scratch array after the names (make sizes it)
    for (int i = 0; i < count_; ++i) values[i] = read(row, i, null_);
    return Tcl_NewListObj(count_, values);
}

// Needs a set prepared with named true, since the names are the keys. When two columns share a
// name the later one wins, but with skipNulls a later NULL leaves the earlier value in place.
Tcl_Obj *ColumnSet::rowDict(int row, bool skipNulls) const noexcept {
    Tcl_Obj *dict = Tcl_NewDictObj();
    for (int i = 0; i < count_; ++i) {
        // Asks for null rather than null_, so that a real value equal to the token is not skipped.
        Tcl_Obj *v = read(row, i, nullptr);
        if (v == nullptr) {
            if (skipNulls) continue;
            v = null_;
        }
        Tcl_DictObjPut(nullptr, dict, names_[i], v);
    }
    return dict;
}

}  // namespace text
