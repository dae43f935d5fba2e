// Unit test of the COPY FROM STDIN end-line tracker: every way of cutting the data into
// pieces must find the end line exactly where a reader of the whole data would.
//
// Run by `make test`; exits non-zero and names the first failing input otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "registry/endline.h"

namespace {

// The end line as a reader of everything written so far sees it: the data ends with a
// backslash, a period and a newline that form a line of their own.
bool endsWithEndLine(const std::string &data) {
    std::size_t n = data.size();
    if (n < 3 || data.compare(n - 3, 3, "\\.\n") != 0) return false;
    return n == 3 || data[n - 4] == '\n';
}

std::string printable(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

int failures = 0;
long checked = 0;

// Feeds data cut at the positions whose bits are set in cuts (bit i: a cut after byte i)
// and compares the answer after every piece with the reader's.
void checkSplit(const std::string &data, unsigned long cuts) {
    EndLineTracker tracker{};
    resetEndLine(tracker);
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        bool last = i + 1 == data.size();
        if (!last && (cuts & (1UL << i)) == 0) continue;
        bool got = feedEndLine(tracker, data.data() + start, i + 1 - start);
        bool want = endsWithEndLine(data.substr(0, i + 1));
        ++checked;
        if (got != want && failures++ < 10) {
            std::printf("FAIL: \"%s\" cut after bytes 0x%lx: piece ending at %zu gave %d, want %d\n",
                        printable(data).c_str(), cuts, i, got, want);
        }
        start = i + 1;
    }
}

// Every split of data when it is short, a spread of them otherwise.
void checkAllSplits(const std::string &data) {
    if (data.empty()) return;
    std::size_t gaps = data.size() - 1;
    if (gaps <= 12) {
        for (unsigned long cuts = 0; cuts < (1UL << gaps); ++cuts) checkSplit(data, cuts);
        return;
    }
    unsigned long state = 12345;
    for (int round = 0; round < 4000; ++round) {
        state = state * 6364136223846793005UL + 1442695040888963407UL;
        checkSplit(data, state >> 16);
    }
}

}  // namespace

int main() {
    // Every text of up to six bytes over the bytes that matter.
    const char alphabet[] = {'\\', '.', '\n', 'x', '\r'};
    const int letters = sizeof alphabet;
    for (int length = 1; length <= 6; ++length) {
        std::vector<int> digits(length, 0);
        for (;;) {
            std::string data;
            for (int d : digits) data += alphabet[d];
            checkAllSplits(data);
            int i = 0;
            while (i < length && ++digits[i] == letters) digits[i++] = 0;
            if (i == length) break;
        }
    }

    // Rows as scripts write them.
    const char *const rows[] = {
        "1\tone\n2\ttwo\n\\.\n",
        "1\tends in \\\\.\n2\tafter\n\\.\n",   // a value ending in a backslash and a period
        "\\\\.\n\\.\n",                         // a value that is just that
        "1\n\\.\n2\n",                          // the end line followed by more data
        "1\n\\.\r\n",                           // CR LF: no end line
        "\\..\n\\.\n",
        "\n\n\\.\n",
        "a\\.\nb\\.\n\\.\n",
    };
    for (const char *row : rows) checkAllSplits(row);

    // The first piece of a COPY starts a line, and so does every piece after an end line.
    {
        EndLineTracker tracker{};
        resetEndLine(tracker);
        bool first = feedEndLine(tracker, "\\", 1);
        resetEndLine(tracker);
        bool second = feedEndLine(tracker, ".\n", 2);
        ++checked;
        if (first || second) {
            std::printf("FAIL: a reset tracker took a new COPY's first bytes as the rest of a line\n");
            ++failures;
        }
    }

    if (failures > 0) {
        std::printf("endline: %d of %ld checks failed\n", failures, checked);
        return 1;
    }
    std::printf("endline: %ld checks passed\n", checked);
    return 0;
}
