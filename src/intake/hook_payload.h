// The hook command's read of a coding agent's payload: one pass over the JSON text that keeps only the fields used.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "intake/tool_id_cache.h"

namespace havrel {

// How much of standard input the command reads: past this it ends without sending.
inline constexpr std::size_t max_hook_payload_bytes = std::size_t(64) << 20;
// The values of a tool input that are kept for its summary and fingerprint (a
// string counts as one value, however long). A larger input is passed over as it
// streams, and the events that need it send nothing.
inline constexpr std::size_t max_tool_input_values = 65536;

// The payload fields the command reads. A text counts only when it is a non-empty
// JSON string; tool_input is any JSON value but null, which counts as absent. A key
// given twice counts as absent.
struct HookPayload {
    std::string event_name; // empty when absent
    std::optional<std::string> session_id;
    std::optional<std::string> cwd;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_use_id;
    std::optional<Json> tool_input;
    // The tool input held more than max_tool_input_values values; tool_input is absent.
    bool tool_input_too_large = false;
    std::optional<std::string> notification_type; // Claude "Notification" only
};

// Reads the fields of one payload text in a single pass: values the command does
// not use (a tool's response, a transcript path) are checked and dropped byte by byte
// as they are read, never built or held. The text must be one JSON value as
// parse_json takes it (nothing but white space after it, no byte order mark, no NUL,
// valid UTF-8, no lone surrogates, no number beyond a double's range, nesting at most
// max_json_depth); otherwise an error. Valid JSON that is no object has no fields.
Result<HookPayload> read_hook_payload(std::string_view text, HookSource source);

// The same over the bytes read from fd as they arrive, of which at most max_bytes:
// more is an error, and the rest is left unread. Memory stays within the kept fields
// (at most max_bytes of them), whatever else the text holds.
Result<HookPayload> read_hook_payload_from(int fd, HookSource source, std::size_t max_bytes = max_hook_payload_bytes);

} // namespace havrel
