// Reading the mode arguments of pg_lo_open and pg_lo_creat.
#include "commands/lo_modes.h"

#include <cstring>

namespace {

// One letter of a pg_lo_open mode: its mode bit, or 0 for a letter that is not r, R, w, W.
int modeBit(char c) noexcept {
    switch (c) {
    case 'r':
    case 'R': return INV_READ;
    case 'w':
    case 'W': return INV_WRITE;
    default: return 0;
    }
}

// The mode bit named by one token of a pg_lo_creat mode (exact, case-sensitive), or 0.
int tokenBit(const char *token, std::size_t length) noexcept {
    if (length == 8 && std::memcmp(token, "INV_READ", 8) == 0) return INV_READ;
    if (length == 9 && std::memcmp(token, "INV_WRITE", 9) == 0) return INV_WRITE;
    return 0;
}

}  // namespace

int openModeBits(const char *text, std::size_t length) noexcept {
    if (length != 1 && length != 2) return 0;
    int mode = 0;
    for (std::size_t i = 0; i < length; ++i) {
        int bit = modeBit(text[i]);
        if (bit == 0) return 0;
        mode |= bit;
    }
    return mode;
}

int creatModeBits(const char *text, std::size_t length, bool *laterToken) noexcept {
    const char *end = text + length;
    int mode = 0;
    *laterToken = false;
    for (const char *p = text; p < end;) {
        if (*p == '|') {
            ++p;
            continue;
        }
        const char *tokenEnd = p;
        while (tokenEnd < end && *tokenEnd != '|') ++tokenEnd;
        int bit = tokenBit(p, static_cast<std::size_t>(tokenEnd - p));
        if (bit == 0) {
            *laterToken = mode != 0;
            return 0;
        }
        mode |= bit;
        p = tokenEnd;
    }
    return mode;
}
