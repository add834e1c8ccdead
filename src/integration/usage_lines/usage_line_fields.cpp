// What the usage scan takes from a Claude transcript line or a Codex rollout line: from its parsed form. The same
// from the structural index is in usage_line_index.cpp.
#include "integration/usage_lines/usage_line_fields.h"

#include <array>

#include "common/json.h"
#include "integration/logs/jsonl.h"
#include "integration/logs/transcripts.h"

namespace havrel {

// Resets each member by hand; tool_uses is cleared in place, so the vector keeps its capacity for
// the next line. claude_usage_fields calls this first, so nothing from a previous line survives.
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

// Assigning a default-constructed object returns every member to its declared default in one step.
void CodexLineFields::clear()
{
    *this = CodexLineFields {};
}

namespace {

// Appends one ToolUse per content block that is an object with type "tool_use" and a string name.
// Other blocks are skipped. Absent or non-array content adds nothing. The vector is appended to
// and not cleared, so the caller clears it.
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
        // command stays empty unless is_shell_tool accepts the name and input is an object; even
        // then it is whatever json_string_member finds under "command".
        ClaudeUsageFields::ToolUse use { *name, std::nullopt };
        if (is_shell_tool(*name)) {
            if (auto input = json_object(input_member))
                use.command = json_string_member(*input, "command");
        }
        into.push_back(use);
    }
}

} // namespace

// Reads the line's members in one pass, then those of message, then those of usage. Each level
// stops early when the next one is not an object, which leaves the deeper fields as clear() set
// them.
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
    // get writes api_error only when the member is a boolean and returns a falsy error code on
    // success. The flag is therefore set only for a present boolean true; "isApiErrorMessage":
    // "yes" gives false.
    into.api_error = api_error_member && !api_error_member->get(api_error) && api_error;
    into.timestamp = json_string(timestamp_member);
    into.cost_usd = json_number(cost_member);
    into.request_id = json_string(request_member);
    auto message = json_object(message_member);
    // Without a message object, model, message_id and tool_uses stay empty, while timestamp, cost
    // and request id are already filled.
    if (!message)
        return;
    auto [usage_member, model_member, id_member, content_member] = json_members(*message, message_keys);
    into.model = json_string(model_member);
    into.message_id = json_string(id_member);
    tool_uses_of(content_member, into.tool_uses);
    auto usage = json_object(usage_member);
    if (!usage)
        return;
    // usage marks that a usage object was present, even if every count below falls back to 0
    // because json_int gives nothing.
    into.usage = true;
    auto [input, output, cache_creation, cache_read] = json_members(*usage, usage_keys);
    into.input_tokens = json_int(input).value_or(0);
    into.output_tokens = json_int(output).value_or(0);
    into.cache_creation_tokens = json_int(cache_creation).value_or(0);
    into.cache_read_tokens = json_int(cache_read).value_or(0);
}

// Clears first, then reads type and timestamp from the line and the remaining fields from its
// payload object, if there is one.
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
    // payload records that the payload object exists, apart from whether any of its members do.
    into.payload = true;
    auto [type, id, cwd, model, name, arguments, info_member, limits_member] = json_members(*payload, payload_keys);
    into.payload_type = json_string(type);
    into.id = json_string(id);
    into.cwd = json_string(cwd);
    into.model = json_string(model);
    into.name = json_string(name);
    into.arguments = json_string(arguments);
    auto info = json_object(info_member);
    // last_usage is set only when info is an object holding a last_token_usage object; missing
    // counts become 0.
    if (auto last = info ? json_object_member(*info, "last_token_usage") : std::nullopt) {
        into.last_usage = true;
        auto [input, cached, output] = json_members(*last, count_keys);
        into.input_tokens = json_int(input).value_or(0);
        into.cached_input_tokens = json_int(cached).value_or(0);
        into.output_tokens = json_int(output).value_or(0);
    }
    auto limits = json_object(limits_member);
    // The three rate-limit values come only from rate_limits.primary, and each can be absent on
    // its own.
    if (auto primary = limits ? json_object_member(*limits, "primary") : std::nullopt) {
        into.used_percent = json_number_member(*primary, "used_percent");
        into.window_minutes = json_int_member(*primary, "window_minutes");
        into.resets_at = json_int_member(*primary, "resets_at");
    }
}

// Returns the raw arguments when they carry no escapes, and an empty view when absent. Otherwise
// it unescapes them into room and returns a view of room, which stays valid only until room is
// next changed.
std::string_view codex_arguments(const CodexLineFields& line, std::string& room)
{
    if (!line.arguments || !line.arguments_escaped)
        return line.arguments.value_or(std::string_view {});
    room.clear();
    std::string_view text = *line.arguments;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A trailing lone backslash fails the bound and is copied as is. For the four bytes a, \,
        // n, b, room becomes "a", a newline, "b".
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

// Yields a window only for an event_msg line whose payload type is token_count, with a timestamp
// parse_rfc3339 accepts plus used_percent and window_minutes; resets_at may be absent and is
// passed on as it is.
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

} // namespace havrel
