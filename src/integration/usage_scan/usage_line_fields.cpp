// What the usage scan takes from a Claude transcript line or a Codex rollout line: from its parsed form, or from its
// structural index.
#include "integration/usage_scan/usage_line_fields.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/json.h"
#include "integration/logs/jsonl.h"
#include "integration/logs/transcripts.h"

namespace havrel {

void ClaudeUsageFields::clear()
{
    api_error = false;
    timestamp.reset();
    usage = false;
    input_tokens = output_tokens = cache_creation_tokens = cache_read_tokens = 0;
    model.reset();
    message_id.reset();
    cost_usd.reset();
    request_id.reset();
    tool_uses.clear();
}

void CodexLineFields::clear()
{
    *this = CodexLineFields {};
}

// ---- From the parsed line ----

namespace {

void tool_uses_of(std::optional<simdjson::dom::element> content_member, std::vector<ClaudeUsageFields::ToolUse>& into)
{
    static constexpr std::array<std::string_view, 3> block_keys = { "type", "name", "input" };
    simdjson::dom::array content;
    if (!content_member || content_member->get(content))
        return;
    for (simdjson::dom::element element : content) {
        simdjson::dom::object block;
        if (element.get(block))
            continue;
        auto [type_member, name_member, input_member] = json_members(block, block_keys);
        auto type = json_string(type_member);
        auto name = json_string(name_member);
        if (!type || *type != "tool_use" || !name)
            continue;
        ClaudeUsageFields::ToolUse use { *name, std::nullopt };
        if (is_shell_tool(*name)) {
            if (auto input = json_object(input_member))
                use.command = json_string_member(*input, "command");
        }
        into.push_back(use);
    }
}

} // namespace

void claude_usage_fields(simdjson::dom::object line, ClaudeUsageFields& into)
{
    into.clear();
    // One pass over each object for the members it needs: a line has some forty.
    static constexpr std::array<std::string_view, 5> line_keys
        = { "isApiErrorMessage", "timestamp", "message", "costUSD", "requestId" };
    static constexpr std::array<std::string_view, 4> message_keys = { "usage", "model", "id", "content" };
    static constexpr std::array<std::string_view, 4> usage_keys
        = { "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens" };
    auto [api_error_member, timestamp_member, message_member, cost_member, request_member]
        = json_members(line, line_keys);
    bool api_error = false;
    into.api_error = api_error_member && !api_error_member->get(api_error) && api_error;
    into.timestamp = json_string(timestamp_member);
    into.cost_usd = json_number(cost_member);
    into.request_id = json_string(request_member);
    auto message = json_object(message_member);
    if (!message)
        return;
    auto [usage_member, model_member, id_member, content_member] = json_members(*message, message_keys);
    into.model = json_string(model_member);
    into.message_id = json_string(id_member);
    tool_uses_of(content_member, into.tool_uses);
    auto usage = json_object(usage_member);
    if (!usage)
        return;
    into.usage = true;
    auto [input, output, cache_creation, cache_read] = json_members(*usage, usage_keys);
    into.input_tokens = json_int(input).value_or(0);
    into.output_tokens = json_int(output).value_or(0);
    into.cache_creation_tokens = json_int(cache_creation).value_or(0);
    into.cache_read_tokens = json_int(cache_read).value_or(0);
}

void codex_line_fields(simdjson::dom::object line, CodexLineFields& into)
{
    into.clear();
    static constexpr std::array<std::string_view, 3> line_keys = { "type", "payload", "timestamp" };
    static constexpr std::array<std::string_view, 8> payload_keys
        = { "type", "id", "cwd", "model", "name", "arguments", "info", "rate_limits" };
    static constexpr std::array<std::string_view, 3> count_keys
        = { "input_tokens", "cached_input_tokens", "output_tokens" };
    auto [type_member, payload_member, timestamp_member] = json_members(line, line_keys);
    into.type = json_string(type_member);
    into.timestamp = json_string(timestamp_member);
    auto payload = json_object(payload_member);
    if (!payload)
        return;
    into.payload = true;
    auto [type, id, cwd, model, name, arguments, info_member, limits_member] = json_members(*payload, payload_keys);
    into.payload_type = json_string(type);
    into.id = json_string(id);
    into.cwd = json_string(cwd);
    into.model = json_string(model);
    into.name = json_string(name);
    into.arguments = json_string(arguments);
    auto info = json_object(info_member);
    if (auto last = info ? json_object_member(*info, "last_token_usage") : std::nullopt) {
        into.last_usage = true;
        auto [input, cached, output] = json_members(*last, count_keys);
        into.input_tokens = json_int(input).value_or(0);
        into.cached_input_tokens = json_int(cached).value_or(0);
        into.output_tokens = json_int(output).value_or(0);
    }
    auto limits = json_object(limits_member);
    if (auto primary = limits ? json_object_member(*limits, "primary") : std::nullopt) {
        into.used_percent = json_number_member(*primary, "used_percent");
        into.window_minutes = json_int_member(*primary, "window_minutes");
        into.resets_at = json_int_member(*primary, "resets_at");
    }
}

std::string_view codex_arguments(const CodexLineFields& line, std::string& room)
{
    if (!line.arguments || !line.arguments_escaped)
        return line.arguments.value_or(std::string_view {});
    room.clear();
    std::string_view text = *line.arguments;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            switch (text[++i]) {
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            default:
                c = text[i]; // '"', '\\' or '/': the walk takes no other
                break;
            }
        }
        room += c;
    }
    return room;
}

