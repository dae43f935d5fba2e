// PostgreSQL's COPY text format: escaping fields and splitting rows, and the options of a COPY
// statement that change the format (see copytext.h).
#include "kovra/copytext.h"

namespace kovra {

namespace {

struct EscapeTable {
    char letter[256] = {};
    constexpr EscapeTable() {
        letter[static_cast<unsigned char>('\\')] = '\\';
        letter[static_cast<unsigned char>('\t')] = 't';
        letter[static_cast<unsigned char>('\n')] = 'n';
        letter[static_cast<unsigned char>('\r')] = 'r';
        letter[static_cast<unsigned char>('\b')] = 'b';
        letter[static_cast<unsigned char>('\f')] = 'f';
        letter[static_cast<unsigned char>('\v')] = 'v';
    }
};
constexpr EscapeTable kEscapeTable;
const char (&kCopyEscapes)[256] = kEscapeTable.letter;

bool isOctal(char c) noexcept { return c >= '0' && c <= '7'; }

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- Reading the options of a COPY statement -------------------------------------------------

// One token of SQL text, as PostgreSQL's lexer splits it. value is a word in lower case (ASCII
// letters, as the server folds them), the content of a quoted name, or the content of a
// string; exact is false for a string whose content holds escapes that are not undone here.
struct Token {
    enum Kind { end, word, name, string, other } kind = end;
    char c = 0;  // the character of an other token
    std::string value;
    bool exact = true;
};

bool wordStart(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool wordPart(unsigned char c) noexcept { return wordStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool tagPart(unsigned char c) noexcept { return wordStart(c) || (c >= '0' && c <= '9'); }
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class SqlTokens {
public:
    SqlTokens(std::string_view sql, bool backslashQuotes) : s_(sql), backslashQuotes_(backslashQuotes) {}

    Token next() {
        skipSpace();
        Token t;
        if (i_ >= s_.size()) return t;
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (wordStart(c)) {
            const std::size_t start = i_;
            while (i_ < s_.size() && wordPart(static_cast<unsigned char>(s_[i_]))) ++i_;
            const std::string_view word = s_.substr(start, i_ - start);
            if (i_ < s_.size() && word.size() == 1) {
                // A prefix glued to a quote: E'...', U&'...', U&"...", B'...', X'...', N'...'.
                const char p = lower(word[0]);
                if (s_[i_] == '\'' && (p == 'e' || p == 'b' || p == 'x' || p == 'n')) {
                    ++i_;
                    quoted(t, p == 'e' || (p == 'n' && backslashQuotes_));
                    return t;
                }
                if (p == 'u' && i_ + 1 < s_.size() && s_[i_] == '&' && (s_[i_ + 1] == '\'' || s_[i_ + 1] == '"')) {
                    const bool string = s_[i_ + 1] == '\'';
                    i_ += 2;
                    string ? quoted(t, false) : quotedName(t);
                    t.exact = false;  // its \XXXX escapes stay as written
                    return t;
                }
            }
            t.kind = Token::word;
            for (char w : word) t.value.push_back(lower(w));
            return t;
        }
        if (c >= '0' && c <= '9') {
            const std::size_t start = i_;
            while (i_ < s_.size() && (tagPart(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
            t.kind = Token::word;
            t.value.assign(s_.data() + start, i_ - start);
            return t;
        }
        ++i_;
        if (c == '\'') {
            quoted(t, backslashQuotes_);
        } else if (c == '"') {
            quotedName(t);
        } else if (c == '$' && dollarQuoted(t)) {
            // t holds the content
        } else {
            t.kind = Token::other;
            t.c = static_cast<char>(c);
        }
        return t;
    }

private:
    void skipSpace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (c == '-' && i_ + 1 < s_.size() && s_[i_ + 1] == '-') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
                // Block comments nest.
                i_ += 2;
                int depth = 1;
                while (i_ < s_.size() && depth > 0) {
                    if (s_[i_] == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
                        ++depth;
                        i_ += 2;
                    } else if (s_[i_] == '*' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
                        --depth;
                        i_ += 2;
                    } else {
                        ++i_;
                    }
                }
            } else {
                return;
            }
        }
    }

    // The rest of a '...' string after its opening quote: '' is a quote, and with
    // backslashes a backslash takes the next byte as it is.
    void quoted(Token &t, bool backslashes) {
        t.kind = Token::string;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '\'') {
                if (i_ < s_.size() && s_[i_] == '\'') {
                    t.value.push_back('\'');
                    ++i_;
                    continue;
                }
                return;
            }
            if (c == '\\' && backslashes) {
                t.exact = false;
                if (i_ < s_.size()) ++i_;
                continue;
            }
            t.value.push_back(c);
        }
    }

    // The rest of a "..." name after its opening quote: "" is a quote.
    void quotedName(Token &t) {
        t.kind = Token::name;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') {
                if (i_ < s_.size() && s_[i_] == '"') {
                    t.value.push_back('"');
                    ++i_;
                    continue;
                }
                return;
            }
            t.value.push_back(c);
        }
    }

