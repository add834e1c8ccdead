// What the usage scan takes from a Claude transcript line or a Codex rollout line, from the line's
// structural index: a validating walk over it for each agent's fields.
#include <utility>
#include <vector>

#include "integration/logs/transcripts.h"
#include "integration/usage_lines/usage_line_fields.h"
#include "integration/usage_lines/usage_token_walk.h"

namespace havrel {

namespace {

// Reads one element of message.content. Its type, name and input are each taken from the first
// member with that name. A tool use is kept only when the type is "tool_use" and a name was read.
bool walk_block(TokenWalk& in, int depth, std::vector<ClaudeUsageFields::ToolUse>& into)
{
    std::optional<std::string_view> type, name, command;
    bool input = false;
    Met met;
    // The first "input" member claims its slot even when its value is not an object, so a later
    // "input" member is skipped rather than read.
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
    // A command is kept only for a shell tool whose input was an object. For example,
    // {"type":"tool_use","name":N,"input":{"command":"ls"}} gives (N, "ls") when N is a shell
    // tool, and (N, none) otherwise.
    if (type && *type == "tool_use" && name)
        into.push_back({ *name, is_shell_tool(*name) && input ? command : std::nullopt });
    return true;
}

bool walk_usage(TokenWalk& in, int depth, ClaudeUsageFields& into)
{
    Met met;
    return in.object(depth, [&](std::string_view key) {
        // Switching on the key's length narrows the comparisons to one or two names. For example,
        // "cache_creation_input_tokens" has 27 characters and "cache_read_input_tokens" has 23.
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
        // usage is set only when the first "usage" member is an object. Any other value is skipped
        // after it has claimed the slot, and usage stays false.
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
        // The content array's elements sit one level below the array. An object element is walked
        // as a block at depth + 2, and any other element is only skipped at depth + 1.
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
} // namespace

// `into` is cleared first, so a line that lacks members leaves the defaults in place. On a false
// return its contents are left unspecified.
bool index_claude_usage_fields(std::string_view line, simdjson::dom::parser& parser, ClaudeUsageFields& into)
{
    into.clear();
    // An empty walk means the index could not be built for this line, and the caller then falls
    // back to the full parser.
    auto walk = index_walk(line, parser);
    if (!walk)
        return false;
    TokenWalk& in = *walk;
    Met met;
    // The top-level object is at depth 1. Each accessor is given that depth so the walk can check
    // nesting.
    bool ok = in.object(1, [&](std::string_view key) {
        switch (key.size()) {
        case 17:
            if (is(key, "isApiErrorMessage") && met.first(0)) {
                // Only the literal true starts with 't'. skip then validates the literal, so a
                // malformed value still makes the walk fail.
                into.api_error = in.at() == 't';
                return in.skip(1);
            }
            break;
        case 9:
            if (is(key, "timestamp") && met.first(1))
                return in.text(1, into.timestamp);
            // "timestamp" and "requestId" are both 9 characters long, so they share one case.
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
    // in.done() requires that nothing but the object's end remains. Without this check, trailing
    // tokens after a complete object would be accepted.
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
        // Only the first "last_token_usage" member is read. object_member sets last_usage only
        // when its value is an object, and the counts are read at depth + 1.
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
        // rate_limits.primary is read only when it is an object. Each of its three values is
        // filled only when the accessor reads that type: a real for used_percent, and integers for
        // the other two.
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
        // The keys' lengths are id 2, cwd 3, type, name and info 4, model 5, arguments 9 and
        // rate_limits 11.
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
            // An "info" member that is not an object falls through to skip, and last_usage stays
            // false.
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

// This has the same shape as the Claude walk. payload is set only when the first "payload" member
// is an object, and the payload's members are read at depth 2.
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
    // The result is true only when the whole line was walked and nothing follows the top-level
    // object.
    return ok && in.done();
}
} // namespace havrel