std::optional<RateLimitWindow> codex_rate_limit_window(const CodexLineFields& line)
{
    if (!line.type || *line.type != "event_msg" || !line.payload || !line.payload_type
        || *line.payload_type != "token_count")
        return std::nullopt;
    auto timestamp = line.timestamp ? parse_rfc3339(*line.timestamp) : std::nullopt;
    if (!timestamp || !line.used_percent || !line.window_minutes)
        return std::nullopt;
    return codex_rate_limit_window(*timestamp, *line.used_percent, *line.window_minutes, line.resets_at);
}

// ---- From the structural index ----

namespace {

constexpr int max_depth = 32; // far below the parser's max_json_depth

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

bool json_space(uint8_t c)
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

bool walk_block(TokenWalk& in, int depth, std::vector<ClaudeUsageFields::ToolUse>& into)
{
    std::optional<std::string_view> type, name, command;
    bool input = false;
    Met met;
    bool ok = in.object(depth, [&](std::string_view key) {
        if (is(key, "type") && met.first(0))
            return in.text(depth, type);
        if (is(key, "name") && met.first(1))
            return in.text(depth, name);
        if (is(key, "input") && met.first(2) && in.at() == '{') {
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

bool walk_usage(TokenWalk& in, int depth, ClaudeUsageFields& into)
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

bool walk_message(TokenWalk& in, int depth, ClaudeUsageFields& into)
{
    Met met;
    return in.object(depth, [&](std::string_view key) {
        if (is(key, "usage") && met.first(0)) {
            if (in.at() != '{')
                return in.skip(depth);
            into.usage = true;
            return walk_usage(in, depth + 1, into);
        }
        if (is(key, "model") && met.first(1))
            return in.text(depth, into.model);
        if (is(key, "id") && met.first(2))
            return in.text(depth, into.message_id);
        if (is(key, "content") && met.first(3) && in.at() == '[') {
            return in.array(depth + 1, [&] {
                if (in.at() == '{')
                    return walk_block(in, depth + 2, into.tool_uses);
                return in.skip(depth + 1);
            });
        }
        return in.skip(depth);
    });
}

bool plain_escape(char c)
{
    switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return true;
    default:
        return false;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx512bw"))) inline uint64_t bytes_equal(__m512i bytes, char c)
{
    return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(c));
}

// 64 bytes at a time, without a call or a dependency per escape (a Codex session_meta
// line has some three hundred). An escape is wrong only where a run of backslashes
// ends before a byte that is no plain escape's letter and the run's length is odd:
// the runs' ends are found for all positions at once and only they are measured.
__attribute__((target("avx512bw"))) bool plain_escapes_avx512(const char* begin, const char* end)
{
    for (const char* p = begin; p < end; p += 64) {
        auto left = static_cast<std::size_t>(end - p);
        __mmask64 in = left >= 64 ? ~__mmask64 { 0 } : (__mmask64 { 1 } << left) - 1;
        uint64_t backslash = bytes_equal(_mm512_maskz_loadu_epi8(in, p), '\\');
        if (backslash == 0)
            continue;
        // The byte after each position; zero past the end, which no escape may reach.
        __m512i next = _mm512_maskz_loadu_epi8(in >> 1 | (left > 64 ? __mmask64 { 1 } << 63 : 0), p + 1);
        uint64_t plain = bytes_equal(next, '\\') | bytes_equal(next, '"') | bytes_equal(next, '/')
            | bytes_equal(next, 'b') | bytes_equal(next, 'f') | bytes_equal(next, 'n') | bytes_equal(next, 'r')
            | bytes_equal(next, 't');
        for (uint64_t ends = backslash & ~plain; ends != 0; ends &= ends - 1) {
            const char* last = p + __builtin_ctzll(ends);
            const char* first = last;
            while (first > begin && first[-1] == '\\')
                --first;
            if ((last - first) % 2 == 0)
                return false; // an odd run: its last backslash escapes the byte after it
        }
    }
    return true;
}

bool detect_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw");
}

const bool has_avx512 = detect_avx512();
#endif

// Every backslash of the line starts a valid escape other than \u (left to the
// parser). Backslashes outside strings fail the atoms they stand in.
bool plain_escapes(const char* p, const char* end)
{
    // A call per escape while they are few (as in most lines), then 64 bytes at a time.
    for (int few = 0;; ++few) {
#if defined(__x86_64__)
        if (few == 8 && has_avx512)
            return plain_escapes_avx512(p, end); // p starts no escape: the pieces' runs start there
#endif
        p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            return true;
        if (p + 1 >= end || !plain_escape(p[1]))
            return false;
        p += 2;
    }
}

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

} // namespace

bool index_claude_usage_fields(std::string_view line, simdjson::dom::parser& parser, ClaudeUsageFields& into)
{
    into.clear();
    auto walk = index_walk(line, parser);
    if (!walk)
        return false;
    TokenWalk& in = *walk;
    Met met;
    bool ok = in.object(1, [&](std::string_view key) {
        switch (key.size()) {
        case 17:
            if (is(key, "isApiErrorMessage") && met.first(0)) {
                into.api_error = in.at() == 't';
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
                if (in.at() != '{')
                    return in.skip(1);
                return walk_message(in, 2, into);
            }
            if (is(key, "costUSD") && met.first(3))
                return in.real(1, into.cost_usd);
            break;
        default:
            break;
        }
        return in.skip(1);
    });
    return ok && in.done();
}

namespace {

// An object member's value at `depth`: its members to member(key) when it is an
// object (with `object` set), any other value skipped.
template<typename F> bool object_member(TokenWalk& in, int depth, bool& object, F&& member)
{
    if (in.at() != '{')
        return in.skip(depth);
    object = true;
    return in.object(depth + 1, std::forward<F>(member));
}

bool walk_codex_info(TokenWalk& in, int depth, CodexLineFields& into)
{
    Met met;
    return in.object(depth, [&](std::string_view key) {
        if (!is(key, "last_token_usage") || !met.first(0))
            return in.skip(depth);
        Met count_met;
        return object_member(in, depth, into.last_usage, [&](std::string_view count) {
            if (is(count, "input_tokens") && count_met.first(0))
                return in.integer(depth + 1, into.input_tokens);
            if (is(count, "cached_input_tokens") && count_met.first(1))
                return in.integer(depth + 1, into.cached_input_tokens);
            if (is(count, "output_tokens") && count_met.first(2))
                return in.integer(depth + 1, into.output_tokens);
            return in.skip(depth + 1);
        });
    });
}

bool walk_codex_limits(TokenWalk& in, int depth, CodexLineFields& into)
{
    Met met;
    return in.object(depth, [&](std::string_view key) {
        if (!is(key, "primary") || !met.first(0))
            return in.skip(depth);
        Met primary_met;
        bool primary = false;
        return object_member(in, depth, primary, [&](std::string_view member) {
            if (is(member, "used_percent") && primary_met.first(0))
                return in.real(depth + 1, into.used_percent);
            if (is(member, "window_minutes") && primary_met.first(1))
                return in.integer(depth + 1, into.window_minutes);
            if (is(member, "resets_at") && primary_met.first(2))
                return in.integer(depth + 1, into.resets_at);
            return in.skip(depth + 1);
        });
    });
}

bool walk_codex_payload(TokenWalk& in, int depth, CodexLineFields& into)
{
    Met met;
    return in.object(depth, [&](std::string_view key) {
        switch (key.size()) {
        case 2:
            if (is(key, "id") && met.first(0))
                return in.text(depth, into.id);
            break;
        case 3:
            if (is(key, "cwd") && met.first(1))
                return in.text(depth, into.cwd);
            break;
        case 4:
            if (is(key, "type") && met.first(2))
                return in.text(depth, into.payload_type);
            if (is(key, "name") && met.first(3))
                return in.text(depth, into.name);
            if (is(key, "info") && met.first(4) && in.at() == '{')
                return walk_codex_info(in, depth + 1, into);
            break;
        case 5:
            if (is(key, "model") && met.first(5))
                return in.text(depth, into.model);
            break;
        case 9:
            if (is(key, "arguments") && met.first(6))
                return in.written_text(depth, into.arguments, into.arguments_escaped);
            break;
        case 11:
            if (is(key, "rate_limits") && met.first(7) && in.at() == '{')
                return walk_codex_limits(in, depth + 1, into);
            break;
        default:
            break;
        }
        return in.skip(depth);
    });
}

} // namespace

bool index_codex_line_fields(std::string_view line, simdjson::dom::parser& parser, CodexLineFields& into)
{
    into.clear();
    auto walk = index_walk(line, parser);
    if (!walk)
        return false;
    TokenWalk& in = *walk;
    Met met;
    bool ok = in.object(1, [&](std::string_view key) {
        switch (key.size()) {
        case 4:
            if (is(key, "type") && met.first(0))
                return in.text(1, into.type);
            break;
        case 7:
            if (is(key, "payload") && met.first(1)) {
                if (in.at() != '{')
                    return in.skip(1);
                into.payload = true;
                return walk_codex_payload(in, 2, into);
            }
            break;
        case 9:
            if (is(key, "timestamp") && met.first(2))
                return in.text(1, into.timestamp);
            break;
        default:
            break;
        }
        return in.skip(1);
    });
    return ok && in.done();
}

} // namespace havrel
