// Finding the end-of-data line of COPY FROM STDIN in data that reaches the connection in
// pieces of any size: Tcl hands over its buffers as they fill, so a line (the end line
// included) may begin in one piece and end in a later one. The same pieces are checked to be
// UTF-8, whose characters may be cut between two pieces just as well. Plain bytes in, a yes
// or no out; nothing here knows Tcl or libpq.
#pragma once

#include <cstddef>

// Where the data written so far stands within its current line and its current character.
// A zeroed tracker stands at the start of the data, which is the start of a line.
struct EndLineTracker {
    // Bytes of the current line so far when they are the beginning of the end line's
    // text (0, 1 or 2), or -1 once the line can no longer be the end line.
    int matched;
    // Continuation bytes that the last character begun still needs (0 between characters),
    // and the range the first of them must fall in.
    int utf8Missing;
    unsigned char utf8Low, utf8High;
    // 1 once a piece that is not UTF-8 was refused: the COPY can then only fail.
    int refused;
};

// Puts the tracker back at the start of the data, as at the start of a COPY.
void resetEndLine(EndLineTracker &tracker) noexcept;

// Takes the next count bytes of the data. True when they end with the end line: a line
// holding only a backslash and a period, begun at a line start (in this piece or an earlier
// one) and ended by a newline that is the last byte given. An end line followed by more
// bytes in the same piece is data. A row whose last value ends in a backslash and a period
// is data too, however the pieces fall: its line holds more than the two bytes.
bool feedEndLine(EndLineTracker &tracker, const char *data, std::size_t count) noexcept;

// True when the next count bytes go on with the data as well-formed UTF-8 (a character may
// stay incomplete at the end, for the next piece to finish); the tracker then stands after
// them. False at the first byte that no UTF-8 text can hold there: an invalid byte, a broken
// or overlong sequence, a surrogate or a code point beyond U+10FFFF. The tracker's character
// state is then unchanged.
bool continuesUtf8(EndLineTracker &tracker, const char *data, std::size_t count) noexcept;
