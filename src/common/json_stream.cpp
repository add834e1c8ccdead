// Streaming JSON reading: a state machine over the bytes as they come, one token at a time.
#include "common/json_stream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/fd_io.h"
#include "common/json.h"
#include "common/unicode.h"

namespace havrel {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One number's text, byte by byte as it comes, and its value as nlohmann reads it.
class NumberToken {
public:
    enum class Step : uint8_t { Taken, Ended, Invalid };

    void begin()
    {
        m_digits = Digits::Minus;
        m_number.clear();
        m_number_cut = false;
        m_negative = false;
        m_float = false;
        m_significant.clear();
        m_sticky = false;
        m_point = 0;
        m_exponent = 0;
        m_exponent_negative = false;
    }

    // The next byte: part of the number, the first byte after it, or one that no number
    // may hold where it stands.
    Step take(char c)
    {
        const bool digit = is_digit(c);
        switch (m_digits) {
        case Digits::Minus:
            if (c == '-' && !m_negative) {
                m_negative = true;
                break;
            }
            if (!digit)
                return Step::Invalid;
            m_digits = c == '0' ? Digits::Zero : Digits::Int;
            number_digit(c, false);
            break;
        case Digits::Zero:
        case Digits::Int:
        case Digits::Frac:
            if (digit && m_digits != Digits::Zero) {
                number_digit(c, m_digits == Digits::Frac);
                break;
            }
            if (c == '.' && m_digits != Digits::Frac) {
                m_digits = Digits::Dot;
                m_float = true;
                break;
            }
            if (c == 'e' || c == 'E') {
                m_digits = Digits::E;
                m_float = true;
                break;
            }
            return Step::Ended;
        case Digits::Dot:
            if (!digit)
                return Step::Invalid;
            m_digits = Digits::Frac;
            number_digit(c, true);
            break;
        case Digits::E:
            if (c == '+' || c == '-') {
                m_exponent_negative = c == '-';
                m_digits = Digits::ExponentSign;
                break;
            }
            [[fallthrough]];
        case Digits::ExponentSign:
            if (!digit)
                return Step::Invalid;
            m_digits = Digits::Exponent;
            m_exponent = c - '0';
            break;
        case Digits::Exponent:
            if (!digit)
                return Step::Ended;
            m_exponent = std::min<int64_t>(m_exponent * 10 + (c - '0'), max_exponent);
            break;
        }
        if (m_number.size() < max_number_text)
            m_number += c;
        else
            m_number_cut = true;
        return Step::Taken;
    }

    // The number ends: its value to the handler, an integer that fits 64 bits (signed when
    // negative), else a double, which must be finite. False for an unfinished number, one
    // out of range, or one the handler refuses.
    bool end(JsonStreamHandler& handler)
    {
        if (m_digits != Digits::Zero && m_digits != Digits::Int && m_digits != Digits::Frac
            && m_digits != Digits::Exponent)
            return false;
        if (!m_float && !m_number_cut) {
            errno = 0;
            char* stop = nullptr;
            if (m_negative) {
                const long long value = std::strtoll(m_number.c_str(), &stop, 10);
                if (errno == 0)
                    return handler.number_integer(value);
            } else {
                const unsigned long long value = std::strtoull(m_number.c_str(), &stop, 10);
                if (errno == 0)
                    return handler.number_unsigned(value);
            }
        }
        std::string text;
        if (!m_number_cut) {
            text = m_number;
        } else if (m_significant.empty()) {
            text = m_negative ? "-0" : "0";
        } else {
            const int64_t exponent = std::clamp<int64_t>(
                m_point + (m_exponent_negative ? -m_exponent : m_exponent), -3 * max_exponent, 3 * max_exponent);
            text = std::string(m_negative ? "-0." : "0.") + m_significant + (m_sticky ? "1" : "") + "e"
                + std::to_string(exponent);
        }
        const double value = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(value))
            return false;
        return handler.number_float(value, text);
    }

private:
    enum class Digits : uint8_t { Minus, Zero, Int, Dot, Frac, E, ExponentSign, Exponent };

    // A number's text is kept while it is this short; a longer one is kept as its first
    // significant digits and the place of its point, which decide its value as well.
    static constexpr std::size_t max_number_text = 64;
    // Beyond 767 significant digits no double lies between a number and its cut form
    // with a 1 after the cut when anything nonzero was cut.
    static constexpr std::size_t max_significant_digits = 800;
    static constexpr int64_t max_exponent = 1'000'000'000;

