// Values of a query result as Tcl objects: one decoder per column, chosen once per result.
//
//   text     the value as text (text.h's incoming conversion)
//   bytea    a byte array, decoded from the server's hex (\x...) or escape format, whatever
//            bytea_output says
//   integer  int2, int4, int8 and oid as integer objects (Tcl_NewWideIntObj): the string a
//            script sees is the server's own
//   binaryInteger, binaryOid
//            the same from a binary-format column (network byte order; oid unsigned)
//   bytes    a binary-format bytea column, or any other binary-format column whose type is
//            not text-like, as a byte array of the bytes as sent
// Text-like types (text, varchar, bpchar, name, char, json, unknown) use the text decoder in
// either format, since their binary form is their text.
//
// Every command reads rows through a ColumnSet: the ::kovra commands with typed values, the
// pg_* commands (whose results are strings) with plain text, every column through the text
// decoder and SQL NULL as the empty string.
#pragma once

#include <tcl.h>
#include <libpq-fe.h>

#include "text/text.h"

namespace text {

enum class Decoder : unsigned char { text, bytea, integer, binaryInteger, binaryOid, bytes };

// The decoder for column col of result, from its type OID and format.
Decoder decoderFor(const PGresult *result, int col) noexcept;

// A new object (reference count 0) from one value's length bytes through decoder d. A value
// the decoder cannot read (an integer out of range, malformed bytea) reads as text.
Tcl_Obj *decode(Decoder d, const char *value, int length) noexcept;

// A bytea value in text form (hex or escape format) as a new byte-array object; null when
// the text is not a well-formed bytea value.
Tcl_Obj *newBytea(const char *value, int length) noexcept;

// One value of a typed result through its column's decoder, as a typed ColumnSet reads it:
// a new object, or null for SQL NULL. For a command that reads one value of a result,
// without the set's names.
Tcl_Obj *typedValue(const PGresult *result, int row, int col) noexcept;

// One value as plain text, as a plain ColumnSet reads it: the text of the value, SQL NULL as
// the empty string. A binary-format column (a binary cursor sends one whatever format the
// query asked for) may hold NUL bytes; its text stops at the first.
Tcl_Obj *textValue(const PGresult *result, int row, int col) noexcept;

// The column names, decoders and NULL token of one result, made once and used for every row.
// The names are shared objects the set holds a reference to, so they may serve as list
// elements, dict keys or variable names for every row; a loop body that unsets them cannot
// free them. The result must outlive the set's use.
class ColumnSet {
public:
    ColumnSet() noexcept = default;
    ~ColumnSet();
    ColumnSet(const ColumnSet &) = delete;
    ColumnSet &operator=(const ColumnSet &) = delete;

    // Prepares the set for result. nullToken (may be null: the empty string) is the value
    // every SQL NULL reads as; one object is shared for all of them. With typed false every
    // column uses the text decoder; with named false the set makes no names (as makePlain
    // says). Returns false with "not enough memory for the column names" in the interpreter
    // result (when one is given) when the arrays cannot be had.
    bool make(Tcl_Interp *interp, const PGresult *result, Tcl_Obj *nullToken = nullptr,
              bool typed = true, bool named = true) noexcept;
    // The set of the pg_* commands: plain text, SQL NULL as the empty string. Without names
    // (named false) the set reads values alone, for a command that wants no names: name(),
    // names() and rowDict are then not to be used.
    bool makePlain(Tcl_Interp *interp, const PGresult *result, bool named = true) noexcept;

    // Points the set at another result with the same columns, keeping names and decoders:
    // the next rows of a result that libpq hands out a row (or a chunk of rows) at a time.
    void rebind(const PGresult *result) noexcept { result_ = result; }

    int count() const noexcept { return count_; }
    Tcl_Obj *name(int col) const noexcept { return names_[col]; }
    Tcl_Obj *const *names() const noexcept { return names_; }
    Decoder decoder(int col) const noexcept { return columns_[col].decoder; }
    bool isNull(int row, int col) const noexcept { return PQgetisnull(result_, row, col) != 0; }
    // The shared NULL object (the token, or an empty string).
    Tcl_Obj *nullObj() const noexcept { return null_; }
    // Whether make was given a NULL token (a ::kovra command's -null).
    bool hasToken() const noexcept { return hasToken_; }

    // The value at row, col: a new object, or the shared NULL object for SQL NULL (which a
    // caller must not change; list and dict functions only add references to it).
    Tcl_Obj *value(int row, int col) const noexcept;
    // The same, but null for SQL NULL.
    Tcl_Obj *valueUnlessNull(int row, int col) const noexcept;
    // The values of one row as a new list, built in place.
    Tcl_Obj *rowList(int row) const noexcept;
    // The values of one row as a new dict of name -> value; NULL columns are left out when
    // skipNulls is true.
    Tcl_Obj *rowDict(int row, bool skipNulls) const noexcept;

private:
    // How one column is read: its decoder, and for text whether it came in binary format,
    // so may hold NUL bytes (its text stops at the first).
    struct Column {
        Decoder decoder;
        bool binary;
    };
    Tcl_Obj *read(int row, int col, Tcl_Obj *ifNull) const noexcept;
    bool prepare(Tcl_Interp *interp, const PGresult *result, Tcl_Obj *nullToken, bool typed,
                 bool named) noexcept;
    void release() noexcept;
    const PGresult *result_ = nullptr;
    Tcl_Obj **names_ = nullptr;
    Column *columns_ = nullptr;
    Tcl_Obj *null_ = nullptr;
    int count_ = 0;
    bool hasToken_ = false;
};

}  // namespace text