    // After a $: a $tag$...$tag$ string (the tag may be empty) into t, or false with nothing
    // read when the $ opens none (a $1 parameter).
    bool dollarQuoted(Token &t) {
        std::size_t j = i_;
        if (j < s_.size() && wordStart(static_cast<unsigned char>(s_[j]))) {
            while (j < s_.size() && tagPart(static_cast<unsigned char>(s_[j]))) ++j;
        }
        if (j >= s_.size() || s_[j] != '$') return false;
        const std::string_view tag = s_.substr(i_ - 1, j + 1 - (i_ - 1));  // $tag$
        const std::size_t close = s_.find(tag, j + 1);
        const std::size_t stop = close == std::string_view::npos ? s_.size() : close;
        t.kind = Token::string;
        t.value.assign(s_.data() + j + 1, stop - (j + 1));
        i_ = close == std::string_view::npos ? s_.size() : close + tag.size();
        return true;
    }

    std::string_view s_;
    bool backslashQuotes_;
    std::size_t i_ = 0;
};

bool isOther(const Token &t, char c) noexcept { return t.kind == Token::other && t.c == c; }
bool isWord(const Token &t, const char *w) noexcept { return t.kind == Token::word && t.value == w; }

// The options a COPY statement names, one bit each.
enum Found : unsigned {
    foundBinary = 1,
    foundCsv = 2,
    foundDelimiter = 4,
    foundNull = 8,
    foundEncoding = 16,
};

unsigned optionBit(const std::string &name) noexcept {
    if (name == "binary") return foundBinary;
    if (name == "csv") return foundCsv;
    if (name == "delimiter" || name == "delimiters") return foundDelimiter;
    if (name == "null") return foundNull;
    if (name == "encoding") return foundEncoding;
    return 0;
}

// The items of a ( name value, ... ) option list after its opening parenthesis, up to the
// parenthesis that closes it.
unsigned readOptionList(SqlTokens &tokens) {
    unsigned found = 0;
    for (;;) {
        Token name = tokens.next();
        if (name.kind == Token::end || isOther(name, ')')) return found;
        std::string key;
        if (name.kind == Token::word || name.kind == Token::name) {
            for (char c : name.value) key.push_back(lower(c));
        }
        Token value;
        bool hasValue = false;
        bool last = false;
        for (int depth = 0;;) {
            Token t = tokens.next();
            if (t.kind == Token::end) {
                last = true;
                break;
            }
            if (depth == 0 && (isOther(t, ',') || isOther(t, ')'))) {
                last = isOther(t, ')');
                break;
            }
            if (isOther(t, '(')) ++depth;
            if (isOther(t, ')')) --depth;
            if (!hasValue) {
                value = std::move(t);
                hasValue = true;
            }
        }
        if (key == "format") {
            std::string format;
            if (hasValue && value.exact && value.kind != Token::other) {
                for (char c : value.value) format.push_back(lower(c));
            }
            // Any FORMAT but these two is taken for csv, the only other the server knows.
            if (format == "binary") {
                found |= foundBinary;
            } else if (format != "text") {
                found |= foundCsv;
            }
        } else {
            found |= optionBit(key);
        }
        if (last) return found;
    }
}


}  // namespace

const char *copyEscapes() noexcept { return kCopyEscapes; }

void escapeCopyField(std::string_view value, std::string &out) {
    // Runs of bytes that need no escape go out in one piece.
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char letter = kCopyEscapes[static_cast<unsigned char>(value[i])];
        if (letter == 0) continue;
        out.append(value.data() + run, i - run);
        out.push_back('\\');
        out.push_back(letter);
        run = i + 1;
    }
    out.append(value.data() + run, value.size() - run);
}

// Kept apart from escapeCopyField, which would double the backslash and turn the marker into text.
void appendCopyNull(std::string &out) { out.append("\\N", 2); }

