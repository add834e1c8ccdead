// The Codex log monitor: follows the end of ~/.codex/log/codex-tui.log and turns approval and tool lines into status
// events.
#include "integration/activity/codex_log_monitor.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/home.h"
#include "common/log.h"
#include "common/siphash.h"
#include "common/stoppable_sleep.h"
#include "common/unicode.h"
#include "integration/activity/activity_scan.h"
#include "integration/logs/jsonl.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

// Plain substrings searched for anywhere in a line; none of them is parsed as structure.
constexpr std::string_view tool_call_pattern = "ToolCall: exec_command";
constexpr std::string_view escalation_pattern = "\"sandbox_permissions\":\"require_escalated\"";
constexpr std::string_view tool_decision_pattern = "event.name=\"codex.tool_decision\"";
constexpr std::string_view tool_result_pattern = "event.name=\"codex.tool_result\"";
// Unlike tool_call_pattern this has a trailing space, so the JSON search starts after the tool
// name.
constexpr std::string_view approval_anchor = "ToolCall: exec_command ";
// Marks where the arguments object of a decision or result line begins.
constexpr std::string_view processing_anchor = "arguments=";
constexpr std::string_view thread_key = "thread_id=";
constexpr std::string_view conversation_key = "conversation.id=";

// Letters, digits and hyphens make up a token. A hyphenated id is taken whole, and the token stops
// at a quote, comma or space.
bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::optional<std::string> token_after_either(std::string_view line, std::string_view first, std::string_view second)
{
    // The second key is tried only when the first is absent or is followed by no token.
    if (auto token = extract_token_after(line, first))
        return token;
    return extract_token_after(line, second);
}

} // namespace

std::optional<std::string> extract_token_after(std::string_view line, std::string_view key)
{
    // rfind makes the last occurrence count. For example, "thread_id=a1 … thread_id=b2" gives
    // "b2".
    std::size_t at = line.rfind(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t start = at + key.size();
    std::size_t end = start;
    while (end < line.size() && is_token_char(line[end]))
        ++end;
    // A key followed at once by a character outside the token set yields nothing.
    if (end == start)
        return std::nullopt;
    return std::string(line.substr(start, end - start));
}

std::optional<std::string_view> extract_json_after(std::string_view line, std::string_view anchor)
{
    std::size_t at = line.find(anchor);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t open = line.find('{', at + anchor.size());
    if (open == std::string_view::npos)
        return std::nullopt;
    // Depth counts only braces outside strings; the object ends where the depth returns to zero.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = open; i < line.size(); ++i) {
        char c = line[i];
        if (in_string) {
            // A backslash inside a string skips the next character, so an escaped quote does not
            // end the string.
            if (c == '\\')
                ++i; // the escaped character
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return line.substr(open, i - open + 1);
        }
    }
    // A line that ends before the braces balance yields nothing.
    return std::nullopt;
}

std::string codex_log_tool_use_id(std::string_view line)
{
    // The id depends only on the line's bytes, newline included, so reading the same line again
    // gives the same id.
    SipHasher13 hasher(0, 0);
    hasher.write(line);
    hasher.write_u8(0xFF);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%" PRIx64, hasher.finish());
    return "codex-log-" + std::string(hex);
}

std::optional<UtcTime> codex_log_line_time(std::string_view line)
{
    // The time is the line's first word, up to the first space, tab or line break; text that
    // parse_rfc3339 rejects gives no time.
    return parse_rfc3339(line.substr(0, line.find_first_of(" \t\r\n")));
}

std::optional<IslandEvent> codex_log_line_event(std::string_view line)
{
    JsonLineParser parser;
    const bool tool_call = line.find(tool_call_pattern) != std::string_view::npos;
    const bool escalation = line.find(escalation_pattern) != std::string_view::npos;
    // An exec tool call and an escalation request on the same line mean a command is waiting for
    // approval.
    if (tool_call && escalation) {
        auto json_text = extract_json_after(line, approval_anchor);
        // Unpadded because the JSON is a slice inside the line, not text held in a PaddedText.
        auto value = json_text ? parser.parse(*json_text, LineStorage::Unpadded) : std::nullopt;
        if (!value)
            return std::nullopt;
        // Here thread_id is preferred; the processing branch prefers conversation.id.
        auto token = token_after_either(line, thread_key, conversation_key);
        if (!token)
            return std::nullopt;
        std::string cwd;
        std::string summary(codex_log_default_summary);
        simdjson::dom::object arguments;
        // get returns an error code, so a false result means the value is an object. Otherwise cwd
        // stays empty and the summary keeps its default.
        if (!value->get(arguments)) {
            if (auto workdir = json_string_member(arguments, "workdir"))
                cwd = *workdir;
            if (auto cmd = json_string_member(arguments, "cmd"))
                summary = *cmd;
        }
        IslandEvent event;
        event.session_id = *token;
        event.status = "waiting_for_approval";
        event.codex_session_id = *token;
        event.cwd = std::move(cwd);
        event.tool = "Codex";
        event.tool_summary = std::move(summary);
        event.tool_use_id = codex_log_tool_use_id(line);
        // Marks the request as one only its terminal can answer, which
        // settle_unanswerable_requests may later settle from the rollout log.
        event.approval_resolvable = false;
        event.occurred_at = codex_log_line_time(line);
        return event;
    }
    // Only tool decision and tool result lines produce a processing event; every other line yields
    // none.
    if (line.find(tool_decision_pattern) == std::string_view::npos
        && line.find(tool_result_pattern) == std::string_view::npos)
        return std::nullopt;
    // Here conversation.id is preferred over thread_id.
    auto token = token_after_either(line, conversation_key, thread_key);
    if (!token)
        return std::nullopt;
    IslandEvent event;
    event.session_id = *token;
    event.status = "processing";
    event.codex_session_id = *token;
    event.tool = "Codex";
    event.occurred_at = codex_log_line_time(line);
    // The workdir is optional; the event is returned without a cwd when it cannot be read.
    if (auto json_text = extract_json_after(line, processing_anchor)) {
        if (auto arguments = parser.parse_object(*json_text, LineStorage::Unpadded)) {
            if (auto workdir = json_string_member(*arguments, "workdir"))
                event.cwd = std::string(*workdir);
        }
    }
    return event;
}

