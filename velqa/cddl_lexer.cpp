// CDDL text to tokens: identifiers, numbers, text and byte strings, punctuation, control
// operators and major-type references, each with its line and column.
#include "velqa/cddl_lexer.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <QByteArray>

#include "velqa/cddl.h"

namespace velqa::cddl {
namespace {

// The cast matters: isalpha is undefined for negative values, and bytes of UTF-8 text can be
// negative as plain char.
bool id_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '@' || c == '_' || c == '$';
}
// Since '.' and '-' may stand inside a name, "a..b" without spaces is one identifier, while "a ..
// b" is three tokens.
bool id_char(char c) {
    return id_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// A single pass driven by run: skip blanks, note where the token starts, then let lex_one pick a
// reader by the first character. A reader that returns leaves _pos just past its token. The source
// is only viewed, so it must outlive the lexer; tokens carry their own copies.
class Lexer {
  public:
    explicit Lexer(std::string_view src) : _src(src) {}

    std::vector<Token> run() {
        std::vector<Token> tokens;
        for (;;) {
            skip_space();
            Token t;
            t.begin = _pos;
            // The start is saved before lexing so that error() can point at it even if the problem
            // lies further on: an unterminated string is reported at its opening quote.
            t.line = _token_line = _line;
            t.column = _token_column = column();
            if (_pos >= _src.size()) {
                tokens.push_back(t);
                return tokens;
            }
            lex_one(t);
            t.end = _pos;
            tokens.push_back(std::move(t));
        }
    }

  private:
    // Counted from 1 in bytes, so a tab adds one and a two-byte UTF-8 character adds two.
    int column() const { return static_cast<int>(_pos - _line_start) + 1; }
    // Past the end this gives '\0', which is no digit, letter or quote, so lookahead needs no
    // bounds check of its own.
    char peek(std::size_t ahead = 0) const {
        return _pos + ahead < _src.size() ? _src[_pos + ahead] : '\0';
    }
    // Problems are reported at the start of the token that has them.
    [[noreturn]] void error(const std::string& message) const {
        throw SchemaError(_token_line, _token_column, message);
    }

    void skip_space() {
        while (_pos < _src.size()) {
            const char c = _src[_pos];
            // Line breaks are counted nowhere else: strings reject them, and the comment branch
            // stops in front of the '\n' so that it comes through here. A new token reader that
            // consumed one would have to update _line and _line_start too.
            if (c == '\n') {
                ++_pos;
                ++_line;
                _line_start = _pos;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++_pos;
            } else if (c == ';') {
                while (_pos < _src.size() && _src[_pos] != '\n') ++_pos;
            } else {
                return;
            }
        }
    }

    // Expects _pos on a character that is neither blank nor comment. A '-' starts a number only
    // when a digit follows; alone it is no token and ends in the error below.
    void lex_one(Token& t) {
        const char c = peek();
        if (c == '"') return lex_text(t);
        if (c == '\'') return lex_quoted_bytes(t);
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '-' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
            return lex_number(t);
        }
        if (id_start(c)) return lex_ident(t);
        if (c == '#') return lex_hash(t);
        // The name is stored without its dot, so ".size" gives "size". A dot followed by another
        // dot falls through to the range operators.
        if (c == '.' && std::isalpha(static_cast<unsigned char>(peek(1)))) {
            ++_pos;
            std::size_t start = _pos;
            while (_pos < _src.size() && (std::isalnum(static_cast<unsigned char>(_src[_pos])) ||
                                          _src[_pos] == '-' || _src[_pos] == '_')) {
                ++_pos;
            }
            t.kind = Token::Kind::CONTROL;
            t.text = std::string(_src.substr(start, _pos - start));
            return;
        }
        // Longer operators come before their own prefixes, because the first hit wins: with "//"
        // ahead of "//=", the latter would split into "//" and "=".
        static constexpr std::string_view PUNCTS[] = {
            "//=", "...", "/=", "//", "=>", "..", "=", "/", ":", ",", "(", ")",
            "{",   "}",   "[",  "]",  "<",  ">",  "?", "*", "+", "^", "~", "&"};
        for (std::string_view p : PUNCTS) {
            if (_src.substr(_pos, p.size()) == p) {
                t.kind = Token::Kind::PUNCT;
                t.text = std::string(p);
                _pos += p.size();
                return;
            }
        }
        error(fmt::format("unexpected character '{}'", c));
    }

    // Also reads prefixed byte strings, since h and b64 look like identifiers until the quote is
    // seen.
    void lex_ident(Token& t) {
        std::size_t start = _pos;
        while (_pos < _src.size() && id_char(_src[_pos])) ++_pos;
        // Identifiers may contain '-' and '.' but not end with them.
        while (_pos > start + 1 && (_src[_pos - 1] == '-' || _src[_pos - 1] == '.')) --_pos;
        std::string name(_src.substr(start, _pos - start));
        // The quote must follow at once: h'00' is one byte string, but with a space between it is
        // an identifier and then an unprefixed string.
        if ((name == "h" || name == "b64") && peek() == '\'') {
            std::string body = quoted_body('\'');
            t.kind = Token::Kind::BYTES;
            t.value.kind = Value::Kind::BYTES;
            if (name == "h") {
                std::string digits;
                for (char ch : body) {
                    // Blanks may group the digits, so h'01 ff' gives two bytes.
                    if (std::isspace(static_cast<unsigned char>(ch))) continue;
                    if (!std::isxdigit(static_cast<unsigned char>(ch))) {
                        error("bad hexadecimal digit in byte string");
                    }
                    digits += ch;
                }
                // Both checks come before the conversion because fromHex skips invalid characters
                // instead of reporting them.
                if (digits.size() % 2) error("odd number of hexadecimal digits");
                t.value.data = QByteArray::fromHex(QByteArray::fromStdString(digits)).toStdString();
            } else {
                // The URL alphabet ('-' and '_') is tried first and the standard one ('+' and '/')
                // second, so a body mixing the two fails both. Without the abort flag, bad
                // characters would be dropped silently.
                auto decoded = QByteArray::fromBase64Encoding(
                    QByteArray::fromStdString(body),
                    QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
                if (!decoded) {
                    decoded = QByteArray::fromBase64Encoding(
                        QByteArray::fromStdString(body), QByteArray::AbortOnBase64DecodingErrors);
                }
                if (!decoded) error("bad base64 in byte string");
                t.value.data = decoded.decoded.toStdString();
            }
            return;
        }
        t.kind = Token::Kind::IDENT;
        t.text = std::move(name);
    }

    // Reads a quoted body with backslash escapes kept raw except for the quote and backslash.
    std::string quoted_body(char quote) {
        ++_pos;  // opening quote
        std::string out;
        for (;;) {
            if (_pos >= _src.size()) error("unterminated string");
            const char c = _src[_pos++];
            if (c == quote) return out;
            if (c == '\n') error("line break inside a string");
            if (c == '\\' && _pos < _src.size() && (_src[_pos] == quote || _src[_pos] == '\\')) {
                out += _src[_pos++];
                continue;
            }
            out += c;
        }
    }

    // Without a prefix the characters are the bytes themselves: 'ab' is 0x61 0x62.
    void lex_quoted_bytes(Token& t) {
        t.kind = Token::Kind::BYTES;
        t.value.kind = Value::Kind::BYTES;
        t.value.data = quoted_body('\'');
    }

    // The lead byte tells the length and each later byte carries six bits: U+20AC is below 0x10000
    // and becomes E2 82 AC.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::uint32_t hex4() {
        if (_src.size() - _pos < 4) error("short \\u escape");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = _src[_pos++];
            if (!std::isxdigit(static_cast<unsigned char>(h))) error("bad \\u escape");
            v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                        ? h - '0'
                                                        : (std::tolower(h) - 'a' + 10));
        }
        return v;
    }

    // Escapes are resolved while reading; other bytes are copied unchanged, so UTF-8 in the source
    // passes straight through.
    void lex_text(Token& t) {
        ++_pos;
        t.kind = Token::Kind::TEXT;
        t.value.kind = Value::Kind::TEXT;
        std::string& out = t.value.data;
        for (;;) {
            if (_pos >= _src.size()) error("unterminated text string");
            const char c = _src[_pos++];
            if (c == '"') return;
            if (c == '\n') error("line break inside a text string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (_pos >= _src.size()) error("unterminated text string");
            const char e = _src[_pos++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (peek() != '\\' || peek(1) != 'u') error("lone surrogate in \\u escape");
                        _pos += 2;
                        const std::uint32_t low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) error("bad surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        error("lone surrogate in \\u escape");
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    error(fmt::format("unknown escape '\\{}'", e));
            }
        }
    }

    // The scan finds where the number ends and sums up integers on the way. Floats are parsed
    // again from the source text, so the sum is not used for them.
    void lex_number(Token& t) {
        t.kind = Token::Kind::NUMBER;
        const std::size_t start = _pos;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++_pos;
        }
        int base = 10;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            base = 16;
            _pos += 2;
        } else if (peek() == '0' && (peek(1) == 'b' || peek(1) == 'B')) {
            base = 2;
            _pos += 2;
        }
        Int128 magnitude = 0;
        std::size_t digits = 0;
        // The limit is 2^64, not 2^64 - 1, because a CBOR negative integer reaches down to -2^64.
        // The sign decides after the loop whether the limit itself is allowed.
        constexpr Int128 LIMIT = static_cast<Int128>(1) << 64;
        while (_pos < _src.size()) {
            const char c = _src[_pos];
            int d;
            if (std::isdigit(static_cast<unsigned char>(c))) {
                d = c - '0';
            } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
                d = std::tolower(c) - 'a' + 10;
            } else {
                break;
            }
            // Without this "0b12" would be read as two tokens.
            if (d >= base) error("bad digit in number");
            // The sum is at most 2^64 before each step, so multiplying by 16 and adding a digit
            // stays far inside 128 bits.
            magnitude = magnitude * base + d;
            if (magnitude > LIMIT) error("integer out of range");
            ++_pos;
            ++digits;
        }
        // Happens only after a bare 0x or 0b, since lex_one has already seen a digit otherwise.
        if (digits == 0) error("number without digits");
        bool is_float = false;
        // The digit after the dot is required so that "1..5" stays the integer 1 followed by a
        // range operator.
        if (base == 10 && peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
            is_float = true;
            ++_pos;
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++_pos;
        }
        // An 'e' with no digits behind it is not an exponent: _pos goes back and the letter starts
        // the next token.
        if (base == 10 && (peek() == 'e' || peek() == 'E')) {
            std::size_t save = _pos;
            ++_pos;
            if (peek() == '+' || peek() == '-') ++_pos;
            if (std::isdigit(static_cast<unsigned char>(peek()))) {
                is_float = true;
                while (std::isdigit(static_cast<unsigned char>(peek()))) ++_pos;
            } else {
                _pos = save;
            }
        }
        if (is_float) {
            t.value.kind = Value::Kind::FLOAT;
            // from_chars: independent of the locale, and reports overflow instead of throwing.
            const char* first = _src.data() + start;
            const auto [end, ec] = std::from_chars(first, _src.data() + _pos, t.value.real);
            if (ec != std::errc() || end != _src.data() + _pos) error("number out of range");
            return;
        }
        // 18446744073709551616 is refused, but with a minus sign it is the lowest value allowed.
        if ((!negative && magnitude >= LIMIT) || (negative && magnitude > LIMIT)) {
            error("integer out of range");
        }
        t.value.kind = Value::Kind::INT;
        t.value.integer = negative ? -magnitude : magnitude;
    }

    // '#' alone leaves major at -1, "#6" sets only major, and "#6.32" sets major 6 and minor 32.
    void lex_hash(Token& t) {
        ++_pos;
        t.kind = Token::Kind::HASH;
        if (!std::isdigit(static_cast<unsigned char>(peek()))) return;  // '#' alone: any
        t.major = peek() - '0';
        ++_pos;
        if (t.major > 7) error("major type must be 0 to 7");
        if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
            ++_pos;
            std::uint64_t v = 0;
            while (std::isdigit(static_cast<unsigned char>(peek()))) {
                const auto d = static_cast<std::uint64_t>(peek() - '0');
                // Tests before multiplying, since the product could wrap. The largest 64-bit value
                // ends in 5: with v = 1844674407370955161 a last digit 5 passes and a 6 is
                // refused.
                if (v > (UINT64_MAX - d) / 10) error("number out of range");
                v = v * 10 + d;
                ++_pos;
            }
            t.minor = v;
        }
    }

    std::string_view _src;
    std::size_t _pos = 0;
    int _line = 1;
    // Index of the first byte of the current line, from which column() measures.
    std::size_t _line_start = 0;
    int _token_line = 1;
    int _token_column = 1;
};

}  // namespace

std::vector<Token> tokenize(std::string_view src) {
    return Lexer(src).run();
}

// A blank run is remembered and written as one space only when a visible character follows, so the
// result has none at either end.
std::string excerpt(std::string_view src, std::size_t begin, std::size_t end) {
    std::string out;
    bool space = false;
    bool comment = false;
    for (std::size_t i = begin; i < end && i < src.size(); ++i) {
        const char c = src[i];
        // The line break that ends a comment goes on to the blank test below, which keeps the
        // words around the comment apart.
        if (comment) {
            if (c == '\n')
                comment = false;
            else
                continue;
        }
        if (c == ';') {
            comment = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    // A longer excerpt keeps 77 bytes and gets three dots, 80 in all.
    constexpr std::size_t MAX_SHOWN = 80;
    if (out.size() > MAX_SHOWN) out = out.substr(0, MAX_SHOWN - 3) + "...";
    return out;
}

}  // namespace velqa::cddl