void appendByteaField(std::string_view bytes, std::string &out) {
    static const char digits[] = "0123456789abcdef";
    out.reserve(out.size() + 3 + 2 * bytes.size());
    out.append("\\\\x", 3);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
    }
}

// Fields are recorded as offsets into values, not pointers, because values may reallocate as it
// grows. Both outputs are overwritten on each call.
void parseCopyRow(std::string_view row, std::string &values, std::vector<CopyField> &fields) {
    values.clear();
    fields.clear();
    if (!row.empty() && row.back() == '\n') row.remove_suffix(1);
    const std::size_t n = row.size();
    std::size_t i = 0;
    for (;;) {
        CopyField field{values.size(), 0, false};
        const std::size_t start = i;
        while (i < n && row[i] != '\t') {
            char c = row[i++];
            // A backslash that is the last byte of the row has nothing to escape and is kept as
            // itself.
            if (c != '\\' || i == n) {
                values.push_back(c);
                continue;
            }
            c = row[i++];
            switch (c) {
            case 'b': values.push_back('\b'); break;
            case 'f': values.push_back('\f'); break;
            case 'n': values.push_back('\n'); break;
            case 'r': values.push_back('\r'); break;
            case 't': values.push_back('\t'); break;
            case 'v': values.push_back('\v'); break;
            case 'x': {
                int h = i < n ? hexValue(row[i]) : -1;
                if (h < 0) {
                    values.push_back('x');
                    break;
                }
                int value = h;
                ++i;
                if (i < n && (h = hexValue(row[i])) >= 0) {
                    value = value * 16 + h;
                    ++i;
                }
                values.push_back(static_cast<char>(value));
                break;
            }
            default:
                if (isOctal(c)) {
                    // Takes up to three octal digits in all: \101 goes 1, 8, 65, which is "A".
                    // \777 reaches 511, and the mask keeps 255.
                    int value = c - '0';
                    for (int k = 0; k < 2 && i < n && isOctal(row[i]); ++k) {
                        value = value * 8 + (row[i++] - '0');
                    }
                    values.push_back(static_cast<char>(value & 0xff));
                } else {
                    values.push_back(c);
                }
                break;
            }
        }
        // Only the unescaped field \N as a whole is NULL; \\N is the text "\N".
        field.null = i - start == 2 && row[start] == '\\' && row[start + 1] == 'N';
        // The loop has already stored the "N", so it is dropped and the field's length becomes 0.
        if (field.null) values.resize(field.offset);
        field.length = values.size() - field.offset;
        fields.push_back(field);
        // Tested before the tab is skipped, so "a<tab>" makes one more pass and gives a second,
        // empty field; an empty row gives one empty field.
        if (i >= n) break;
        ++i;  // the tab
    }
}

CopyDataOption copyDataOption(std::string_view sql, bool backslashQuotes) {
    SqlTokens tokens(sql, backslashQuotes);
    // The top-level FROM STDIN or TO STDOUT: what comes before (a table and its columns, or a
    // query in parentheses) names no option.
    int depth = 0;
    std::string before;  // the top-level word just before, or empty
    for (;;) {
        Token t = tokens.next();
        if (t.kind == Token::end) return CopyDataOption::unreadable;
        if (isOther(t, '(')) ++depth;
        if (isOther(t, ')') && depth > 0) --depth;
        if (depth == 0 && t.kind == Token::word &&
            ((before == "from" && t.value == "stdin") || (before == "to" && t.value == "stdout"))) {
            break;
        }
        before = depth == 0 && t.kind == Token::word ? t.value : std::string();
    }
    // Then [USING] DELIMITERS 'c', [WITH], and the options: ( name value, ... ) or the older
    // words (BINARY, CSV, DELIMITER [AS] 'c', NULL [AS] 'n', ENCODING 'e', HEADER, QUOTE,
    // FORCE ...), and [WHERE condition] for COPY FROM.
    unsigned found = 0;
    for (;;) {
        Token t = tokens.next();
        if (t.kind == Token::end || isOther(t, ';') || isWord(t, "where")) break;
        if (isOther(t, '(')) {
            found |= readOptionList(tokens);
        } else if (t.kind == Token::word) {
            found |= optionBit(t.value);
        }
    }
    if (found & foundBinary) return CopyDataOption::binary;
    if (found & foundCsv) return CopyDataOption::csv;
    if (found & foundDelimiter) return CopyDataOption::delimiter;
    if (found & foundNull) return CopyDataOption::null;
    if (found & foundEncoding) return CopyDataOption::encoding;
    return CopyDataOption::none;
}

}  // namespace kovra
