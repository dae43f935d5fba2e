// The `:name` placeholder scanner: one pass over the statement text that knows just enough
// of PostgreSQL's lexical rules to tell a placeholder from a colon that belongs to something
// else.
#include "kovra/named.h"

namespace kovra {

namespace {

// Bytes that may begin a name: letters, underscore and any byte of a multibyte character.
inline bool nameStart(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// Bytes that may continue a placeholder name or a dollar-quote tag.
inline bool nameChar(unsigned char c) noexcept {
    return nameStart(c) || (c >= '0' && c <= '9');
}

// Bytes that continue an SQL word (identifier, keyword or number): PostgreSQL also allows $.
inline bool wordChar(unsigned char c) noexcept { return nameChar(c) || c == '$'; }

inline bool isSpace(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The last byte of the previous token ends an operand: a word, a literal, a quoted
// identifier, a dollar-quoted body, or a closing bracket. Inside brackets, a colon after an
// operand separates the bounds of an array slice.
inline bool endsOperand(unsigned char c) noexcept {
    return wordChar(c) || c == ')' || c == ']' || c == '\'' || c == '"';
}

class Scanner {
public:
    Scanner(std::string_view sql, bool backslashEscapes, PlaceholderScan &out) noexcept
        : s_(sql), n_(sql.size()), backslash_(backslashEscapes), out_(out) {}

    void run() {
        out_.placeholders.clear();
        out_.names.clear();
        out_.positional = std::string_view::npos;
        while (i_ < n_) step();
    }

private:
    unsigned char at(std::size_t k) const noexcept {
        return k < n_ ? static_cast<unsigned char>(s_[k]) : 0;
    }

    void step() {
        const unsigned char c = at(i_);
        if (isSpace(c)) {
            ++i_;
            return;
        }
        switch (c) {
        case '-':
            if (at(i_ + 1) == '-') {
                skipLineComment();
                return;
            }
            break;
        case '/':
            if (at(i_ + 1) == '*') {
                skipBlockComment();
                return;
            }
            break;
        case '\'':
            skipLiteral(backslash_);
            last_ = '\'';
            return;
        case '"':
            skipQuotedIdentifier();
            last_ = '"';
            return;
        case '$':
            dollar();
            return;
        case '[':
            ++brackets_;
            break;
        case ']':
            if (brackets_ > 0) --brackets_;
            break;
        case ':':
            colon();
            return;
        default:
            if (wordChar(c)) {
                word();
                return;
            }
            break;
        }
        last_ = c;
        ++i_;
    }

    // An identifier, keyword or number, taken whole so that its bytes are never mistaken for
    // the start of something else; E'...' begins an escape-string literal.
    void word() {
        const std::size_t start = i_;
        while (i_ < n_ && wordChar(at(i_))) ++i_;
        last_ = at(i_ - 1);
        if (i_ - start == 1 && (s_[start] == 'E' || s_[start] == 'e') && at(i_) == '\'') {
            skipLiteral(true);
            last_ = '\'';
        }
    }

    void skipLineComment() noexcept {
        while (i_ < n_ && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
    }

    // /* ... */ comments nest in PostgreSQL; an unclosed one runs to the end of the text.
    void skipBlockComment() noexcept {
        int depth = 0;
        while (i_ < n_) {
            if (s_[i_] == '/' && at(i_ + 1) == '*') {
                ++depth;
                i_ += 2;
            } else if (s_[i_] == '*' && at(i_ + 1) == '/') {
                i_ += 2;
                if (--depth == 0) return;
            } else {
                ++i_;
            }
        }
    }

    // From the opening quote past the closing one; '' is a quote inside the literal, and with
    // escapes a backslash takes the next byte whatever it is.
    void skipLiteral(bool escapes) noexcept {
        ++i_;
        while (i_ < n_) {
            const char c = s_[i_];
            if (escapes && c == '\\') {
                i_ += 2;
            } else if (c == '\'') {
                if (at(i_ + 1) == '\'') {
                    i_ += 2;
                } else {
                    ++i_;
                    return;
                }
            } else {
                ++i_;
            }
        }
        i_ = n_;
    }

    void skipQuotedIdentifier() noexcept {
        ++i_;
        while (i_ < n_) {
            if (s_[i_] == '"') {
                if (at(i_ + 1) == '"') {
                    i_ += 2;
                } else {
                    ++i_;
                    return;
                }
            } else {
                ++i_;
            }
        }
    }

    // A $ inside a word belongs to it; $digits is a positional parameter; $tag$ opens a
    // dollar-quoted body that runs to the same $tag$ (or to the end of the text).
    void dollar() {
        if (i_ > 0 && wordChar(at(i_ - 1))) {
            // Right after a placeholder name or a parameter number (a word takes its own $).
            ++i_;
            last_ = '$';
            return;
        }
        const unsigned char next = at(i_ + 1);
        if (next >= '0' && next <= '9') {
            if (out_.positional == std::string_view::npos) out_.positional = i_;
            ++i_;
            while (i_ < n_ && at(i_) >= '0' && at(i_) <= '9') ++i_;
            last_ = '0';
            return;
        }
        std::size_t j = i_ + 1;
        if (nameStart(next)) {
            while (j < n_ && nameChar(at(j))) ++j;
        }
        if (at(j) != '$') {
            ++i_;
            last_ = '$';
            return;
        }
        const std::string_view tag = s_.substr(i_, j + 1 - i_);
        const std::size_t close = s_.find(tag, j + 1);
        i_ = close == std::string_view::npos ? n_ : close + tag.size();
        last_ = '$';
    }

    void colon() {
        const unsigned char next = at(i_ + 1);
        if (next == ':' || next == '=') {  // a cast or a named argument
            i_ += 2;
            last_ = next;
            return;
        }
        const bool afterWord = i_ > 0 && wordChar(at(i_ - 1));
        const bool slice = brackets_ > 0 && endsOperand(last_);
        if (!nameStart(next) || afterWord || slice) {
            ++i_;
            last_ = ':';
            return;
        }
        const std::size_t start = i_;
        std::size_t j = i_ + 1;
        while (j < n_ && nameChar(at(j))) ++j;
        const std::string_view name = s_.substr(start + 1, j - start - 1);
        out_.placeholders.push_back({start, j - start, numberOf(name)});
        i_ = j;
        last_ = 'a';
    }

    int numberOf(std::string_view name) {
        for (std::size_t k = 0; k < out_.names.size(); ++k) {
            if (out_.names[k] == name) return static_cast<int>(k) + 1;
        }
        out_.names.push_back(name);
        return static_cast<int>(out_.names.size());
    }

    std::string_view s_;
    std::size_t n_;
    bool backslash_;
    PlaceholderScan &out_;
    std::size_t i_ = 0;
    int brackets_ = 0;
    unsigned char last_ = 0;  // last byte of the previous token; 0 at the start
};

}  // namespace

void scanPlaceholders(std::string_view sql, bool backslashEscapes, PlaceholderScan &out) {
    Scanner(sql, backslashEscapes, out).run();
}

void rewritePlaceholders(std::string_view sql, const PlaceholderScan &scan, std::string &out) {
    out.reserve(out.size() + sql.size() + scan.placeholders.size() * 4);
    std::size_t from = 0;
    char digits[16];
    for (const Placeholder &p : scan.placeholders) {
        out.append(sql.data() + from, p.offset - from);
        int len = 0;
        for (int v = p.number; v > 0; v /= 10) digits[len++] = static_cast<char>('0' + v % 10);
        out.push_back('$');
        while (len > 0) out.push_back(digits[--len]);
        from = p.offset + p.length;
    }
    out.append(sql.data() + from, sql.size() - from);
}

}  // namespace kovra
