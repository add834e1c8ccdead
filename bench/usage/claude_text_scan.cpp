// For bench/usage/claude_line_bench: a Claude line's usage fields read straight from its text, in one scalar pass.
#include "claude_text_scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace havrel {

namespace {

constexpr int max_depth = 32; // far below the parser's max_json_depth

// A number as the parser types it: an integer (INT64) or another number.
struct Number {
    bool integer = false;
    int64_t value = 0;
};

// One pass over a line in the subset; every member returns false as soon as the
// text leaves it (the caller then leaves the line to the parser).
class LineScanner {
public:
    explicit LineScanner(std::string_view line)
        : m_p(line.data())
        , m_end(line.data() + line.size())
    {
    }

    // White space within a line (a line feed ends it). The byte past the end is a
    // control character, which no test here takes: it stops every loop.
    void space()
    {
        while (static_cast<unsigned char>(*m_p) <= ' ' && (*m_p == ' ' || *m_p == '\t' || *m_p == '\r'))
            ++m_p;
    }
    bool at(char c) const { return *m_p == c; }
    bool at_end() const { return m_p == m_end; }

    // A string at its opening quote, its raw text into `text`; `escaped` when it
    // holds an escape (only \" \\ \/ \b \f \n \r \t are taken).
    bool string(std::string_view& text, bool& escaped)
    {
        escaped = false;
        const char* start = ++m_p;
        for (;;) {
            uint32_t stops = 0;
#if defined(__x86_64__)
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_p)); // the padding is readable
            __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
            __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
            __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
            stops = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
            std::size_t step = 16;
#else
            std::size_t step = 16;
            for (std::size_t k = 0; k < step; ++k) {
                auto c = static_cast<unsigned char>(m_p[k]);
                stops |= static_cast<uint32_t>(c == '"' || c == '\\' || c < 0x20) << k;
            }
#endif
            if (stops == 0) {
                m_p += step;
                continue;
            }
            m_p += static_cast<unsigned>(__builtin_ctz(stops));
            if (*m_p == '"') {
                text = std::string_view(start, static_cast<std::size_t>(m_p - start));
                ++m_p;
                return true;
            }
            if (*m_p != '\\')
                return false; // a control character, the end among them
            switch (m_p[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                escaped = true;
                m_p += 2;
                break;
            default:
                return false;
            }
        }
    }

    bool number(Number& number)
    {
        const char* start = m_p;
        bool negative = at('-');
        if (negative)
            ++m_p;
        uint64_t value = 0;
        if (*m_p == '0') {
            ++m_p;
            if (digit(*m_p))
                return false;
        } else if (digit(*m_p)) {
            while (digit(*m_p)) {
                value = value * 10 + static_cast<uint64_t>(*m_p - '0'); // checked below
                ++m_p;
            }
        } else {
            return false;
        }
        std::size_t digits = static_cast<std::size_t>(m_p - start) - (negative ? 1 : 0);
        bool fraction = at('.');
        if (fraction) {
            ++m_p;
            if (!digit(*m_p))
                return false;
            while (digit(*m_p))
                ++m_p;
        }
        if (at('e') || at('E') || m_p - start > 40)
            return false;
        if (fraction) {
            number.integer = false;
            return true;
        }
        if (digits > 18 || (negative && value == 0))
            return false; // beyond int64 for sure, or -0 (a float to the parser)
        number.integer = true;
        number.value = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
        return true;
    }

    bool literal(std::string_view word)
    {
        if (std::memcmp(m_p, word.data(), word.size()) != 0) // the byte past the end differs from every letter
            return false;
        m_p += word.size();
        return true;
    }

    // An object at its opening brace: member(key) for each member, at its value,
    // which it must take.
    template<typename F> bool object(int depth, F&& member)
    {
        if (depth > max_depth)
            return false;
        ++m_p;
        space();
        if (at('}')) {
            ++m_p;
            return true;
        }
        for (;;) {
            if (!at('"'))
                return false;
            std::string_view key;
            bool escaped = false;
            if (!string(key, escaped) || escaped)
                return false;
            space();
            if (!at(':'))
                return false;
            ++m_p;
            space();
            if (!member(key))
                return false;
            space();
            if (at(',')) {
                ++m_p;
                space();
                continue;
            }
            if (!at('}'))
                return false;
            ++m_p;
            return true;
        }
    }

    // An array at its opening bracket: element() for each element, at it.
    template<typename F> bool array(int depth, F&& element)
    {
        if (depth > max_depth)
            return false;
        ++m_p;
        space();
        if (at(']')) {
            ++m_p;
            return true;
        }
        for (;;) {
            if (!element())
                return false;
            space();
            if (at(',')) {
                ++m_p;
                space();
                continue;
            }
            if (!at(']'))
                return false;
            ++m_p;
            return true;
        }
    }

    // Any value, at `depth` (that of its container); a string, the most common, without a call.
    bool skip(int depth)
    {
        if (*m_p == '"') {
            std::string_view text;
            bool escaped = false;
            return string(text, escaped);
        }
        return skip_other(depth);
    }

    __attribute__((noinline)) bool skip_other(int depth)
    {
        switch (*m_p) {
        case '{':
            return object(depth + 1, [&](std::string_view) { return skip(depth + 1); });
        case '[':
            return array(depth + 1, [&] { return skip(depth + 1); });
        case 't':
            return literal("true") && delimited();
        case 'f':
            return literal("false") && delimited();
        case 'n':
            return literal("null") && delimited();
        default: {
            Number number;
            return this->number(number) && delimited();
        }
        }
    }

    // A string value needed as text: none for another type; false for an escaped one.
    bool text(int depth, std::optional<std::string_view>& into)
    {
        if (!at('"'))
            return skip(depth);
        std::string_view text;
        bool escaped = false;
        if (!string(text, escaped) || escaped)
            return false;
        into = text;
        return true;
    }