std::optional<fs::path> default_codex_log_path()
{
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".codex/log/codex-tui.log";
}

CodexLogFollower::CodexLogFollower(PathSource path)
    : m_path_source(std::move(path))
{
}

CodexLogFollower::Step CodexLogFollower::stop(std::string_view error)
{
    // With no descriptor, the next step goes back to open_log, after the run loop's poll sleep.
    m_fd.reset();
    m_pending.clear();
    m_skipping = false;
    log_havrel("Codex log monitor stopped: " + std::string(error));
    return Step::Stopped;
}

CodexLogFollower::Step CodexLogFollower::open_log()
{
    // The path is asked for on each attempt, so a log created later is still found.
    auto path = m_path_source();
    if (!path)
        return Step::Waiting;
    struct stat info { };
    // A missing file means waiting, not an error.
    if (::stat(path->c_str(), &info) != 0)
        return Step::Waiting;
    m_path = std::move(*path);
    m_fd = open_fd(m_path.c_str(), O_RDONLY);
    if (!m_fd)
        return stop(std::strerror(errno));
    if (::fstat(m_fd.get(), &info) != 0)
        return stop(std::strerror(errno));
    // Reading starts at the current end, so lines already in the file when it is opened are never
    // reported.
    if (::lseek(m_fd.get(), info.st_size, SEEK_SET) < 0)
        return stop(std::strerror(errno));
    // m_consumed is the file offset of the first byte still in m_pending or not yet read.
    m_consumed = static_cast<uint64_t>(info.st_size);
    m_pending.clear();
    m_skipping = false;
    return Step::Opened;
}

CodexLogFollower::Step CodexLogFollower::step(const StatusEventSender& sender)
{
    if (!m_fd)
        return open_log();

    struct stat info { };
    if (::stat(m_path.c_str(), &info) != 0)
        return stop(std::strerror(errno));
    // Example: with 5000 bytes consumed and the file now 100 bytes long, the follower reopens and
    // starts again at offset 100.
    if (m_consumed > static_cast<uint64_t>(info.st_size)) {
        m_fd.reset(); // truncated or replaced by a shorter file: reopen at its new end
        return Step::Reopen;
    }

    std::size_t feed;
    while ((feed = m_pending.find('\n')) == std::string::npos) {
        // A partial line longer than codex_log_max_line is dropped in pieces, and m_skipping
        // discards the rest of it up to its newline.
        if (m_pending.size() > codex_log_max_line) {
            m_consumed += m_pending.size();
            m_pending.clear();
            m_skipping = true;
        }
        char buffer[codex_log_read_size];
        ssize_t n = read_some(m_fd.get(), buffer, sizeof buffer);
        if (n < 0)
            return stop(std::strerror(errno));
        // At the end, a partial line stays in m_pending until the next step reads the rest of it.
        if (n == 0)
            return Step::AtEnd;
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }

    std::string_view line = std::string_view(m_pending).substr(0, feed + 1);
    // A skipped line's tail is not checked, because it may begin in the middle of a UTF-8
    // character.
    if (!m_skipping && !is_valid_utf8(line))
        return stop("stream did not contain valid UTF-8");
    if (!m_skipping) {
        if (auto event = codex_log_line_event(line))
            sender.send(std::move(*event));
    }
    // Once a skipped line's newline has been consumed, the next line is handled normally.
    m_skipping = false;
    m_consumed += line.size();
    m_pending.erase(0, feed + 1);
    return Step::Line;
}

void run_codex_log_monitor_until(const StatusEventSender& sender, CodexLogFollower& follower, std::stop_token stop)
{
    while (!stop.stop_requested()) {
        // Opened, Line and Reopen loop again at once. Waiting, AtEnd and Stopped sleep one poll
        // period first, so after a stop the follower retries opening the log.
        switch (follower.step(sender)) {
        case CodexLogFollower::Step::Waiting:
        case CodexLogFollower::Step::AtEnd:
        case CodexLogFollower::Step::Stopped:
            if (!sleep_unless_stopped(codex_log_poll_period, stop))
                return;
            break;
        case CodexLogFollower::Step::Opened:
        case CodexLogFollower::Step::Line:
        case CodexLogFollower::Step::Reopen:
            break;
        }
    }
}

void run_codex_log_monitor(StatusEventSender sender)
{
    CodexLogFollower follower;
    // A default stop_token has no stop source, so the loop runs for as long as the process does.
    run_codex_log_monitor_until(sender, follower, std::stop_token {});
    std::terminate(); // a loop without a stop source never ends
}

} // namespace havrel
