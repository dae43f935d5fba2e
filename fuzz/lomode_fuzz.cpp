// libFuzzer target for the mode arguments of pg_lo_open and pg_lo_creat
// (src/commands/lo_modes.cpp): arbitrary bytes, and text put together from mode names, bars
// and near misses chosen by the bytes. Checked against plain models of both grammars: the
// same mode bits (only INV_READ and INV_WRITE, never none on success), the same choice of
// message on failure, and the canonical spelling of every mode read back to the same bits.
// Run by make fuzz for a fixed number of inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/lo_modes.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &text) {
    std::fprintf(stderr, "lomode_fuzz: %s for \"%s\"\n", what, text.c_str());
    std::abort();
}

int openModel(const std::string &text) {
    if (text.empty() || text.size() > 2) return 0;
    int mode = 0;
    for (char c : text) {
        if (c == 'r' || c == 'R') mode |= INV_READ;
        else if (c == 'w' || c == 'W') mode |= INV_WRITE;
        else return 0;
    }
    return mode;
}

// The pg_lo_creat grammar: the tokens between bars, empty ones skipped.
int creatModel(const std::string &text, bool *laterToken) {
    int mode = 0;
    bool any = false;
    std::size_t start = 0;
    *laterToken = false;
    while (start <= text.size()) {
        std::size_t bar = text.find('|', start);
        if (bar == std::string::npos) bar = text.size();
        std::string token = text.substr(start, bar - start);
        start = bar + 1;
        if (token.empty()) continue;
        if (token == "INV_READ") mode |= INV_READ;
        else if (token == "INV_WRITE") mode |= INV_WRITE;
        else {
            *laterToken = any;
            return 0;
        }
        any = true;
    }
    return mode;
}

void check(const std::string &text) {
    int open = openModeBits(text.data(), text.size());
    if (open != openModel(text)) fail("pg_lo_open mode differs from the model", text);
    if ((open & ~(INV_READ | INV_WRITE)) != 0) fail("pg_lo_open mode has other bits", text);

    bool later = false, laterModel = false;
    int creat = creatModeBits(text.data(), text.size(), &later);
    int model = creatModel(text, &laterModel);
    if (creat != model) fail("pg_lo_creat mode differs from the model", text);
    if ((creat & ~(INV_READ | INV_WRITE)) != 0) fail("pg_lo_creat mode has other bits", text);
    if (creat == 0 && later != laterModel) fail("pg_lo_creat chose the wrong message", text);
}

// The canonical spellings of every mode read back to their bits.
void checkSpellings() {
    const struct { const char *open; const char *creat; int bits; } spellings[] = {
        {"r", "INV_READ", INV_READ},
        {"w", "INV_WRITE", INV_WRITE},
        {"rw", "INV_READ|INV_WRITE", INV_READ | INV_WRITE},
    };
    for (const auto &s : spellings) {
        std::string open = s.open, creat = s.creat;
        bool later = false;
        if (openModeBits(open.data(), open.size()) != s.bits) fail("spelling misread", open);
        if (creatModeBits(creat.data(), creat.size(), &later) != s.bits) fail("spelling misread", creat);
    }
}

const std::string pieces[] = {"INV_READ", "INV_WRITE", "|", "||", "INV_REA", "INV_WRITEX",
                              "inv_read", " ", "r", "W", "", std::string(1, '\0')};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool spelled = (checkSpellings(), true);
    (void)spelled;
    check(std::string(reinterpret_cast<const char *>(data), size));

    std::string made;
    for (std::size_t i = 0; i < size && i < 16; ++i) {
        made += pieces[data[i] % (sizeof pieces / sizeof pieces[0])];
    }
    check(made);
    return 0;
}
