// What the usage scan takes from a Claude transcript line or a Codex rollout line: from its parsed form, or from its
// structural index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "integration/logs/rollouts.h"

namespace havrel {

// The members a usage record is made of, each the first with its name in its object,
// typed as json_members and the json_* accessors type them. The texts live in the
// line (or its parsed form) they were read from.
struct ClaudeUsageFields {
    // A tool_use block of message.content with a name; its input's command when the
    // name is that of a shell tool and the input an object with a command text.
    struct ToolUse {
        std::string_view name;
        std::optional<std::string_view> command;
    };

    bool api_error = false; // isApiErrorMessage is true
    std::optional<std::string_view> timestamp;
    bool usage = false; // message and message.usage are objects
    int64_t input_tokens = 0; // message.usage's counts, where integers
    int64_t output_tokens = 0;
    int64_t cache_creation_tokens = 0;
    int64_t cache_read_tokens = 0;
    std::optional<std::string_view> model;
    std::optional<std::string_view> message_id;
    std::optional<double> cost_usd;
    std::optional<std::string_view> request_id;
    std::vector<ToolUse> tool_uses;

    void clear();
};

// The fields of a parsed line.
void claude_usage_fields(simdjson::dom::object line, ClaudeUsageFields& into);

// The same fields from simdjson's structural index of the line, made by the
// parser's first stage alone (which checks UTF-8, control characters and that
// every string closes), and a walk over the index that checks the grammar and
// every number and literal, without building the parsed form. True when the line
// parses and claude_usage_fields gives the same; false, with `into` unspecified,
// for a line that does not parse and for one the walk leaves to the parser: with
// a \u escape, an escaped needed text, an exponent, an integer of 19 digits or
// more, -0, nesting over 32 deep, or longer than the parser's capacity. Only the
// parser's room for the index is used. The line must lie in a padded buffer,
// followed by its line feed or a zero byte.
bool index_claude_usage_fields(std::string_view line, simdjson::dom::parser& parser, ClaudeUsageFields& into);

// What the rollout reader and codex_rate_limit_window take from a Codex line: the
// first member with each name, typed as json_members and the json_* accessors
// type them, the payload's members whatever the line's type.
struct CodexLineFields {
    std::optional<std::string_view> type;
    std::optional<std::string_view> timestamp;
    bool payload = false; // payload is an object
    std::optional<std::string_view> payload_type; // payload's
    std::optional<std::string_view> id;
    std::optional<std::string_view> cwd;
    std::optional<std::string_view> model;
    std::optional<std::string_view> name;
    std::optional<std::string_view> arguments; // as written when arguments_escaped: see codex_arguments
    bool arguments_escaped = false;
    bool last_usage = false; // payload.info and its last_token_usage are objects
    int64_t input_tokens = 0; // last_token_usage's counts, where integers
    int64_t cached_input_tokens = 0;
    int64_t output_tokens = 0;
    std::optional<double> used_percent; // payload.rate_limits.primary's
    std::optional<int64_t> window_minutes;
    std::optional<int64_t> resets_at;

    void clear();
};

// The fields of a parsed line.
void codex_line_fields(simdjson::dom::object line, CodexLineFields& into);

// The same fields from the structural index, as index_claude_usage_fields reads
// its fields, with the same subset and the same conditions on the line, but for
// the arguments, which may hold escapes other than \u.
bool index_codex_line_fields(std::string_view line, simdjson::dom::parser& parser, CodexLineFields& into);

// The arguments' text, put in `room` (its escapes read) when it is kept as written.
std::string_view codex_arguments(const CodexLineFields& line, std::string& room);

// What codex_rate_limit_window gives for the line the fields are of.
std::optional<RateLimitWindow> codex_rate_limit_window(const CodexLineFields& line);

} // namespace havrel
