// The key under which pg_listen keeps a relation name: the name as the server takes it for
// an identifier. Plain bytes in and out; nothing here knows Tcl or libpq.
#pragma once

#include <cstddef>

// The server keeps at most this many bytes of an identifier and cuts a longer one.
constexpr std::size_t kIdentifierBytes = 63;

// Writes the key of the relation name (length bytes of UTF-8) into key, which has room for
// length + 1 bytes, ends it with a NUL and returns its length. A name in double quotes
// loses its first and last bytes and keeps its case (a lone double quote gives the empty
// key); any other name is lowered byte by byte, A-Z only, like an unquoted SQL identifier.
// A key longer than the server keeps is cut as the server cuts it: to 63 bytes, back to
// the start of a character.
std::size_t normaliseRelationName(const char *name, std::size_t length, char *key) noexcept;
