// Cases for the COPY text format: field values and their escaped form, rows and the fields
// read from them, a round trip of every short value over the bytes that matter, bytea
// fields, and the options of COPY statements that change the format. Prints
// one line per failure and a closing count line; exits non-zero when a case fails.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/copytext.h"

namespace {

int failures = 0;
long checked = 0;

std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02x>", c);
            out += hex;
        }
    }
    return out;
}

// A value and its escaped field.
struct EscapeCase {
    std::string_view value;
    std::string_view field;
};

const EscapeCase escapes[] = {
    {"", ""},
    {"plain", "plain"},
    {"a\tb", "a\\tb"},
    {"line\nbreak", "line\\nbreak"},
    {"cr\r", "cr\\r"},
    {"back\\slash", "back\\\\slash"},
    {"\\.", "\\\\."},
    {"\\N", "\\\\N"},
    {"\b\f\v", "\\b\\f\\v"},
    {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
    {"\\\\\t\t", "\\\\\\\\\\t\\t"},
};

// A row and the fields read from it, written as "value|value|..." with ~ for NULL.
struct RowCase {
    std::string_view row;
    std::string_view fields;
};

const RowCase rows[] = {
    {"", ""},
    {"\n", ""},
    {"a\tb\tc\n", "a|b|c"},
    {"a\t\tc", "a||c"},
    {"\t", "|"},
    {"\\N\tx\t\\N\n", "~|x|~"},
    {"\\\\N", "\\N"},
    {"\\Nx", "Nx"},
    {"a\\tb\\nc\\rd\\\\e", "a\tb\nc\rd\\e"},
    {"\\b\\f\\v", "\b\f\v"},
    {"\\101\\0601\\7", "A01\x07"},
    {"\\x41\\x4a\\x4G\\xz", "AJ\x04Gxz"},
    {"\\q\\.\\", "q.\\"},
    {"\\\\.", "\\."},
};

std::string joinFields(const std::string &values, const std::vector<kovra::CopyField> &fields) {
    std::string out;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k > 0) out += '|';
        if (fields[k].null) {
            out += '~';
        } else {
            out.append(values, fields[k].offset, fields[k].length);
        }
    }
    return out;
}

void checkEscapes() {
    for (const EscapeCase &c : escapes) {
        ++checked;
        std::string out = "prefix:";
        kovra::escapeCopyField(c.value, out);
        if (out != "prefix:" + std::string(c.field)) {
            ++failures;
            std::printf("escape %s: got %s, want %s\n", printable(c.value).c_str(),
                        printable(out).c_str(), printable(c.field).c_str());
        }
    }
}

void checkRows() {
    std::string values;
    std::vector<kovra::CopyField> fields;
    for (const RowCase &c : rows) {
        ++checked;
        kovra::parseCopyRow(c.row, values, fields);
        std::string got = joinFields(values, fields);
        if (got != c.fields) {
            ++failures;
            std::printf("row %s: got %s, want %s\n", printable(c.row).c_str(),
                        printable(got).c_str(), printable(c.fields).c_str());
        }
    }
}

// Every sequence of up to four bytes over the ones with a meaning in COPY text, as a row of
// two fields beside a NULL, reads back as written.
void checkRoundTrips() {
    const char alphabet[] = {'a', '\\', '\t', '\n', '\r', '.', 'N', '0', 'x', '\b', '\xc3'};
    const int size = sizeof alphabet;
    std::string values;
    std::vector<kovra::CopyField> fields;
    for (int length = 0; length <= 4; ++length) {
        long total = 1;
        for (int k = 0; k < length; ++k) total *= size;
        for (long code = 0; code < total; ++code) {
            std::string value;
            for (long rest = code, k = 0; k < length; ++k, rest /= size) value += alphabet[rest % size];
            std::string row;
            kovra::escapeCopyField(value, row);
            row += '\t';
            kovra::appendCopyNull(row);
            row += '\t';
            kovra::escapeCopyField(value, row);
            row += '\n';
            ++checked;
            // The row holds no raw delimiter or newline but its own.
            bool clean = row.find('\n') == row.size() - 1;
            kovra::parseCopyRow(row, values, fields);
            bool ok = clean && fields.size() == 3 && !fields[0].null && fields[1].null &&
                      !fields[2].null && values.compare(fields[0].offset, fields[0].length, value) == 0 &&
                      values.compare(fields[2].offset, fields[2].length, value) == 0;
            if (!ok) {
                ++failures;
                std::printf("round trip of %s through %s failed\n", printable(value).c_str(),
                            printable(row).c_str());
            }
        }
    }
}

// Bytes and the bytea field that carries them, and that the field splits back into \x text.
struct ByteaCase {
    std::string_view bytes;
    std::string_view field;
    std::string_view text;
};

const ByteaCase byteas[] = {
    {"", "\\\\x", "\\x"},
    {std::string_view("\0\x01\xff", 3), "\\\\x0001ff", "\\x0001ff"},
    {"\t\n\\", "\\\\x090a5c", "\\x090a5c"},
    {"AZaz09", "\\\\x415a617a3039", "\\x415a617a3039"},
};

