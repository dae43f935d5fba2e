// Cases for the `:name` placeholder scanner: each statement with its rewritten text and the
// names in parameter order. Prints one line per failure and a closing count line; exits
// non-zero when a case fails.
#include <cstdio>
#include <string>
#include <string_view>

#include "kovra/named.h"

namespace {

// A case passes only when both the rewritten text and the joined names match. The scan and the
// rewrite are thus checked together, and a right rewrite with wrong names still fails.
struct Case {
    const char *sql;
    // When true, a backslash also escapes in plain literals. In `select '\', :b` the second quote
    // closes the literal if this is false, so `:b` becomes `$1`; if true the literal runs to the
    // end and nothing is replaced. The E'...' cases expect backslash escapes even with false.
    bool backslashEscapes;  // standard_conforming_strings off
    const char *rewritten;
    // A repeated name is listed once, where it first appears: `:a, :b, :a` gives "a,b" and reuses
    // `$1`. An empty string means that no placeholder is expected.
    const char *names;      // comma-separated, in parameter order
};

// In the slice cases a colon after a bound separates, while one where a bound begins starts a
// name: `a[:lo:hi]` becomes `a[$1:hi]`, and `a[lo :hi]` stays whole despite the space. When adding
// non-ASCII cases, mind that a `\x` escape takes in every hex digit after it; `\xa9t` works
// because t is not one.
const Case cases[] = {
    // Plain placeholders, repeats, and where a name ends.
    {"select :a", false, "select $1", "a"},
    {"select :a, :b, :a", false, "select $1, $2, $1", "a,b"},
    {"values(:x,:y)", false, "values($1,$2)", "x,y"},
    {"where id=:id and n>:_n2", false, "where id=$1 and n>$2", "id,_n2"},
    {"select :a.b", false, "select $1.b", "a"},
    {"select :\xc3\xa9t\xc3\xa9", false, "select $1", "\xc3\xa9t\xc3\xa9"},
    {":a", false, "$1", "a"},
    {"select :a$b", false, "select $1$b", "a"},
    // Casts and named arguments.
    {"select x::int, :a::text", false, "select x::int, $1::text", "a"},
    {"select ':'::text", false, "select ':'::text", ""},
    {"select f(a := :v)", false, "select f(a := $1)", "v"},
    {"select f(a:=:v)", false, "select f(a:=$1)", "v"},
    {"select :::a", false, "select ::$1", "a"},
    // String literals.
    {"select ':a'", false, "select ':a'", ""},
    {"select 'it''s :a', :b", false, "select 'it''s :a', $1", "b"},
    {"select '\\', :b", false, "select '\\', $1", "b"},
    {"select '\\', :b", true, "select '\\', :b", ""},
    {"select '\\' :b ', :c", true, "select '\\' :b ', $1", "c"},
    {"select E'\\' :a', :b", false, "select E'\\' :a', $1", "b"},
    {"select e'\\\\', :b", false, "select e'\\\\', $1", "b"},
    {"select E'x''y :a', :b", false, "select E'x''y :a', $1", "b"},
    {"select type'\\', :b", false, "select type'\\', $1", "b"},
    {"select U&':a', B'01', X'ff', N':n'", false, "select U&':a', B'01', X'ff', N':n'", ""},
    {"select 'unterminated :a", false, "select 'unterminated :a", ""},
    // Quoted identifiers.
    {"select \":a\" from t", false, "select \":a\" from t", ""},
    {"select \"x\"\":a\", :b", false, "select \"x\"\":a\", $1", "b"},
    {"select \"open :a", false, "select \"open :a", ""},
    // Dollar-quoted bodies.
    {"select $$ :not_a_param $$, :a", false, "select $$ :not_a_param $$, $1", "a"},
    {"select $f$ $$ :x $f$, :a", false, "select $f$ $$ :x $f$, $1", "a"},
    {"select $f$ :x $g$ :y $f$ :a", false, "select $f$ :x $g$ :y $f$ $1", "a"},
    {"select $a1$ '$a1$ :b", false, "select $a1$ '$a1$ $1", "b"},
    {"select $$ :x", false, "select $$ :x", ""},
    {"select a$b$ :c", false, "select a$b$ $1", "c"},
    // Comments.
    {"select 1 -- :comment\n, :a", false, "select 1 -- :comment\n, $1", "a"},
    {"select 1 -- :comment", false, "select 1 -- :comment", ""},
    {"select /* :x /* :y */ :z */ :a", false, "select /* :x /* :y */ :z */ $1", "a"},
    {"select /* :x", false, "select /* :x", ""},
    {"select 1 - -:a", false, "select 1 - -$1", "a"},
    {"select 4/:a", false, "select 4/$1", "a"},
    // Array slices.
    {"select a[1:2]", false, "select a[1:2]", ""},
    {"select a[lo:hi]", false, "select a[lo:hi]", ""},
    {"select a[lo :hi]", false, "select a[lo :hi]", ""},
    {"select a[:lo:hi]", false, "select a[$1:hi]", "lo"},
    {"select a[:lo : :hi]", false, "select a[$1 : $2]", "lo,hi"},
    {"select a[f(:i):2]", false, "select a[f($1):2]", "i"},
    {"select a[1][:i]", false, "select a[1][$1]", "i"},
    {"select array[:a, :b]", false, "select array[$1, $2]", "a,b"},
    {"select a[1:2], :b", false, "select a[1:2], $1", "b"},
    // Colons that start nothing.
    {"select :1, : a, :", false, "select :1, : a, :", ""},
    {"select x:a", false, "select x:a", ""},
};

struct Positional {
    const char *sql;
    // Byte offset of the first `$n` that stands as a parameter, or npos when there is none. In the
    // second case `$1` to `$4` are passed over, being in a literal, a dollar-quoted body, a quoted
    // identifier and the tail of `a$4`, so `$5` at 37 is the answer.
    std::size_t offset;
};

const Positional positionals[] = {
    {"select $1, :a", 7},
    {"select '$1', $$ $2 $$, \"$3\", a$4, :a $5", 37},
    {"select :a", std::string_view::npos},
    {"select $x$ $1 $x$", std::string_view::npos},
};

std::string joinNames(const kovra::PlaceholderScan &scan) {
    std::string joined;
    for (std::string_view name : scan.names) {
        if (!joined.empty()) joined.push_back(',');
        joined.append(name);
    }
    return joined;
}

}  // namespace

