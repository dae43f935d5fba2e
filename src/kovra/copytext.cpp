// PostgreSQL's COPY text format: escaping fields and splitting rows (see copytext.h).
#include "kovra/copytext.h"

namespace kovra {

namespace {

// The escape letter for a byte that may not stand as itself in a field, or 0.
char escapeLetter(unsigned char c) noexcept {
    // Tab separates fields, newline ends the row and backslash starts an escape, so these three
    // would change how the row splits if written raw.
    switch (c) {
    case '\\': return '\\';
    case '\t': return 't';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\v': return 'v';
    default: return 0;
    }
}

bool isOctal(char c) noexcept { return c >= '0' && c <= '7'; }

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Appends to out without clearing it, so a caller can build a whole row in one string. A value
// that is literally \N comes out as \\N and so doesn't read back as NULL.
void escapeCopyField(std::string_view value, std::string &out) {
    // Runs of bytes that need no escape go out in one piece.
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char letter = escapeLetter(static_cast<unsigned char>(value[i]));
        if (letter == 0) continue;
        // For "a<tab>b" this appends "a" at i = 1, then \t follows and run becomes 2; the append
        // after the loop adds "b".
        out.append(value.data() + run, i - run);
        out.push_back('\\');
        out.push_back(letter);
        run = i + 1;
    }
    out.append(value.data() + run, value.size() - run);
}

// Kept apart from escapeCopyField, which would double the backslash and turn the marker into text.
void appendCopyNull(std::string &out) { out.append("\\N", 2); }

// Fields are recorded as offsets into values, not pointers, because values may reallocate as it
// grows. Both outputs are overwritten on each call.
void parseCopyRow(std::string_view row, std::string &values, std::vector<CopyField> &fields) {
    values.clear();
    fields.clear();
    if (!row.empty() && row.back() == '\n') row.remove_suffix(1);
    const std::size_t n = row.size();
    std::size_t i = 0;
    for (;;) {
        CopyField field{values.size(), 0, false};
        const std::size_t start = i;
        while (i < n && row[i] != '\t') {
            char c = row[i++];
            // A backslash that is the last byte of the row has nothing to escape and is kept as
            // itself.
            if (c != '\\' || i == n) {
                values.push_back(c);
                continue;
            }
            c = row[i++];
            switch (c) {
            case 'b': values.push_back('\b'); break;
            case 'f': values.push_back('\f'); break;
            case 'n': values.push_back('\n'); break;
            case 'r': values.push_back('\r'); break;
            case 't': values.push_back('\t'); break;
            case 'v': values.push_back('\v'); break;
            case 'x': {
                int h = i < n ? hexValue(row[i]) : -1;
                if (h < 0) {
                    values.push_back('x');
                    break;
                }
                int value = h;
                ++i;
                if (i < n && (h = hexValue(row[i])) >= 0) {
                    value = value * 16 + h;
                    ++i;
                }
                values.push_back(static_cast<char>(value));
                break;
            }
            default:
                if (isOctal(c)) {
                    // Takes up to three octal digits in all: \101 goes 1, 8, 65, which is "A".
                    // \777 reaches 511, and the mask keeps 255.
                    int value = c - '0';
                    for (int k = 0; k < 2 && i < n && isOctal(row[i]); ++k) {
                        value = value * 8 + (row[i++] - '0');
                    }
                    values.push_back(static_cast<char>(value & 0xff));
                } else {
                    values.push_back(c);
                }
                break;
            }
        }
        // Only the unescaped field \N as a whole is NULL; \\N is the text "\N".
        field.null = i - start == 2 && row[start] == '\\' && row[start + 1] == 'N';
        // The loop has already stored the "N", so it is dropped and the field's length becomes 0.
        if (field.null) values.resize(field.offset);
        field.length = values.size() - field.offset;
        fields.push_back(field);
        // Tested before the tab is skipped, so "a<tab>" makes one more pass and gives a second,
        // empty field; an empty row gives one empty field.
        if (i >= n) break;
        ++i;  // the tab
    }
}

}  // namespace kovra
