// The access-mode bits of libpq's large-object calls, from libpq's own header when it is
// installed, else with libpq's values.
#pragma once

#if __has_include(<libpq/libpq-fs.h>)
#include <libpq/libpq-fs.h>
#endif

#ifndef INV_WRITE
#define INV_WRITE 0x00020000
#endif
#ifndef INV_READ
#define INV_READ 0x00040000
#endif

#include <cstddef>

// The mode bits of a pg_lo_open mode: one or two letters, each r or w in either case ("r",
// "w", "rw", "Wr" and the like). 0 for any other text.
int openModeBits(const char *text, std::size_t length) noexcept;

// The mode bits of a pg_lo_creat mode such as "INV_READ|INV_WRITE". The text is split at
// every "|"; runs of bars and bars at either end make no empty tokens, and blanks belong to
// the tokens, which are matched exactly, letter case included. 0 when a token is not a mode
// name or there is none: *laterToken then tells whether the first token was good and a later
// one was not.
int creatModeBits(const char *text, std::size_t length, bool *laterToken) noexcept;