    // One digit of the number's integer part or fraction: its significant digits are
    // kept (the first 800), and the place of the point after the first of them.
    void number_digit(char c, bool fraction)
    {
        const bool leading_zero = m_significant.empty() && c == '0';
        if (!fraction && !leading_zero)
            m_point = std::min<int64_t>(m_point + 1, max_exponent);
        if (fraction && leading_zero)
            m_point = std::max<int64_t>(m_point - 1, -max_exponent);
        if (leading_zero)
            return;
        if (m_significant.size() < max_significant_digits)
            m_significant += c;
        else if (c != '0')
            m_sticky = true;
    }

    Digits m_digits = Digits::Minus;
    std::string m_number;
    bool m_number_cut = false;
    bool m_negative = false;
    bool m_float = false;
    std::string m_significant;
    bool m_sticky = false;
    int64_t m_point = 0; // the value is 0.<significant digits> times ten to this, and the exponent
    int64_t m_exponent = 0;
    bool m_exponent_negative = false;
};

} // namespace

// The reader's state between pieces: where in the grammar it stands and the token at hand.
class JsonStreamReader::Scanner {
public:
    Scanner(JsonStreamHandler& handler, std::size_t max_text)
        : m_handler(handler)
        , m_max_text(max_text)
    {
    }

    bool feed(std::string_view bytes)
    {
        const char* p = bytes.data();
        const char* end = p + bytes.size();
        while (m_ok && p < end)
            p = step(p, end);
        return m_ok;
    }

    bool finish()
    {
        if (m_ok && m_token == Token::Number)
            m_ok = end_number();
        return m_ok && m_token == Token::None && m_expect == Expect::Nothing;
    }

private:
    enum class Expect : uint8_t { Value, ValueOrArrayEnd, KeyOrObjectEnd, Key, Colon, CommaOrEnd, Nothing };
    enum class Token : uint8_t { None, String, Number, Literal };
    enum class Escape : uint8_t { None, Backslash, Hex, LowBackslash, LowU, LowHex };

    // A kept text longer than this takes its room at once.
    static constexpr std::size_t long_text = std::size_t(1) << 20;

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    const char* fail()
    {
        m_ok = false;
        return nullptr;
    }

    // Inlined into the loop of feed: it runs once for every token and every byte outside strings.
    [[gnu::always_inline]] const char* step(const char* p, const char* end)
    {
        switch (m_token) {
        case Token::String:
            return string_bytes(p, end);
        case Token::Number:
            return number_byte(p);
        case Token::Literal:
            return literal_byte(p);
        case Token::None:
            break;
        }
        const char c = *p;
        if (is_space(c))
            return p + 1;
        switch (m_expect) {
        case Expect::Value:
        case Expect::ValueOrArrayEnd:
            if (c == ']' && m_expect == Expect::ValueOrArrayEnd)
                return close(false) ? p + 1 : fail();
            return begin_value(p);
        case Expect::KeyOrObjectEnd:
            if (c == '}')
                return close(true) ? p + 1 : fail();
            [[fallthrough]];
        case Expect::Key:
            if (c != '"')
                return fail();
            begin_string(true);
            return p + 1;
        case Expect::Colon:
            if (c != ':')
                return fail();
            m_expect = Expect::Value;
            return p + 1;
        case Expect::CommaOrEnd:
            if (c == ',') {
                m_expect = m_objects.back() ? Expect::Key : Expect::Value;
                return p + 1;
            }
            if (c == '}' || c == ']')
                return m_objects.back() == (c == '}') && close(c == '}') ? p + 1 : fail();
            return fail();
        case Expect::Nothing:
            return fail();
        }
        return fail();
    }

