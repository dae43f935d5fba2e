// The key of a relation name for pg_listen.
#include "commands/relname.h"

#include <cstring>

std::size_t normaliseRelationName(const char *name, std::size_t length, char *key) noexcept {
    std::size_t kept;
    if (length > 0 && name[0] == '"') {
        kept = length >= 2 ? length - 2 : 0;
        std::memcpy(key, name + 1, kept);
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            char c = name[i];
            key[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        kept = length;
    }
    if (kept > kIdentifierBytes) {
        kept = kIdentifierBytes;
        // A UTF-8 continuation byte (10xxxxxx) does not start a character.
        while (kept > 0 && (static_cast<unsigned char>(key[kept]) & 0xC0) == 0x80) --kept;
    }
    key[kept] = '\0';
    return kept;
}
