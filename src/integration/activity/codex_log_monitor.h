// The Codex log monitor: follows the end of ~/.codex/log/codex-tui.log and turns approval and tool lines into status
// events.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "session/island_event.h"

namespace havrel {

inline constexpr std::chrono::milliseconds codex_log_poll_period { 500 };
inline constexpr std::size_t codex_log_read_size = 8192;
// A line longer than this is dropped unread rather than held in memory.
inline constexpr std::size_t codex_log_max_line = 16 * 1024 * 1024;
inline constexpr std::string_view codex_log_default_summary = "Codex command needs approval";

// The run of ASCII letters, digits and '-' right after the LAST occurrence of key;
// none when the line lacks the key or the run is empty.
std::optional<std::string> extract_token_after(std::string_view line, std::string_view key);

// From the FIRST occurrence of anchor: the first '{' after it through the '}' that
// balances it, counting braces outside JSON strings; none without anchor, '{' or
// balancing '}'. The text is not parsed here.
std::optional<std::string_view> extract_json_after(std::string_view line, std::string_view anchor);

// "codex-log-" and the SipHash-1-3 (zero keys) of the line's bytes followed by one
// byte 0xFF, in lowercase hexadecimal without leading zeros.
std::string codex_log_tool_use_id(std::string_view line);

// The time a log line begins with (its first word, RFC 3339); none when it begins otherwise.
std::optional<UtcTime> codex_log_line_time(std::string_view line);

// The event of one log line (with its line feed, as read): a permission request for
// an exec_command that asks for escalated permissions, a processing event for a
// tool decision or tool result, none for anything else or a malformed line. The event
// carries the line's time, so that it never overrides a later hook event.
std::optional<IslandEvent> codex_log_line_event(std::string_view line);

// home/.codex/log/codex-tui.log; none without a home folder.
std::optional<std::filesystem::path> default_codex_log_path();

// The monitor's file, offset and buffer, advanced one step at a time.
class CodexLogFollower {
public:
    using PathSource = std::function<std::optional<std::filesystem::path>()>;

    enum class Step : uint8_t {
        Waiting, // no home folder or no log file: sleep, then look again
        Opened, // opened at its current end: go on at once
        Line, // one line handled: go on at once
        Reopen, // the file shrank: closed, go on at once (it is opened at its new end)
        AtEnd, // nothing new: sleep, then look again
        Stopped, // an error ended the reading; the message was written: sleep, then start over
    };

    explicit CodexLogFollower(PathSource path = default_codex_log_path);

    // Lines written before the file was opened are never looked at. Only complete
    // lines are consumed: a line still being written is held until its line feed.
    Step step(const StatusEventSender& sender);

    // Bytes of the file consumed so far (its size when opened plus every complete line).
    uint64_t consumed() const { return m_consumed; }

private:
    Step open_log();
    Step stop(std::string_view error);

    PathSource m_path_source;
    std::filesystem::path m_path;
    UniqueFd m_fd;
    uint64_t m_consumed = 0;
    std::string m_pending; // read but not yet a complete line
    bool m_skipping = false; // inside an overlong line, dropped up to its line feed
};

// Steps the follower, sleeping 500 ms where it says so, until stop is requested.
void run_codex_log_monitor_until(const StatusEventSender& sender, CodexLogFollower& follower, std::stop_token stop);

// The monitor thread's body: never returns.
[[noreturn]] void run_codex_log_monitor(StatusEventSender sender);

} // namespace havrel
