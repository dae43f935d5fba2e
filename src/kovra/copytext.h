// PostgreSQL's COPY text format for kovra::copy: escaping field values into rows, and
// splitting rows back into field values.
//
// A pure unit over bytes (no Tcl, no libpq), so that it can be tested and fuzzed on its own.
// A row is its fields joined by tabs and ended by a newline. Inside a field a backslash,
// tab, newline or carriage return (and backspace, form feed, vertical tab) is written as a
// backslash escape, so no data byte can be read as a delimiter, an end of row or the end
// marker `\.`; SQL NULL is the field `\N`. Reading accepts every escape the server accepts:
// \b \f \n \r \t \v, octal \d \dd \ddd, hexadecimal \xh \xhh, and a backslash before any
// other byte stands for that byte. Rows in this format are what a COPY statement sends and
// reads unless its options say otherwise, which copyDataOption tells.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// The escape letter of every byte that may not stand as itself in a field, 0 for the
// others (256 entries): the table escapeCopyField writes by, which text::appendEscaped takes.
const char *copyEscapes() noexcept;

// Appends the escaped form of one field value to out.
void escapeCopyField(std::string_view value, std::string &out);

// Appends the NULL field `\N` to out.
void appendCopyNull(std::string &out);

// Appends bytes as the field of a bytea value in hex format: `\x` and two hex digits a byte,
// its backslash escaped as COPY text wants (`\\x...`); the server reads it whatever its
// bytea_output, and it reads back as `\x...` once the field is split.
void appendByteaField(std::string_view bytes, std::string &out);

// One field of a parsed row: its unescaped bytes at [offset, offset + length) of the
// row's value buffer, or SQL NULL.
struct CopyField {
    std::size_t offset;
    std::size_t length;
    bool null;
};

// Splits one row (with or without its closing newline) into fields. The unescaped values
// replace what values held; fields replaces what it held. An empty row is one empty field,
// as the server reads it.
void parseCopyRow(std::string_view row, std::string &values, std::vector<CopyField> &fields);

// What the options of a COPY ... FROM STDIN or COPY ... TO STDOUT statement change of the
// text format that escapeCopyField and parseCopyRow read and write:
//   none        the text format with its default delimiter, NULL marker and encoding (a
//               HEADER, FREEZE and the like change nothing in the rows themselves)
//   binary      FORMAT binary, or the older BINARY word
//   csv         FORMAT csv, or the older CSV word (any FORMAT but text and binary reads as
//               csv)
//   delimiter   DELIMITER, or the older DELIMITERS
//   null        NULL
//   encoding    ENCODING
//   unreadable  no top-level FROM STDIN or TO STDOUT was found in the text
// When several are given, the first of this list after none is the one returned. The
// statement is read as PostgreSQL's lexer reads it (strings, quoted names, dollar quoting
// and comments are skipped over): the options are what follows the top-level FROM STDIN or
// TO STDOUT, up to a top-level WHERE. A statement the server has accepted has options of
// its grammar, so only those are told apart. backslashQuotes is true when the connection's
// standard_conforming_strings is off, so that a backslash escapes a quote in '...' too.
enum class CopyDataOption { none, binary, csv, delimiter, null, encoding, unreadable };
CopyDataOption copyDataOption(std::string_view sql, bool backslashQuotes);

}  // namespace kovra
