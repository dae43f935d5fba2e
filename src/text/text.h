// The text boundary between Tcl and libpq: every string that crosses in either direction goes
// through here.
//
// Tcl holds strings in its own internal form, which is UTF-8 except for two things: a NUL
// character is held as the two bytes C0 80, and (in Tcl 8.6) a character beyond U+FFFF is held
// as a surrogate pair, three bytes per half. libpq and the server want standard UTF-8. Outgoing
// text is converted to standard UTF-8 (a surrogate pair becomes one four-byte sequence) and a
// NUL character is refused, since libpq's strings end at the first NUL. Incoming text is turned
// into Tcl's internal form (four-byte sequences become surrogate pairs where Tcl needs them, a
// NUL byte becomes C0 80, a byte that is not part of valid UTF-8 reads as the Latin-1 character
// of the same number). Plain ASCII, the common case, is never copied or rewritten.
//
// Nothing here keeps state between calls; every function is safe on any thread that owns the
// objects it is given.
#pragma once

#include <tcl.h>

#include <string>
#include <libpq-fe.h>

#include <cstddef>

#include "base/guards.h"

namespace text {

// ---- Outgoing text: Tcl value -> standard UTF-8 ---------------------------------------------

// The standard UTF-8 form of one Tcl value, for handing to libpq. For text that needs no
// change (every ASCII value, and any text without NUL or characters beyond U+FFFF) data()
// points into the object's own string, so the object must outlive the holder's use; other
// text is converted into a buffer the holder owns.
class Utf8 {
public:
    enum class Status { ok, nul, noMemory };

    Utf8() noexcept = default;
    ~Utf8();
    Utf8(const Utf8 &) = delete;
    Utf8 &operator=(const Utf8 &) = delete;

    // Converts obj (a null obj reads as the empty string). Returns ok, or nul when the value
    // holds a NUL character, or noMemory; on failure data() is the empty string.
    Status set(Tcl_Obj *obj) noexcept;
    // The same for a string in Tcl's internal form, length bytes long (-1: up to its NUL).
    Status set(const char *tclString, TclSize length) noexcept;

    const char *data() const noexcept { return data_; }  // always NUL-terminated
    TclSize length() const noexcept { return length_; }
    bool copied() const noexcept { return buffer_ != nullptr; }

private:
    const char *data_ = "";
    TclSize length_ = 0;
    char *buffer_ = nullptr;
};

// Appends the standard UTF-8 form of length bytes of Tcl's internal string form to out in
// one pass, writing each byte c for which escapes[c] is not 0 as a backslash and that
// letter: the outgoing conversion and a text format's escaping at once (COPY text). Only
// ASCII bytes other than NUL may have letters. False, with part of the value appended, when
// the text holds a NUL character. Throws std::bad_alloc when out cannot grow.
bool appendEscaped(const char *tclString, TclSize length, const char escapes[256], std::string &out);

// The bytes of a value sent as binary data (a byte array, or text whose characters are all at
// most U+00FF, each one byte), valid while the object is unchanged; null when it holds a
// character beyond U+00FF.
const unsigned char *valueBytes(Tcl_Obj *obj, TclSize *length) noexcept;

// Converts one outgoing string that libpq reads up to a NUL: on a NUL character the
// interpreter result is "<what> contains a NUL character" and false is returned; also false
// (with a message) when memory runs out.
bool toUtf8(Tcl_Interp *interp, Tcl_Obj *obj, Utf8 &out, const char *what) noexcept;

// The same for the SQL text of a statement: "query text contains a NUL character".
bool sqlText(Tcl_Interp *interp, Tcl_Obj *sql, Utf8 &out) noexcept;

// A file name for libpq to open on this machine, in the system encoding as Tcl's own file
// commands use (into an initialised DString the caller frees). On a NUL character the result
// is "file name contains a NUL character" and false is returned.
bool nativeFileName(Tcl_Interp *interp, Tcl_Obj *name, Tcl_DString *out) noexcept;

// The parameters of one statement as libpq wants them: values, lengths and formats, valid
// while the argument objects live. Text parameters are converted to standard UTF-8; a
// parameter equal to the null token is sent as SQL NULL; a parameter marked binary is sent in
// binary format from its bytes.
class Params {
public:
    Params() noexcept = default;
    ~Params();
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;

    // Collects objv[0..count-1]; a null entry is sent as SQL NULL (an unset variable bound
    // by name). nullToken (may be null: no NULLs) is compared by string value. binary (may
    // be null) holds count flags, nonzero for parameters sent as bytes.
    // On failure returns false with a message in the interpreter result:
    //   "parameter $N contains a NUL character"   (N counts from 1, as $1 does in SQL)
    //   "parameter $N is not a byte sequence"     (a binary parameter holding a character
    //                                              beyond U+00FF)
    //   "not enough memory for the query parameters"
    // failedIndex() then gives the 0-based index of the parameter at fault (-1 for memory),
    // for callers that name parameters their own way.
    bool collect(Tcl_Interp *interp, int count, Tcl_Obj *const objv[],
                 Tcl_Obj *nullToken = nullptr, const unsigned char *binary = nullptr) noexcept;

    int count() const noexcept { return count_; }
    int failedIndex() const noexcept { return failed_; }
    // Each array is null when there are no parameters. A NULL parameter's value is null.
    const char *const *values() const noexcept { return count_ > 0 ? values_ : nullptr; }
    const int *lengths() const noexcept { return count_ > 0 ? lengths_ : nullptr; }
    // Null also when every parameter is text, which libpq reads as all text.
    const int *formats() const noexcept { return anyBinary_ ? formats_ : nullptr; }

private:
    void release() noexcept;
    static constexpr std::size_t kInline = 8;
    alignas(char *) char inline_[kInline * (sizeof(char *) + 2 * sizeof(int))];
    char digits_[kInline][24];  // the text of the first parameters that are integers
    const char **values_ = nullptr;
    int *lengths_ = nullptr;
    int *formats_ = nullptr;
    char *buffer_ = nullptr;  // converted text of the parameters that needed it
    int count_ = 0;
    int failed_ = -1;
    bool anyBinary_ = false;
};

// ---- Incoming text: UTF-8 from libpq -> Tcl --------------------------------------------------

// A new string object (reference count 0) from length bytes of UTF-8 text.
Tcl_Obj *newText(const char *bytes, TclSize length) noexcept;
// The same for a NUL-terminated string; a null pointer reads as the empty string.
Tcl_Obj *newText(const char *cstring) noexcept;

// Sets the interpreter result to the text of a libpq message (an error message, a notice).
void setTextResult(Tcl_Interp *interp, const char *cstring) noexcept;

// Appends a NUL-terminated UTF-8 string to an unshared object.
void appendText(Tcl_Obj *target, const char *cstring) noexcept;

}  // namespace text
