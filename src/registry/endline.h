// Finding the end-of-data line of COPY FROM STDIN in data that reaches the connection in
// pieces of any size: Tcl hands over its buffers as they fill, so a line (the end line
// included) may begin in one piece and end in a later one. Plain bytes in, a yes or no out;
// nothing here knows Tcl or libpq.
#pragma once

#include <cstddef>

// Where the data written so far stands within its current line. A zeroed tracker stands
// at the start of the data, which is the start of a line.
struct EndLineTracker {
    // Bytes of the current line so far when they are the beginning of the end line's
    // text (0, 1 or 2), or -1 once the line can no longer be the end line.
    int matched;
};

// Puts the tracker back at the start of a line, as at the start of a COPY.
void resetEndLine(EndLineTracker &tracker) noexcept;

// Takes the next count bytes of the data. True when they end with the end line: a line
// holding only a backslash and a period, begun at a line start (in this piece or an earlier
// one) and ended by a newline that is the last byte given. An end line followed by more
// bytes in the same piece is data. A row whose last value ends in a backslash and a period
// is data too, however the pieces fall: its line holds more than the two bytes.
bool feedEndLine(EndLineTracker &tracker, const char *data, std::size_t count) noexcept;