    const char* begin_value(const char* p)
    {
        const char c = *p;
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            if (m_objects.size() >= max_json_depth)
                return fail();
            if (!(object ? m_handler.start_object() : m_handler.start_array()))
                return fail();
            m_objects.push_back(object);
            m_expect = object ? Expect::KeyOrObjectEnd : Expect::ValueOrArrayEnd;
            return p + 1;
        }
        if (c == '"') {
            begin_string(false);
            return p + 1;
        }
        if (c == '-' || is_digit(c)) {
            m_token = Token::Number;
            m_number.begin();
            return number_byte(p);
        }
        static constexpr std::string_view literals[] = { "true", "false", "null" };
        for (std::string_view literal : literals) {
            if (c == literal[0]) {
                m_literal = literal;
                m_literal_at = 1;
                m_token = Token::Literal;
                return p + 1;
            }
        }
        return fail();
    }

    bool close(bool object)
    {
        m_objects.pop_back();
        if (!(object ? m_handler.end_object() : m_handler.end_array()))
            return false;
        value_done();
        return true;
    }

    void value_done()
    {
        m_token = Token::None;
        m_expect = m_objects.empty() ? Expect::Nothing : Expect::CommaOrEnd;
    }

    // ---- strings ----

    void begin_string(bool key)
    {
        m_token = Token::String;
        m_key = key;
        m_limit = m_handler.text_limit(key);
        m_keep = m_limit > 0;
        m_text.clear();
        m_escape = Escape::None;
        m_utf8_left = 0;
    }

    // Appends to a kept text. Room doubles while the text is short; a long one takes room
    // for the longest text the input can still hold, once: pages come as they are
    // written, so it costs what it holds, with no copy of it beside it while it grows.
    void append(const char* bytes, std::size_t count)
    {
        if (!m_keep)
            return;
        if (m_text.size() + count > m_limit) {
            m_keep = false; // longer than the handler takes: it is handed over empty
            m_text.clear();
            return;
        }
        if (m_text.capacity() - m_text.size() < count) {
            const std::size_t least = m_text.size() + count;
            m_text.reserve(least > long_text ? std::max(least, m_max_text) : std::max(least, 2 * m_text.capacity()));
        }
        m_text.append(bytes, count);
    }
    void append_char(char c) { append(&c, 1); }

    void append_code_point(uint32_t code)
    {
        std::string bytes; // at most four: no allocation
        append_utf8(bytes, static_cast<char32_t>(code));
        append(bytes.data(), bytes.size());
    }

    static int hex_value(char c)
    {
        if (is_digit(c))
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // The string's bytes from p on: a run of plain characters at once, the others one by one.
    const char* string_bytes(const char* p, const char* end)
    {
        if (m_escape == Escape::None && m_utf8_left == 0) {
            const char* run = p;
            while (p < end) {
                const auto b = static_cast<unsigned char>(*p);
                if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\')
                    break;
                ++p;
            }
            append(run, static_cast<std::size_t>(p - run));
            if (p == end)
                return p;
        }
        const char c = *p;
        const auto b = static_cast<unsigned char>(c);
        if (m_utf8_left > 0) {
            if (b < m_utf8_low || b > m_utf8_high)
                return fail();
            m_utf8_low = 0x80;
            m_utf8_high = 0xBF;
            --m_utf8_left;
            append_char(c);
            return p + 1;
        }
        switch (m_escape) {
        case Escape::None:
            if (c == '"')
                return end_string() ? p + 1 : fail();
            if (c == '\\') {
                m_escape = Escape::Backslash;
                return p + 1;
            }
            if (b < 0x20 || !begin_utf8(b))
                return fail();
            append_char(c);
            return p + 1;
        case Escape::Backslash: {
            static constexpr std::string_view from = "\"\\/bfnrt";
            static constexpr std::string_view to = "\"\\/\b\f\n\r\t";
            if (c == 'u') {
                m_escape = Escape::Hex;
                m_hex_left = 4;
                m_code = 0;
                return p + 1;
            }
            auto at = from.find(c);
            if (at == std::string_view::npos)
                return fail();
            append_char(to[at]);
            m_escape = Escape::None;
            return p + 1;
        }
        case Escape::LowBackslash:
            if (c != '\\')
                return fail();
            m_escape = Escape::LowU;
            return p + 1;
        case Escape::LowU:
            if (c != 'u')
                return fail();
            m_escape = Escape::LowHex;
            m_hex_left = 4;
            m_code = 0;
            return p + 1;
        case Escape::Hex:
        case Escape::LowHex: {
            const int digit = hex_value(c);
            if (digit < 0)
                return fail();
            m_code = m_code * 16 + static_cast<uint32_t>(digit);
            if (--m_hex_left > 0)
                return p + 1;
            if (m_escape == Escape::LowHex) {
                if (m_code < 0xDC00 || m_code > 0xDFFF)
                    return fail();
                append_code_point(0x10000 + ((m_high - 0xD800) << 10) + (m_code - 0xDC00));
                m_escape = Escape::None;
            } else if (m_code >= 0xD800 && m_code <= 0xDBFF) {
                m_high = m_code;
                m_escape = Escape::LowBackslash;
            } else if (m_code >= 0xDC00 && m_code <= 0xDFFF) {
                return fail();
            } else {
                append_code_point(m_code);
                m_escape = Escape::None;
            }
            return p + 1;
        }
        }
        return fail();
    }

    // A byte of 0x80 or more begins a UTF-8 sequence: the bytes that must follow, and the
    // range of the first (no overlong forms, no surrogates, nothing beyond U+10FFFF).
    bool begin_utf8(unsigned char b)
    {
        if (b < 0x80)
            return true;
        m_utf8_low = 0x80;
        m_utf8_high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            m_utf8_left = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            m_utf8_left = 2;
            if (b == 0xE0)
                m_utf8_low = 0xA0;
            else if (b == 0xED)
                m_utf8_high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            m_utf8_left = 3;
            if (b == 0xF0)
                m_utf8_low = 0x90;
            else if (b == 0xF4)
                m_utf8_high = 0x8F;
        } else {
            return false;
        }
        return true;
    }

    bool end_string()
    {
        m_token = Token::None;
        if (m_key) {
            if (!m_keep)
                m_text.clear();
            if (!m_handler.key(m_text))
                return false;
            m_expect = Expect::Colon;
        } else {
            if (!m_handler.string(m_text))
                return false;
            value_done();
        }
        m_text.clear();
        return true;
    }

    // ---- numbers ----

    const char* number_byte(const char* p)
    {
        switch (m_number.take(*p)) {
        case NumberToken::Step::Taken:
            return p + 1;
        case NumberToken::Step::Ended:
            return end_number() ? p : fail(); // the byte belongs to what follows
        case NumberToken::Step::Invalid:
            break;
        }
        return fail();
    }

    bool end_number()
    {
        m_token = Token::None;
        return emitted(m_number.end(m_handler));
    }

    bool emitted(bool accepted)
    {
        if (!accepted)
            return false;
        value_done();
        return true;
    }

    // ---- literals ----

    const char* literal_byte(const char* p)
    {
        if (*p != m_literal[m_literal_at])
            return fail();
        if (++m_literal_at < m_literal.size())
            return p + 1;
        bool accepted = m_literal[0] == 'n' ? m_handler.null() : m_handler.boolean(m_literal[0] == 't');
        return emitted(accepted) ? p + 1 : fail();
    }

    JsonStreamHandler& m_handler;
    std::size_t m_max_text;
    bool m_ok = true;
    Expect m_expect = Expect::Value;
    Token m_token = Token::None;
    std::vector<bool> m_objects; // the open containers, innermost last; true for an object

    // The string at hand.
    bool m_key = false;
    bool m_keep = false;
    std::size_t m_limit = 0;
    std::string m_text;
    Escape m_escape = Escape::None;
    int m_hex_left = 0;
    uint32_t m_code = 0;
    uint32_t m_high = 0;
    int m_utf8_left = 0;
    unsigned char m_utf8_low = 0x80;
    unsigned char m_utf8_high = 0xBF;

    NumberToken m_number; // the number at hand

    // The literal at hand.
    std::string_view m_literal;
    std::size_t m_literal_at = 0;
};