int main() {
    int passed = 0;
    int failed = 0;
    // One scan object serves both loops, so names or an offset left over from an earlier statement
    // would make a later case fail.
    kovra::PlaceholderScan scan;
    for (const Case &c : cases) {
        kovra::scanPlaceholders(c.sql, c.backslashEscapes, scan);
        std::string rewritten;
        // Needs the scan of this same statement, so it must follow scanPlaceholders.
        kovra::rewritePlaceholders(c.sql, scan, rewritten);
        std::string names = joinNames(scan);
        if (rewritten == c.rewritten && names == c.names) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED: [%s]%s\n  rewritten [%s], expected [%s]\n  names [%s], expected [%s]\n",
                        c.sql, c.backslashEscapes ? " (backslash escapes)" : "",
                        rewritten.c_str(), c.rewritten, names.c_str(), c.names);
        }
    }
    // These cases check only the offset, with backslash escapes off. An npos in a failure line
    // prints as the largest size_t value.
    for (const Positional &p : positionals) {
        kovra::scanPlaceholders(p.sql, false, scan);
        if (scan.positional == p.offset) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED: [%s] positional at %zu, expected %zu\n", p.sql,
                        scan.positional, p.offset);
        }
    }
    std::printf("named: %d passed, %d failed\n", passed, failed);
    // The count is reduced to 0 or 1 because POSIX systems keep only the low eight bits of an exit
    // status: 256 failures returned as they are would read as success.
    return failed == 0 ? 0 : 1;
}