    // A number value: none for another type.
    bool number_value(int depth, std::optional<Number>& into)
    {
        if (*m_p != '-' && !digit(*m_p))
            return skip(depth);
        Number number;
        if (!this->number(number) || !delimited())
            return false;
        into = number;
        return true;
    }

    // An integer value as json_int takes it: left alone for another type or number.
    bool integer(int depth, int64_t& into)
    {
        std::optional<Number> number;
        if (!number_value(depth, number))
            return false;
        if (number && number->integer)
            into = number->value;
        return true;
    }

private:
    static bool digit(char c)
    {
        return c >= '0' && c <= '9';
    }
    // What may follow a number or a literal: white space or a container's punctuation.
    bool delimited() const
    {
        char c = *m_p;
        return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    const char* m_p;
    const char* m_end;
};

uint64_t load8(const char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether key is `word` (compared at a constant size).
template<std::size_t N> bool is(std::string_view key, const char (&word)[N])
{
    if (key.size() != N - 1)
        return false;
    // Eight bytes at a time, the last piece overlapping the one before.
    constexpr std::size_t n = N - 1;
    if constexpr (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8)
            if (load8(key.data() + i) != load8(word + i))
                return false;
        return load8(key.data() + n - 8) == load8(word + n - 8);
    } else {
        return std::memcmp(key.data(), word, n) == 0;
    }
}

// Bit k: the member k of an object was met.
class Met {
public:
    // True the first time for k.
    bool first(unsigned k)
    {
        bool was = (m_bits >> k) & 1;
        m_bits |= 1u << k;
        return !was;
    }

private:
    unsigned m_bits = 0;
};

bool scan_block(LineScanner& in, int depth, std::vector<ClaudeUsageFields::ToolUse>& into)
{
    std::optional<std::string_view> type, name, command;
    bool input = false;
    Met met;
    bool ok = in.object(depth, [&](std::string_view key) {
        if (is(key, "type") && met.first(0))
            return in.text(depth, type);
        if (is(key, "name") && met.first(1))
            return in.text(depth, name);
        if (is(key, "input") && met.first(2) && in.at('{')) {
            input = true;
            Met input_met;
            return in.object(depth + 1, [&](std::string_view input_key) {
                if (is(input_key, "command") && input_met.first(0))
                    return in.text(depth + 1, command);
                return in.skip(depth + 1);
            });
        }
        return in.skip(depth);
    });
    if (!ok)
        return false;
    if (type && *type == "tool_use" && name)
        into.push_back({ *name, is_shell_tool(*name) && input ? command : std::nullopt });
    return true;
}

bool scan_usage(LineScanner& in, int depth, ClaudeUsageFields& into)
{
    Met met;
    return in.object(depth, [&](std::string_view key) {
        switch (key.size()) {
        case 12:
            if (is(key, "input_tokens") && met.first(0))
                return in.integer(depth, into.input_tokens);
            break;
        case 13:
            if (is(key, "output_tokens") && met.first(1))
                return in.integer(depth, into.output_tokens);
            break;
        case 27:
            if (is(key, "cache_creation_input_tokens") && met.first(2))
                return in.integer(depth, into.cache_creation_tokens);
            break;
        case 23:
            if (is(key, "cache_read_input_tokens") && met.first(3))
                return in.integer(depth, into.cache_read_tokens);
            break;
        default:
            break;
        }
        return in.skip(depth);
    });
}

bool scan_message(LineScanner& in, int depth, ClaudeUsageFields& into)
{
    Met met;
    return in.object(depth, [&](std::string_view key) {
        if (is(key, "usage") && met.first(0)) {
            if (!in.at('{'))
                return in.skip(depth);
            into.usage = true;
            return scan_usage(in, depth + 1, into);
        }
        if (is(key, "model") && met.first(1))
            return in.text(depth, into.model);
        if (is(key, "id") && met.first(2))
            return in.text(depth, into.message_id);
        if (is(key, "content") && met.first(3) && in.at('[')) {
            return in.array(depth + 1, [&] {
                if (in.at('{'))
                    return scan_block(in, depth + 2, into.tool_uses);
                return in.skip(depth + 1);
            });
        }
        return in.skip(depth);
    });
}

} // namespace

bool scan_claude_usage_fields(std::string_view line, ClaudeUsageFields& into)
{
    into.clear();
    char past = line.data()[line.size()];
    if (past != '\n' && past != '\0')
        return false;
    LineScanner in(line);
    in.space();
    if (!in.at('{'))
        return false;
    Met met;
    bool ok = in.object(1, [&](std::string_view key) {
        switch (key.size()) {
        case 17:
            if (is(key, "isApiErrorMessage") && met.first(0)) {
                into.api_error = in.at('t');
                return in.skip(1);
            }
            break;
        case 9:
            if (is(key, "timestamp") && met.first(1))
                return in.text(1, into.timestamp);
            if (is(key, "requestId") && met.first(4))
                return in.text(1, into.request_id);
            break;
        case 7:
            if (is(key, "message") && met.first(2)) {
                if (!in.at('{'))
                    return in.skip(1);
                return scan_message(in, 2, into);
            }
            if (is(key, "costUSD") && met.first(3)) {
                std::optional<Number> number;
                if (!in.number_value(1, number) || (number && !number->integer))
                    return false; // a decimal cost is left to the parser
                if (number)
                    into.cost_usd = static_cast<double>(number->value);
                return true;
            }
            break;
        default:
            break;
        }
        return in.skip(1);
    });
    if (!ok)
        return false;
    in.space();
    if (!in.at_end())
        return false;
    return simdjson::validate_utf8(line.data(), line.size());
}

} // namespace havrel
