// The end-line tracker of COPY FROM STDIN, and its check that the data is UTF-8.
#include "connection/endline.h"

#include <cstdint>
#include <cstring>

namespace {

// The text of the end line, without its newline.
const char kEndText[] = "\\.";
constexpr int kEndTextLength = 2;
constexpr int kNotEndLine = -1;

// The state after the current line, standing at matched, goes on with the n bytes at p,
// none of them a newline.
int advance(int matched, const char *p, std::size_t n) noexcept {
    if (matched == kNotEndLine) return kNotEndLine;
    if (n > static_cast<std::size_t>(kEndTextLength - matched)) return kNotEndLine;
    if (std::memcmp(p, kEndText + matched, n) != 0) return kNotEndLine;
    return matched + static_cast<int>(n);
}

}  // namespace

void resetEndLine(EndLineTracker &tracker) noexcept {
    tracker.matched = 0;
    tracker.utf8Missing = 0;
    tracker.utf8Low = 0x80;
    tracker.utf8High = 0xBF;
    tracker.refused = 0;
}

bool feedEndLine(EndLineTracker &tracker, const char *data, std::size_t count) noexcept {
    if (count == 0) return false;

    // Bytes after the last newline of the piece. Rows are short, so this stops early; a
    // piece without a newline is looked at once.
    std::size_t tail = 0;
    while (tail < count && data[count - 1 - tail] != '\n') ++tail;
    if (tail == count) {
        tracker.matched = advance(tracker.matched, data, count);
        return false;
    }
    if (tail > 0) {
        tracker.matched = advance(0, data + count - tail, tail);
        return false;
    }

    // The piece ends with a newline. The line it ends is the end line when its text is
    // exactly the two bytes: look back at most three bytes for the newline before it.
    std::size_t body = 0;
    while (body < count - 1 && body <= static_cast<std::size_t>(kEndTextLength) &&
           data[count - 2 - body] != '\n') {
        ++body;
    }
    int state;
    if (body > static_cast<std::size_t>(kEndTextLength)) {
        state = kNotEndLine;
    } else if (body == count - 1) {
        state = advance(tracker.matched, data, body);  // the line began in an earlier piece
    } else {
        state = advance(0, data + count - 1 - body, body);
    }
    tracker.matched = 0;
    return state == kEndTextLength;
}

bool continuesUtf8(EndLineTracker &tracker, const char *data, std::size_t count) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    int missing = tracker.utf8Missing;
    unsigned char low = tracker.utf8Low, high = tracker.utf8High;
    std::size_t i = 0;
    while (i < count) {
        if (missing == 0) {
            // Most of the data is ASCII: skip it eight bytes at a time.
            while (count - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if ((word & 0x8080808080808080ULL) != 0) break;
                i += 8;
            }
            if (i == count) break;
        }
        const unsigned char b = p[i++];
        if (missing > 0) {
            if (b < low || b > high) return false;
            --missing;
            low = 0x80;
            high = 0xBF;
            continue;
        }
        if (b < 0x80) continue;
        // The lead byte: how many bytes follow, and where the first of them may fall so that
        // the character is neither overlong, nor a surrogate, nor beyond U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) {
            missing = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            missing = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            missing = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
    }
    tracker.utf8Missing = missing;
    tracker.utf8Low = low;
    tracker.utf8High = high;
    return true;
}
