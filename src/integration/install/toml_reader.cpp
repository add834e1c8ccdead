// TOML documents through toml++: a screen for the text it mishandles and its checks recorded.
#include "integration/install/toml_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.h"

namespace havrel {

namespace {

thread_local bool toml_check_failed = false;

std::string parse_error_text(std::string_view description, std::size_t line, std::size_t column)
{
    return "parse: " + std::string(description) + " at line " + std::to_string(line) + ", column "
        + std::to_string(column);
}

std::string parse_error_text(const toml::parse_error& error)
{
    return parse_error_text(error.description(), error.source().begin.line, error.source().begin.column);
}

// toml++ 3.3.0 reaches undefined behaviour on some text that is valid UTF-8: its
// test for non-ASCII white space ends in an "unreachable" point for most code
// points from U+00A1 to U+0499, U+2CD6 to U+30CF and U+FB26 to U+FEFE. The library
// defines that point itself, in noexcept code, so unlike its other checks it cannot
// be turned into an error; instead the text is screened before the library sees
// it. The test runs on a code point outside strings and comments, on the up to
// 127 code points the library reads past the start of a value that begins like a
// number (quotes included), right after a backslash in a multi-line basic string,
// and where the white space after such a line-ending backslash ends. TOML allows
// no non-ASCII text in the first three places, so refusing it there refuses only
// invalid documents; the fourth refuses a valid but rare form: a line continued by
// a backslash whose next text starts with a non-ASCII character.
class TomlScreen {
public:
    explicit TomlScreen(std::string_view text)
        : m_text(text)
    {
    }

    // The "parse: ..." error for the first place that the library must not see.
    std::optional<std::string> run()
    {
        if (m_text.starts_with("\xEF\xBB\xBF"))
            m_pos = 3; // the library skips a byte order mark
        while (!m_error && m_pos < m_text.size())
            top_level();
        return m_error;
    }

private:
    bool at(std::string_view s) const { return m_text.substr(m_pos).starts_with(s); }
    bool at_non_ascii() const { return m_pos < m_text.size() && static_cast<unsigned char>(m_text[m_pos]) >= 0x80; }
    static bool is_ascii_space(char c) { return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r'); }

    // One code point, counted the library's way: lines and columns from 1.
    void advance()
    {
        if (m_text[m_pos] == '\n') {
            ++m_pos;
            ++m_line;
            m_column = 1;
            return;
        }
        std::size_t next = m_pos;
        if (!decode_utf8(m_text, next))
            return refuse("invalid UTF-8");
        m_pos = next;
        ++m_column;
    }

    void skip(std::size_t code_points)
    {
        for (std::size_t i = 0; i < code_points && !m_error; ++i)
            advance();
    }

    // what empty: the code point at the current position is unexpected.
    void refuse(std::string what)
    {
        if (what.empty()) {
            std::size_t end = m_pos;
            auto c = decode_utf8(m_text, end);
            char code[16] = "invalid UTF-8";
            if (c)
                std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*c));
            what = c ? "unexpected character " + std::string(code) : std::string(code);
        }
        m_error = parse_error_text(what, m_line, m_column);
    }

    static constexpr std::size_t number_look_ahead = 128;

    // At a value that starts like a number: the library reads up to 127 code points
    // ahead of it, through quotes and a space of a date-time, and tests each for
    // white space until one ends the value.
    void number_ahead()
    {
        std::size_t pos = m_pos;
        for (std::size_t read = 0; read < number_look_ahead && pos < m_text.size(); ++read) {
            const char c = m_text[pos];
            if (c == '\n' || c == ',' || c == ']' || c == '}' || c == '#')
                return;
            if (static_cast<unsigned char>(c) >= 0x80) {
                while (m_pos < pos && !m_error)
                    advance();
                return refuse({});
            }
            ++pos;
        }
    }

    void top_level()
    {
        if (at_non_ascii())
            return refuse({});
        const char c = m_text[m_pos];
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (c == '#') {
            while (!m_error && m_pos < m_text.size() && m_text[m_pos] != '\n')
                advance();
            return;
        }
        if (!space) {
            if (m_value_next && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-'))
                number_ahead();
            if (c == '[' || c == '{')
                m_open.push_back(c);
            else if ((c == ']' || c == '}') && !m_open.empty())
                m_open.pop_back();
            // A value follows "=", and "[" or "," in an array; a key follows "{" or
            // "," in an inline table.
            m_value_next = c == '=' || ((c == '[' || c == ',') && !m_open.empty() && m_open.back() == '[');
        }
        if (m_error)
            return;
        if (at("\"\"\"") || at("'''")) {
            const char quote = m_text[m_pos];
            skip(3);
            multi_line_string(quote);
        } else if (at("\"") || at("'")) {
            const char quote = m_text[m_pos];
            skip(1);
            single_line_string(quote);
        } else {
            advance();
        }
    }

    // Up to the closing quote, or the end of the line, where the library fails.
    void single_line_string(char quote)
    {
        while (!m_error && m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\n')
                return;
            advance();
            if (c == quote)
                return;
            if (quote == '"' && c == '\\') {
                if (at_non_ascii())
                    return refuse({});
                if (m_pos < m_text.size())
                    advance();
            }
        }
    }

    // Up to three or more closing quotes, of which a string takes five at most.
    void multi_line_string(char quote)
    {
        while (!m_error && m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == quote) {
                std::size_t run = 0;
                while (m_pos + run < m_text.size() && m_text[m_pos + run] == quote)
                    ++run;
                skip(std::min<std::size_t>(run, 5));
                if (run >= 3)
                    return;
                continue;
            }
            advance();
            if (quote != '"' || c != '\\')
                continue;
            if (at_non_ascii())
                return refuse({});
            if (m_pos < m_text.size() && is_ascii_space(m_text[m_pos])) {
                // A line-ending backslash: the white space and line breaks after it
                // are tested one by one, up to the first other character.
                while (!m_error && m_pos < m_text.size() && is_ascii_space(m_text[m_pos]))
                    advance();
                if (at_non_ascii())
                    return refuse("a line continued by a backslash must not go on with a non-ASCII character");
            } else if (m_pos < m_text.size()) {
                advance(); // the escaped character
            }
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_column = 1;
    bool m_value_next = false; // the next token is a value
    std::vector<char> m_open; // the arrays and inline tables open in a value
    std::optional<std::string> m_error;
};

} // namespace

void note_toml_check_failed() noexcept
{
    toml_check_failed = true;
}

Result<toml::table> parse_toml(std::string_view text)
{
    if (auto refused = TomlScreen(text).run())
        return make_error(std::move(*refused));
    toml_check_failed = false;
    auto parsed = toml::parse(text);
    const bool check_failed = std::exchange(toml_check_failed, false);
    if (!parsed)
        return make_error(parse_error_text(parsed.error()));
    if (check_failed)
        return make_error("parse: the TOML library failed one of its own checks on this file");
    return std::move(parsed).table();
}

} // namespace havrel
