// Readers of Codex rollout logs: usage records, the session's id and folder, and rate-limit windows.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "integration/logs/data_roots.h"
#include "integration/logs/jsonl.h"
#include "integration/logs/transcripts.h"

namespace havrel {

// The primary rate-limit window of one token_count event.
struct RateLimitWindow {
    double used = 0; // used_percent / 100, not capped
    double progress = 0; // elapsed fraction of the window at the event's time, 0..1
    int64_t window_seconds = 60; // max(window_minutes, 1) * 60
    std::optional<UtcTime> resets_at;
    UtcTime timestamp {};

    bool operator==(const RateLimitWindow&) const = default;
};

// The head read for the session_meta line takes at least this much, and more when
// the first line is longer, up to its line end.
inline constexpr std::size_t codex_head_window = 32768;
// Bound of that head read; the real session_meta line is about 22 KB.
inline constexpr std::size_t codex_head_limit = 1024 * 1024;
inline constexpr std::size_t codex_rate_limit_tail = 131072;

struct CodexSessionMeta {
    std::string id; // never empty
    std::string cwd; // may be empty
    std::string originator; // the program that wrote it ("codex-tui", "codex_exec"); may be empty

    bool operator==(const CodexSessionMeta&) const = default;
};

// The id, cwd and originator of the first session_meta line of the log's head (see
// codex_head_window); none when there is none, or the first session_meta line has
// no "payload" key, or the file cannot be read.
std::optional<CodexSessionMeta> read_codex_session_meta(const std::filesystem::path& path);

// A token_count event (payload type "token_count" with info.last_token_usage whose
// counts are not all 0, and a valid "timestamp") as a Codex record. The lists are
// moved into the record only when one results. cache_read_tokens is the cached
// count bounded by the input count; input_tokens keeps the cached part.
std::optional<UsageRecord> parse_codex_token_count(simdjson::dom::object line, std::string_view session_id,
    std::string_view project, std::string_view model, std::vector<std::string>& tools,
    std::vector<std::string>& shell_commands);

// The command names of a function call's "arguments" JSON text ("cmd" a string).
std::vector<std::string> codex_command_from_arguments(std::string_view arguments);
// The same with a parser of the caller's, kept from call to call.
std::vector<std::string> codex_command_from_arguments(std::string_view arguments, JsonLineParser& parser);

// The tool name recorded for a Codex function call: "Shell" for exec_command and
// write_stdin, "Edit" for apply_patch, "ViewImage" for view_image, else the name
// (a view of function).
std::string_view codex_tool_name(std::string_view function);

// What a rollout log's lines so far leave for the lines after them: the session,
// project and model in force and the tool calls not yet given to a token_count.
struct CodexLogState {
    std::string session_id;
    std::string project = "Codex";
    std::string model = "Codex";
    std::vector<std::string> tools;
    std::vector<std::string> shell_commands;

    // The state before the first line of the log at path (session id: its file stem).
    static CodexLogState at_start(const std::filesystem::path& path);
    bool operator==(const CodexLogState&) const = default;
};

// One parsed rollout line as the rollout reader takes it: the state moves on, and a
// token_count event with counts gives a record that takes the pending tool calls.
// `arguments` parses function-call arguments: the line's values live in its own parser.
std::optional<UsageRecord> codex_rollout_line(
    simdjson::dom::object line, CodexLogState& state, JsonLineParser& arguments);

// Every record of one rollout log in line order, with the newest session id,
// project and model and the tools and commands since the previous record.
std::vector<UsageRecord> read_codex_rollout(const std::filesystem::path& path);

// The records of the logs below a list of roots modified at or after a cutoff,
// log after log (sorted walk), each log's records in line order.
class CodexSessionEvents {
public:
    CodexSessionEvents(std::vector<std::filesystem::path> roots, UtcTime cutoff);
    std::optional<UsageRecord> next();

private:
    std::deque<std::filesystem::path> m_roots;
    std::optional<JsonlWalk> m_walk;
    UtcTime m_cutoff;
    std::deque<UsageRecord> m_pending;
};

// The primary window of one line that qualifies (an event_msg token_count with a
// valid timestamp and a rate_limits.primary holding a number used_percent and an
// integer window_minutes); none for any other line.
std::optional<RateLimitWindow> codex_rate_limit_window(simdjson::dom::object line);
// The window of a qualifying line from its timestamp and its primary's members.
std::optional<RateLimitWindow> codex_rate_limit_window(
    UtcTime timestamp, double used_percent, int64_t window_minutes, std::optional<int64_t> resets_at);

// The newest qualifying primary window in the last 131,072 bytes of a log.
std::optional<RateLimitWindow> read_codex_rate_limits(const std::filesystem::path& path);

// Elapsed fraction (0..1) of the window ending at resets_at, at time t; 0 without
// a reset time.
double rate_limit_window_progress(UtcTime t, std::optional<UtcTime> resets_at, int64_t window_minutes);

// The window of the next file of the walk that has one.
std::optional<RateLimitWindow> scan_jsonl_files_next(JsonlWalk& walk);
// Goes on to the end of the walk and returns the latest window by timestamp among
// best and all further ones; on equal timestamps the one met later wins.
RateLimitWindow scan_rate_limit_files_next(JsonlWalk& walk, RateLimitWindow best);
// Both steps over one root: every log's tail is read.
std::optional<RateLimitWindow> newest_rate_limit_window(const std::filesystem::path& root);

} // namespace havrel
