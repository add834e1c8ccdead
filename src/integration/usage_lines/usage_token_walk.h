// A walk over simdjson's structural index of a JSON line, made by the parser's first stage alone: the
// usage scan's line readers take their fields from it without building the parsed form.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <simdjson.h>

namespace havrel {

constexpr int max_depth = 32; // far below the parser's max_json_depth

inline uint64_t load8(const char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether key is `word` (compared at a constant size).
template<std::size_t N> inline bool is(std::string_view key, const char (&word)[N])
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

inline bool json_space(uint8_t c)
{
    return c <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
}

// A walk over the structural index of a line: token k starts at index[k] (an
// operator, a string's opening quote or an atom's first byte); what lies between
// a token and the next is the rest of the token and white space only, as the
// index is made. Every member returns false as soon as the line leaves the subset.
class TokenWalk {
public:
    TokenWalk(const uint8_t* text, const uint32_t* index, uint32_t count, bool escapes)
        : m_text(text)
        , m_index(index)
        , m_count(count)
        , m_escapes(escapes)
    {
    }

    uint8_t at() const { return m_text[m_index[m_k]]; }
    bool done() const { return m_k == m_count; }
    void next() { ++m_k; }

    // The token's bytes without the white space after it.
    std::string_view token() const
    {
        uint32_t start = m_index[m_k];
        uint32_t end = m_index[m_k + 1];
        while (end > start && json_space(m_text[end - 1]))
            --end;
        return { reinterpret_cast<const char*>(m_text) + start, end - start };
    }

    // The string token's raw text, taking it.
    bool string(std::string_view& text)
    {
        std::string_view t = token();
        if (t.size() < 2 || t.back() != '"')
            return false;
        text = t.substr(1, t.size() - 2);
        ++m_k;
        return true;
    }

    // A string needed as text: none for another type; false for one with an escape.
    __attribute__((always_inline)) bool text(int depth, std::optional<std::string_view>& into)
    {
        if (at() != '"')
            return skip(depth);
        std::string_view t;
        if (!string(t) || (m_escapes && std::memchr(t.data(), '\\', t.size())))
            return false;
        into = t;
        return true;
    }

    // The same with its escapes kept, `escaped` telling whether it has any.
    bool written_text(int depth, std::optional<std::string_view>& into, bool& escaped)
    {
        if (at() != '"')
            return skip(depth);
        std::string_view t;
        if (!string(t))
            return false;
        escaped = m_escapes && std::memchr(t.data(), '\\', t.size());
        into = t;
        return true;
    }

    // An object at its opening brace: member(key) for each member, at its value.
    template<typename F> bool object(int depth, F&& member)
    {
        if (depth > max_depth)
            return false;
        ++m_k;
        if (at() == '}') {
            ++m_k;
            return true;
        }
        for (;;) {
            // A key: its closing quote right before the colon, or white space between.
            uint32_t start = m_index[m_k], end = m_index[m_k + 1];
            if (m_text[start] != '"' || m_text[end] != ':')
                return false;
            if (m_text[end - 1] != '"') {
                while (json_space(m_text[end - 1]))
                    --end;
                if (m_text[end - 1] != '"')
                    return false;
            }
            if (end - start < 2)
                return false;
            std::string_view key(reinterpret_cast<const char*>(m_text) + start + 1, end - start - 2);
            m_k += 2;
            if (!member(key))
                return false;
            uint8_t c = at();
            ++m_k;
            if (c == ',')
                continue;
            return c == '}';
        }
    }

    template<typename F> bool array(int depth, F&& element)
    {
        if (depth > max_depth)
            return false;
        ++m_k;
        if (at() == ']') {
            ++m_k;
            return true;
        }
        for (;;) {
            if (!element())
                return false;
            uint8_t c = at();
            ++m_k;
            if (c == ',')
                continue;
            return c == ']';
        }
    }

    // Any value at `depth` (that of its container); a string without a call.
    bool skip(int depth)
    {
        if (at() == '"') {
            ++m_k;
            return true;
        }
        return skip_other(depth);
    }

    // Any other value, without a call per container.
    __attribute__((noinline)) bool skip_other(int depth)
    {
        uint8_t c = at();
        if (c != '{' && c != '[')
            return atom();
        uint64_t objects = 0; // bit 0: the innermost open container is an object
        int level = 0;
        bool object = false;
    open: // at an opening brace or bracket
        if (depth + 1 + level > max_depth)
            return false;
        object = c == '{';
        objects = objects << 1 | (object ? 1 : 0);
        ++level;
        ++m_k;
        c = at();
        if (c == (object ? '}' : ']')) {
            ++m_k;
            goto closed;
        }
    element: // c: the first token of a member or an element
        if (object) {
            if (c != '"' || m_text[m_index[m_k + 1]] != ':')
                return false;
            m_k += 2;
            c = at();
        }
        if (c == '{' || c == '[')
            goto open;
        if (c == '"')
            ++m_k;
        else if (!atom())
            return false;
    after: // past a value of the innermost container
        c = at();
        ++m_k;
        if (c == ',') {
            c = at();
            goto element;
        }
        if (c != (object ? '}' : ']'))
            return false;
    closed:
        objects >>= 1;
        if (--level == 0)
            return true;
        object = (objects & 1) != 0;
        goto after;
    }

    // A number, taking it; `integer` when it has neither fraction nor exponent.
    __attribute__((always_inline)) bool number(bool& integer, int64_t& value, std::string_view& text)
    {
        text = token();
        const char* p = text.data();
        const char* end = p + text.size();
        bool negative = p < end && *p == '-';
        if (negative)
            ++p;
        const char* digits = p;
        uint64_t n = 0;
        if (p < end && *p == '0') {
            ++p;
        } else {
            while (p < end && digit(*p))
                n = n * 10 + static_cast<uint64_t>(*p++ - '0'); // checked below
        }
        std::size_t count = static_cast<std::size_t>(p - digits);
        if (count == 0)
            return false;
        integer = p == end;
        if (!integer) {
            if (*p != '.')
                return false; // an exponent is left to the parser, as any other byte
            const char* fraction = ++p;
            while (p < end && digit(*p))
                ++p;
            if (p == fraction || p != end)
                return false;
        } else if (count > 18 || (negative && n == 0)) {
            return false; // beyond int64 for sure, or -0 (a float to the parser)
        }
        value = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
        ++m_k;
        return true;
    }

    // An integer as json_int takes it: left alone for another type or number. Into
    // an int64_t, or an optional one for a member that may be absent.
    template<typename Int> __attribute__((always_inline)) bool integer(int depth, Int& into)
    {
        uint8_t c = at();
        if (c != '-' && !digit(static_cast<char>(c)))
            return skip(depth);
        bool integer = false;
        int64_t value = 0;
        std::string_view text;
        if (!number(integer, value, text))
            return false;
        if (integer)
            into = value;
        return true;
    }

    // Any number as json_number takes it: left alone for another type.
    bool real(int depth, std::optional<double>& into)
    {
        uint8_t c = at();
        if (c != '-' && !digit(static_cast<char>(c)))
            return skip(depth);
        bool integer = false;
        int64_t value = 0;
        std::string_view text;
        if (!number(integer, value, text))
            return false;
        if (integer) {
            into = static_cast<double>(value);
            return true;
        }
        double real = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), real);
        if (error != std::errc() || end != text.data() + text.size())
            return false;
        into = real;
        return true;
    }

private:
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    __attribute__((always_inline)) bool atom()
    {
        std::string_view t = token();
        switch (t.empty() ? 0 : t[0]) {
        case 't':
            ++m_k;
            return t == "true";
        case 'f':
            ++m_k;
            return t == "false";
        case 'n':
            ++m_k;
            return t == "null";
        default: {
            bool integer = false;
            int64_t value = 0;
            return number(integer, value, t);
        }
        }
    }

