// Unit test of the COPY FROM STDIN end-line tracker: every way of cutting the data into
// pieces must find the end line, and refuse data that is not UTF-8, exactly where a reader
// of the whole data would.
//
// Run by `make test`; exits non-zero and names the first failing input otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connection/endline.h"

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

// The UTF-8 check as a reader of everything written so far sees it: every complete
// character decodes to a scalar value in its shortest form, and the bytes of an unfinished
// last character can still be finished into one (the lowest or the highest continuation
// bytes do that when anything does: each invalid range of code points is one interval).
bool decodes(const std::string &s, std::size_t at, std::size_t length) {
    unsigned long cp = static_cast<unsigned char>(s[at]) & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char b = static_cast<unsigned char>(s[at + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= least[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

bool utf8SoFar(const std::string &data) {
    std::size_t at = 0;
    while (at < data.size()) {
        unsigned char lead = static_cast<unsigned char>(data[at]);
        std::size_t length =
            lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || lead > 0xF7) return false;
        if (at + length <= data.size()) {
            if (!decodes(data, at, length)) return false;
            at += length;
            continue;
        }
        std::string low = data.substr(at), high = low;
        low.append(at + length - data.size(), '\x80');
        high.append(at + length - data.size(), '\xBF');
        return decodes(low, 0, length) || decodes(high, 0, length);
    }
    return true;
}

// Feeds data to the UTF-8 check cut as checkSplit cuts it, until a piece is refused, and
// compares each answer with the reader's.
void checkUtf8Split(const std::string &data, unsigned long cuts) {
    EndLineTracker tracker{};
    resetEndLine(tracker);
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i + 1 != data.size() && (cuts & (1UL << i)) == 0) continue;
        bool got = continuesUtf8(tracker, data.data() + start, i + 1 - start);
        bool want = utf8SoFar(data.substr(0, i + 1));
        ++checked;
        if (got != want && failures++ < 10) {
            std::printf("FAIL: UTF-8 check of %zu bytes cut after bytes 0x%lx: piece ending at %zu "
                        "gave %d, want %d\n", data.size(), cuts, i, got, want);
        }
        if (!got) return;
        start = i + 1;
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

    // UTF-8 cut at every place: characters of one to four bytes, and the sequences that no
    // UTF-8 text holds (a surrogate, overlong forms, beyond U+10FFFF, stray or missing
    // continuation bytes, bytes that never occur).
    const char *const texts[] = {
        "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
        "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xC2\x80",
        "a\xED\xA0\x80" "b", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "x\x80", "\xC3x", "\xE2\x82x", "\xFF", "ab\xC3",
        // Runs of ASCII long enough to be skipped a word at a time.
        "01234567\x80", "0123456789" "\xED\xA0\x80", "0123456789" "ab\xC3",
        "01234567\xC3\xA9" "8\xE2\x82\xAC", "\xED\xA0\x80" "01234567", "0123456\xFF" "89",
        "\xC3\xA9" "01234567" "\xC3", "\xFF" "1234567", "\xC3" "12345678",
    };
    for (const char *text : texts) {
        std::string data(text);
        for (unsigned long cuts = 0; cuts < (1UL << (data.size() - 1)); ++cuts) {
            checkUtf8Split(data, cuts);
        }
    }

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
