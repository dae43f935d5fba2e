// libFuzzer target for the key of a pg_listen relation name (src/commands/relname.cpp):
// arbitrary bytes taken as the name. Checked against a plain model (a name in double quotes
// loses its first and last bytes, any other name is lowered A-Z only): the key is at most 63
// bytes, NUL-terminated, a prefix of the model's text and the whole of it when that fits; a
// cut falls at the start of a character and drops less than one character; the key is valid
// UTF-8 when the model's text is; and the key of an unquoted name is its own key. Each input
// is also repeated into a name long enough to be cut. Run by make fuzz for a fixed number of
// inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/relname.h"

namespace {

[[noreturn]] void fail(const char *what, std::size_t size) {
    std::fprintf(stderr, "relname_fuzz: %s (name of %zu bytes)\n", what, size);
    std::abort();
}

// Whether the bytes are valid UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF.
bool validUtf8(const std::string &s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3
                        : c >= 0xF0 && c < 0xF5 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        unsigned long cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string key(const std::string &name) {
    std::vector<char> buffer(name.size() + 1, '\x7f');
    std::size_t length = normaliseRelationName(name.data(), name.size(), buffer.data());
    if (length > name.size() || buffer[length] != '\0') fail("key not terminated", name.size());
    return std::string(buffer.data(), length);
}

void checkName(const std::string &name) {
    std::size_t size = name.size();
    bool quoted = size > 0 && name[0] == '"';
    std::string model;
    if (quoted) {
        if (size >= 2) model = name.substr(1, size - 2);
    } else {
        model = name;
        for (char &c : model) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }

    std::string k = key(name);
    if (k.size() > kIdentifierBytes) fail("key longer than 63 bytes", size);
    if (model.compare(0, k.size(), k) != 0) fail("key is not a prefix of the name", size);
    if (model.size() <= kIdentifierBytes && k != model) fail("short name was cut", size);
    if (k.size() < model.size()) {
        if ((static_cast<unsigned char>(model[k.size()]) & 0xC0) == 0x80 && !k.empty()) {
            fail("cut inside a character", size);
        }
        if (validUtf8(model) && k.size() + 4 <= kIdentifierBytes) {
            fail("cut dropped more than a character", size);
        }
    }
    if (validUtf8(model) && !validUtf8(k)) fail("valid name gave an invalid key", size);
    if (!quoted && !k.empty() && k[0] != '"' && key(k) != k) fail("key is not its own key", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string name(reinterpret_cast<const char *>(data), size);
    checkName(name);
    // The same bytes over and over, so that most inputs also make a name that must be cut.
    if (size > 0 && size <= kIdentifierBytes) {
        std::string repeated;
        while (repeated.size() <= kIdentifierBytes + 4) repeated += name;
        checkName(repeated);
    }
    return 0;
}
