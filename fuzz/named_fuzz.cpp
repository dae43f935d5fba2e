// libFuzzer target for the `:name` placeholder scanner. The first byte chooses the literal
// rules (bit 0: backslash escapes in plain literals), the rest is the statement. Besides
// never crashing, a scan must describe real placeholders, and rewriting must change nothing
// outside them:
//   - placeholders are in order, do not overlap, start with ':' and hold a whole name;
//   - one number per distinct name, numbered in order of first appearance;
//   - the rewritten text is the statement with each placeholder replaced by $number, and
//     scanning it again finds no placeholder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kovra/named.h"

namespace {

bool nameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c >= 0x80;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const bool backslash = (data[0] & 1) != 0;
    const std::string_view sql(reinterpret_cast<const char *>(data + 1), size - 1);

    kovra::PlaceholderScan scan;
    kovra::scanPlaceholders(sql, backslash, scan);

    std::size_t end = 0;
    int highest = 0;
    for (const kovra::Placeholder &p : scan.placeholders) {
        check(p.offset >= end && p.length >= 2 && p.offset + p.length <= sql.size());
        check(sql[p.offset] == ':');
        check(nameByte(static_cast<unsigned char>(sql[p.offset + 1])) &&
              !(sql[p.offset + 1] >= '0' && sql[p.offset + 1] <= '9'));
        for (std::size_t k = p.offset + 1; k < p.offset + p.length; ++k) {
            check(nameByte(static_cast<unsigned char>(sql[k])));
        }
        check(p.offset + p.length == sql.size() ||
              !nameByte(static_cast<unsigned char>(sql[p.offset + p.length])));
        check(p.number >= 1 && p.number <= highest + 1);
        if (p.number == highest + 1) ++highest;
        check(scan.names[p.number - 1] == sql.substr(p.offset + 1, p.length - 1));
        end = p.offset + p.length;
    }
    check(static_cast<std::size_t>(highest) == scan.names.size());

    std::string out;
    kovra::rewritePlaceholders(sql, scan, out);
    std::size_t from = 0;
    std::size_t pos = 0;
    for (const kovra::Placeholder &p : scan.placeholders) {
        const std::size_t keep = p.offset - from;
        check(out.compare(pos, keep, sql.data() + from, keep) == 0);
        pos += keep;
        const std::string number = "$" + std::to_string(p.number);
        check(out.compare(pos, number.size(), number) == 0);
        pos += number.size();
        from = p.offset + p.length;
    }
    check(out.size() - pos == sql.size() - from);
    check(out.compare(pos, std::string::npos, sql.data() + from, sql.size() - from) == 0);

    kovra::PlaceholderScan again;
    kovra::scanPlaceholders(out, backslash, again);
    check(again.placeholders.empty());
    return 0;
}
