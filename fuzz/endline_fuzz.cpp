// libFuzzer target for the COPY end-line tracker (src/connection/endline.cpp): arbitrary data
// cut into pieces of arbitrary sizes, as Tcl hands its buffers over. After every piece the
// tracker must agree with a plain look at all the data so far: the piece ends the COPY when
// it is not empty and the data so far ends with a line holding only a backslash and a period.
// Run by make fuzz for a fixed number of inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection/endline.h"

namespace {

bool endsWithEndLine(const std::string &all) {
    if (all.size() < 3 || all.compare(all.size() - 3, 3, "\\.\n") != 0) return false;
    return all.size() == 3 || all[all.size() - 4] == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte says how many of the following bytes give piece sizes (0 to 8 each,
    // used in turn); the rest is the data.
    std::size_t sizes = data[0] % 16;
    if (1 + sizes > size) return 0;
    const std::uint8_t *cuts = data + 1;
    const char *bytes = reinterpret_cast<const char *>(data + 1 + sizes);
    std::size_t length = size - 1 - sizes;

    EndLineTracker tracker{};
    resetEndLine(tracker);
    std::string all;
    std::size_t at = 0;
    for (std::size_t piece = 0; at < length; ++piece) {
        std::size_t n = sizes == 0 ? length : cuts[piece % sizes] % 9;
        if (n > length - at) n = length - at;
        bool ended = feedEndLine(tracker, bytes + at, n);
        all.append(bytes + at, n);
        at += n;
        bool expected = n > 0 && endsWithEndLine(all);
        if (ended != expected) {
            std::fprintf(stderr, "endline_fuzz: piece %zu of %zu bytes: tracker says %d\n", piece,
                         n, ended);
            std::abort();
        }
        if (piece > 4 * length + 16) break;  // pieces of size 0 only: stop
    }
    return 0;
}
