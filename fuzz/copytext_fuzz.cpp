// libFuzzer target for the COPY text format. The input is read three ways:
//   - as one row of COPY text: splitting it never reads or writes outside the row and its
//     buffers, and every field lies inside the values buffer;
//   - as field values separated by 0xFF bytes (a byte that is not UTF-8), a byte after
//     each 0xFE marking that field NULL: escaping the values into a row and splitting the
//     row again gives back exactly the same fields, and the row holds no newline but its
//     last byte, so no value can end a row or form the end marker early;
//   - as SQL text whose COPY options are read: reading never leaves the text, and the input
//     hidden in a dollar-quoted string or a comment of a COPY statement changes nothing,
//     nor does text after a top-level WHERE.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/copytext.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Value {
    std::string bytes;
    bool null;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string values;
    std::vector<kovra::CopyField> fields;

    kovra::parseCopyRow(input, values, fields);
    check(!fields.empty());
    for (const kovra::CopyField &f : fields) {
        check(f.offset <= values.size() && f.length <= values.size() - f.offset);
        check(!f.null || f.length == 0);
    }

    std::vector<Value> wanted(1);
    for (std::size_t i = 0; i < size; ++i) {
        const char c = input[i];
        if (c == '\xff') {
            wanted.emplace_back();
        } else if (c == '\xfe') {
            wanted.back().null = true;
        } else {
            wanted.back().bytes.push_back(c);
        }
    }
    std::string row;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        if (k > 0) row.push_back('\t');
        if (wanted[k].null) {
            kovra::appendCopyNull(row);
        } else {
            kovra::escapeCopyField(wanted[k].bytes, row);
        }
    }
    row.push_back('\n');
    check(row.find('\n') == row.size() - 1);
    check(row != "\\.\n");
    kovra::parseCopyRow(row, values, fields);
    check(fields.size() == wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        check(fields[k].null == wanted[k].null);
        if (!wanted[k].null) {
            check(values.compare(fields[k].offset, fields[k].length, wanted[k].bytes) == 0);
        }
    }

    using kovra::CopyDataOption;
    for (bool backslashQuotes : {false, true}) {
        kovra::copyDataOption(input, backslashQuotes);
        if (input.find("$fz$") == std::string_view::npos) {
            const std::string hidden = "COPY (SELECT $fz$ " + std::string(input) + " $fz$) TO STDOUT";
            check(kovra::copyDataOption(hidden, backslashQuotes) == CopyDataOption::none);
        }
        if (input.find("*/") == std::string_view::npos && input.find("/*") == std::string_view::npos) {
            const std::string comment =
                "COPY t FROM STDIN /* " + std::string(input) + " */ (FORMAT csv)";
            check(kovra::copyDataOption(comment, backslashQuotes) == CopyDataOption::csv);
        }
        const std::string where = "COPY t FROM STDIN (ENCODING 'x') WHERE " + std::string(input);
        check(kovra::copyDataOption(where, backslashQuotes) == CopyDataOption::encoding);
    }
    return 0;
}
