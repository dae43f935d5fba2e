// The `:name` placeholder scanner of kovra::query -named and -vars.
//
// A pure unit over bytes (no Tcl, no libpq), so that it can be tested and fuzzed on its own.
// It finds every `:name` that stands where a value may stand and leaves alone whatever
// PostgreSQL reads differently: string literals ('...' with doubled quotes, E'...' with
// backslash escapes, and backslash escapes in plain literals when the connection's
// standard_conforming_strings is off), quoted identifiers ("..."), dollar-quoted bodies
// ($tag$...$tag$), -- and nested /* */ comments, `::` casts, `:=` named arguments and the
// colon of an array slice (a[1:2], a[lo:hi]). Rewriting replaces each placeholder by `$n`,
// one number per distinct name in order of first appearance, and changes nothing else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// One placeholder: the colon at `offset`, the name after it, `length` bytes in all.
struct Placeholder {
    std::size_t offset;
    std::size_t length;
    int number;  // 1-based parameter number of its name
};

struct PlaceholderScan {
    std::vector<Placeholder> placeholders;  // in text order
    std::vector<std::string_view> names;    // distinct names (views into the text); number - 1
    // Offset of the first positional parameter ($1, $2, ...) outside literals and comments,
    // or npos when there is none.
    std::size_t positional = std::string_view::npos;
};

// Scans sql. backslashEscapes is true when plain '...' literals treat backslash as an escape
// (standard_conforming_strings off). Replaces whatever out held.
void scanPlaceholders(std::string_view sql, bool backslashEscapes, PlaceholderScan &out);

// Appends sql to out with every placeholder of scan (made from this sql) replaced by $number.
void rewritePlaceholders(std::string_view sql, const PlaceholderScan &scan, std::string &out);

}  // namespace kovra