JsonStreamReader::JsonStreamReader(JsonStreamHandler& handler, std::size_t max_text)
    : m_scanner(std::make_unique<Scanner>(handler, max_text))
{
}

JsonStreamReader::~JsonStreamReader() = default;

bool JsonStreamReader::feed(std::string_view bytes)
{
    return m_scanner->feed(bytes);
}

bool JsonStreamReader::finish()
{
    return m_scanner->finish();
}

Result<void> read_json_text(std::string_view text, JsonStreamHandler& handler)
{
    JsonStreamReader reader(handler, text.size());
    if (!reader.feed(text) || !reader.finish())
        return make_error("invalid JSON");
    return {};
}

Result<void> read_json_from(int fd, JsonStreamHandler& handler, std::size_t max_bytes)
{
    constexpr std::size_t chunk_bytes = 65536;
    JsonStreamReader reader(handler, max_bytes);
    auto chunk = std::make_unique_for_overwrite<char[]>(chunk_bytes);
    std::size_t total = 0;
    for (;;) {
        ssize_t n = read_some(fd, chunk.get(), chunk_bytes);
        if (n < 0)
            return make_error("unreadable input");
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
        if (total > max_bytes)
            return make_error("input larger than " + std::to_string(max_bytes) + " bytes");
        if (!reader.feed(std::string_view(chunk.get(), static_cast<std::size_t>(n))))
            return make_error("invalid JSON");
    }
    if (!reader.finish())
        return make_error("invalid JSON");
    return {};
}

} // namespace havrel