void checkBytea() {
    std::string values;
    std::vector<kovra::CopyField> fields;
    for (const ByteaCase &c : byteas) {
        ++checked;
        std::string out = "prefix:";
        kovra::appendByteaField(c.bytes, out);
        kovra::parseCopyRow(out.substr(7), values, fields);
        if (out != "prefix:" + std::string(c.field) || fields.size() != 1 ||
            values.compare(fields[0].offset, fields[0].length, c.text) != 0) {
            ++failures;
            std::printf("bytea %s: got %s, want %s\n", printable(c.bytes).c_str(),
                        printable(out).c_str(), printable(c.field).c_str());
        }
    }
}

// A statement and the option copyDataOption finds in it, with standard_conforming_strings on
// and off.
struct OptionCase {
    std::string_view sql;
    kovra::CopyDataOption on;
    kovra::CopyDataOption off;
};

using O = kovra::CopyDataOption;

const OptionCase options[] = {
    {"COPY t FROM STDIN", O::none, O::none},
    {"copy t (a, b) from stdin", O::none, O::none},
    {"COPY t TO STDOUT (FORMAT text, HEADER true, FREEZE)", O::none, O::none},
    {"COPY t FROM STDIN WITH (FORMAT 'text')", O::none, O::none},
    {"COPY t FROM STDIN (FORMAT csv)", O::csv, O::csv},
    {"COPY t FROM STDIN (format CSV, header)", O::csv, O::csv},
    {"COPY t FROM STDIN (\"format\" 'csv')", O::csv, O::csv},
    {"COPY t FROM STDIN (FORMAT $$csv$$)", O::csv, O::csv},
    {"COPY t FROM STDIN (FORMAT binary)", O::binary, O::binary},
    {"COPY t TO STDOUT WITH CSV HEADER", O::csv, O::csv},
    {"COPY t TO STDOUT BINARY", O::binary, O::binary},
    {"COPY t FROM STDIN (DELIMITER ',')", O::delimiter, O::delimiter},
    {"COPY t FROM STDIN DELIMITER AS '|' NULL AS 'x'", O::delimiter, O::delimiter},
    {"COPY t FROM STDIN USING DELIMITERS '|'", O::delimiter, O::delimiter},
    {"COPY t FROM STDIN (NULL 'x')", O::null, O::null},
    {"COPY t FROM STDIN WITH NULL AS ''", O::null, O::null},
    {"COPY t TO STDOUT (ENCODING 'latin1')", O::encoding, O::encoding},
    {"COPY t FROM STDIN (FORMAT csv, DELIMITER ';')", O::csv, O::csv},
    // Values of other options, and what stands before the options, name no option.
    {"COPY t FROM STDIN (DEFAULT csv)", O::none, O::none},
    {"COPY t FROM STDIN (DEFAULT 'csv', HEADER)", O::none, O::none},
    {"COPY csv (\"null\", delimiter) FROM STDIN", O::none, O::none},
    {"COPY stdin FROM STDIN", O::none, O::none},
    {"COPY (SELECT 'csv', 1 AS delimiter, '(' FROM t) TO STDOUT", O::none, O::none},
    {"COPY (SELECT 1 AS \"from\" FROM stdin) TO STDOUT", O::none, O::none},
    {"COPY t FROM STDIN WHERE csv = 'x' AND delimiter IS NULL", O::none, O::none},
    {"COPY t FROM STDIN /* (FORMAT csv) /* nested */ csv */ -- csv\n", O::none, O::none},
    {"COPY t FROM STDIN (FORMAT /* csv */ text) -- (FORMAT csv)", O::none, O::none},
    {"COPY (SELECT $q$ ) TO STDOUT (FORMAT csv) $q$) TO STDOUT", O::none, O::none},
    {"COPY (SELECT $1, a$b FROM t) TO STDOUT CSV", O::csv, O::csv},
    // A backslash escapes a quote only in E'...', or in '...' without standard strings.
    {"COPY (SELECT E'\\') TO STDOUT CSV --') TO STDOUT') TO STDOUT", O::none, O::none},
    {"COPY (SELECT '\\') TO STDOUT CSV --') TO STDOUT') TO STDOUT", O::csv, O::none},
    {"COPY (SELECT 'it''s', \"a\"\"b\") TO STDOUT", O::none, O::none},
    {"COPY (SELECT U&'\\0063sv', x'ff') TO STDOUT (FORMAT U&'\\0063sv')", O::csv, O::csv},
    // A FORMAT written with escapes left as they are is taken for csv, to be safe.
    {"COPY t FROM STDIN (FORMAT E'te\\170t')", O::csv, O::csv},
    // No top-level FROM STDIN or TO STDOUT.
    {"COPY t FROM '/tmp/file'", O::unreadable, O::unreadable},
    {"COPY (SELECT 1 FROM stdin", O::unreadable, O::unreadable},
    {"", O::unreadable, O::unreadable},
};

void checkOptions() {
    for (const OptionCase &c : options) {
        for (bool off : {false, true}) {
            ++checked;
            const O got = kovra::copyDataOption(c.sql, off);
            const O want = off ? c.off : c.on;
            if (got != want) {
                ++failures;
                std::printf("options of %s (standard strings %s): got %d, want %d\n",
                            printable(c.sql).c_str(), off ? "off" : "on", static_cast<int>(got),
                            static_cast<int>(want));
            }
        }
    }
}

}  // namespace

int main() {
    checkEscapes();
    checkRows();
    checkRoundTrips();
    checkBytea();
    checkOptions();
    std::printf("kovra_copytext_test: %ld checked, %d failed\n", checked, failures);
    return failures == 0 ? 0 : 1;
}
