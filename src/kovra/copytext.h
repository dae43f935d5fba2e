// PostgreSQL's COPY text format for kovra::copy: escaping field values into rows, and
// splitting rows back into field values.
//
// A pure unit over bytes (no Tcl, no libpq), so that it can be tested and fuzzed on its own.
// A row is its fields joined by tabs and ended by a newline. Inside a field a backslash,
// tab, newline or carriage return (and backspace, form feed, vertical tab) is written as a
// backslash escape, so no data byte can be read as a delimiter, an end of row or the end
// marker `\.`; SQL NULL is the field `\N`. Reading accepts every escape the server accepts:
// \b \f \n \r \t \v, octal \d \dd \ddd, hexadecimal \xh \xhh, and a backslash before any
// other byte stands for that byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// Appends the escaped form of one field value to out.
void escapeCopyField(std::string_view value, std::string &out);

// Appends the NULL field `\N` to out.
void appendCopyNull(std::string &out);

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

}  // namespace kovra
