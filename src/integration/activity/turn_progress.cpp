// Whether a coding agent's log shows a turn past a permission request.
#include "integration/activity/turn_progress.h"

#include <optional>

namespace havrel {

namespace {

// What one line tells about the request.
struct LineSign {
    // Set only for the line that makes the tool call. walk_lines then marks the request as found
    // and resets the after-request progress to Waiting, so only the lines that follow it can
    // decide.
    bool is_request = false; // the line that makes the tool call
    // Empty when the line says nothing about the turn. Otherwise it holds the progress the line
    // shows, and the last such line in the tail wins.
    std::optional<TurnProgress> tells;
};

constexpr LineSign nothing {};
// Marks the call line itself, with no progress of its own.
constexpr LineSign the_request { true, std::nullopt };

LineSign tells(TurnProgress progress)
{
    return { false, progress };
}

// Compares byte by byte and folds only ASCII capitals to lower case, so "Toolu_AB" matches
// "toolu_ab", while any other bytes must be identical. Ids of different lengths fail at once.
bool same_id(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Walks the complete lines in order. Once the request's line is found only the lines after it
// count; until then every line stamped after `since` counts, for a log whose read end no longer
// holds the request's line.
template<typename ReadLine> TurnProgress walk_lines(const PaddedText& tail, UtcTime since, ReadLine read_line)
{
    // One parser is reused for every line of the tail.
    JsonLineParser parser;
    bool found = false;
    TurnProgress after_request = TurnProgress::Waiting;
    // Used only when no line in the tail is the request. It keeps the last telling line whose
    // timestamp is strictly after since; lines with no timestamp never change it.
    TurnProgress after_since = TurnProgress::Waiting;
    for_each_line(tail.view(), [&](std::string_view line) {
        auto object = parser.parse_object(line);
        if (!object)
            return; // a cut first line, or one still being written
        const LineSign sign = read_line(*object, found);
        // If the request's id shows up on a later line again, progress restarts from that line.
        if (sign.is_request) {
            found = true;
            after_request = TurnProgress::Waiting;
            return;
        }
        if (!sign.tells)
            return;
        if (found)
            after_request = *sign.tells;
        if (auto stamp = json_time_member(*object, "timestamp"); stamp && *stamp > since)
            after_since = *sign.tells;
    });
    // For example, a request line followed by an assistant line with stop_reason "end_turn" gives
    // Ended. A tail without the request, where a user prompt is stamped after since, gives GoesOn.
    return found ? after_request : after_since;
}

constexpr std::string_view interruption_text = "[Request interrupted by user";

} // namespace

TurnProgress claude_turn_progress(const PaddedText& tail, std::string_view tool_use_id, UtcTime since)
{
    // The message id of the assistant line that made the call. Later lines of that same message
    // are the message's other blocks, not a new reply.
    std::optional<std::string> request_message;
    return walk_lines(tail, since, [&](simdjson::dom::object line, bool found) -> LineSign {
        auto type = json_string_member(line, "type");
        auto message = json_object_member(line, "message");
        bool sidechain = false;
        // An isSidechain member that is not a boolean counts as false. Sub-agent lines tell
        // nothing.
        if (auto flag = json_member(line, "isSidechain"); flag && flag->get(sidechain) != simdjson::SUCCESS)
            sidechain = false;
        if (!type || !message || sidechain)
            return nothing;
        simdjson::dom::array content;
        // get returns a zero error code on success, so blocks is true only when content is an
        // array.
        const bool blocks = !message->at_key("content").get(content);
        if (*type == "assistant") {
            auto id = json_string_member(*message, "id");
            if (blocks) {
                for (simdjson::dom::element element : content) {
                    simdjson::dom::object block;
                    if (element.get(block) || json_string_member(block, "type") != "tool_use")
                        continue;
                    if (auto use = json_string_member(block, "id"); use && same_id(*use, tool_use_id)) {
                        // A request line without a message id leaves this empty, so the
                        // same-message skip below never applies.
                        request_message = id ? std::optional<std::string>(*id) : std::nullopt;
                        return the_request;
                    }
                }
            }
            // The other blocks of the request's own message follow it line by line.
            if (found && request_message && id == *request_message)
                return nothing;
            auto stop = json_string_member(*message, "stop_reason");
            // A missing stop_reason compares unequal, so any assistant reply other than one that
            // ends the turn means GoesOn.
            return tells(stop == "end_turn" ? TurnProgress::Ended : TurnProgress::GoesOn);
        }
        if (*type != "user")
            return nothing;
        // Content given as a plain string is either a typed prompt or the interruption record.
        if (auto text = json_string_member(*message, "content"))
            return tells(text->starts_with(interruption_text) ? TurnProgress::Ended : TurnProgress::GoesOn);
        if (!blocks)
            return nothing;
        bool other_result = false;
        bool own_result = false;
        bool prompt = false;
        for (simdjson::dom::element element : content) {
            simdjson::dom::object block;
            if (element.get(block))
                continue;
            auto block_type = json_string_member(block, "type");
            if (block_type == "tool_result") {
                auto use = json_string_member(block, "tool_use_id");
                (use && same_id(*use, tool_use_id) ? own_result : other_result) = true;
            } else if (block_type == "text") {
                if (json_string_member(block, "text").value_or("").starts_with(interruption_text))
                    return tells(TurnProgress::Ended);
                prompt = true;
            }
        }
        // Results of the other calls of the request's message come while it still waits.
        if (own_result || prompt || (other_result && !found))
            return tells(TurnProgress::GoesOn);
        return nothing;
    });
}

TurnProgress codex_turn_progress(const PaddedText& tail, std::string_view tool_use_id, UtcTime since)
{
    return walk_lines(tail, since, [&](simdjson::dom::object line, bool found) -> LineSign {
        auto type = json_string_member(line, "type");
        auto payload = json_object_member(line, "payload");
        if (!type || !payload)
            return nothing;
        auto kind = json_string_member(*payload, "type");
        if (!kind)
            return nothing;
        if (*type == "response_item") {
            auto call = json_string_member(*payload, "call_id");
            const bool own_call = call && same_id(*call, tool_use_id);
            if (*kind == "function_call" || *kind == "custom_tool_call" || *kind == "local_shell_call")
                return own_call ? the_request : nothing;
            if (*kind == "function_call_output" || *kind == "custom_tool_call_output")
                return own_call || !found ? tells(TurnProgress::GoesOn) : nothing;
            if (*kind == "message") {
                auto role = json_string_member(*payload, "role");
                return role == "user" || role == "assistant" ? tells(TurnProgress::GoesOn) : nothing;
            }
            return nothing;
        }
        if (*type != "event_msg")
            return nothing;
        if (*kind == "turn_aborted" || *kind == "task_complete" || *kind == "turn_complete")
            return tells(TurnProgress::Ended);
        if (*kind == "user_message")
            return tells(TurnProgress::GoesOn);
        return nothing;
    });
}

bool claude_run_ends_with_turn(const PaddedText& tail)
{
    JsonLineParser parser;
    // The last line that names an entrypoint decides. A tail with no such line gives false.
    std::optional<bool> print_mode;
    for_each_line(tail.view(), [&](std::string_view line) {
        auto object = parser.parse_object(line);
        if (!object)
            return;
        if (auto entrypoint = json_string_member(*object, "entrypoint"))
            print_mode = *entrypoint == "sdk-cli";
    });
    return print_mode.value_or(false);
}

bool codex_run_ends_with_turn(std::string_view originator)
{
    return originator == "codex_exec";
}

} // namespace havrel