    const uint8_t* m_text;
    const uint32_t* m_index;
    uint32_t m_count;
    uint32_t m_k = 0;
    bool m_escapes;
};

// Every backslash of the line starts a valid escape other than \u (left to the
// parser). Backslashes outside strings fail the atoms they stand in.
bool plain_escapes(const char* p, const char* end);

// The parser's first stage over the line, and a walk over its index from the
// root's opening brace; none for a line the walk leaves to the parser.
__attribute__((always_inline)) inline std::optional<TokenWalk> index_walk(
    std::string_view line, simdjson::dom::parser& parser)
{
    if (!parser.implementation || line.size() >= parser.capacity())
        return std::nullopt;
    // The walk may look at the byte past the line: no token may start there.
    char past = line.data()[line.size()];
    if (past != '\n' && past != '\0')
        return std::nullopt;
    auto* text = reinterpret_cast<const uint8_t*>(line.data());
    // The parser's first stage alone, through the implementation simdjson's header
    // exposes (for benchmarks): another version of it fails the build, not the reading.
    simdjson::internal::dom_parser_implementation& stage = *parser.implementation;
    if (stage.stage1(text, line.size(), simdjson::stage1_mode::regular) != simdjson::SUCCESS)
        return std::nullopt;
    uint32_t count = stage.n_structural_indexes;
    if (count < 2 || text[stage.structural_indexes[0]] != '{')
        return std::nullopt;
    bool escapes = std::memchr(line.data(), '\\', line.size()) != nullptr;
    if (escapes && !plain_escapes(line.data(), line.data() + line.size()))
        return std::nullopt;
    return TokenWalk(text, stage.structural_indexes.get(), count, escapes);
}

} // namespace havrel
