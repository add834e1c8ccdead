// The transcript activity scan: which agent sessions wrote their logs lately, and whether they are at work.
#include "integration/activity/activity_scan.h"

#include "common/stoppable_sleep.h"
#include "common/unicode.h"
#include "integration/activity/turn_progress.h"
#include "integration/logs/rollouts.h"
#include "integration/logs/transcripts.h"

namespace havrel {

namespace fs = std::filesystem;

bool is_recent(UtcTime t, UtcTime now)
{
    // duration_cast truncates, so a time 60.9 s ago counts 60 and is recent, while 61.0 s ago
    // counts 61 and is not. A future t gives a negative count, which is always recent.
    auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - t); // toward zero
    return whole_seconds.count() < 61;
}

bool claude_tail_active(const PaddedText& tail, UtcTime now)
{
    std::string_view text = tail.view();
    // Trailing newlines are stripped so that the last non-empty line is the one judged.
    while (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (text.empty())
        return false;
    // Only the last line decides. A last line that does not parse as an object, or has no type,
    // means inactive.
    std::size_t feed = text.rfind('\n');
    std::string_view last = feed == std::string_view::npos ? text : text.substr(feed + 1);
    JsonLineParser parser;
    auto object = parser.parse_object(last);
    if (!object)
        return false;
    auto type = json_string_member(*object, "type");
    // A last entry of type assistant or system means inactive, whatever its time.
    if (!type || *type == "assistant" || *type == "system")
        return false;
    auto timestamp = json_time_member(*object, "timestamp");
    // A missing or unreadable timestamp also means inactive.
    return timestamp && is_recent(*timestamp, now);
}

namespace {

// PassOver marks a line that decides nothing; the backward walk goes on to the line before it.
enum class Decision : uint8_t {
    PassOver,
    Idle,
    Processing,
};

Decision codex_line_decision(simdjson::dom::object line)
{
    auto type = json_string_member(line, "type");
    if (!type)
        return Decision::Idle;
    if (*type == "event_msg") {
        auto payload = json_object_member(line, "payload");
        auto payload_type = payload ? json_string_member(*payload, "type") : std::nullopt;
        // An event_msg whose payload type cannot be read counts as work.
        if (!payload_type)
            return Decision::Processing;
        // Token counts and message deltas are passed over, so they neither start nor end activity.
        if (*payload_type == "token_count" || *payload_type == "agent_message_delta")
            return Decision::PassOver;
        if (*payload_type == "task_complete" || *payload_type == "turn_complete")
            return Decision::Idle;
        return Decision::Processing;
    }
    if (*type == "response_item" || *type == "turn_context")
        return Decision::Processing;
    return Decision::Idle; // "session_meta" and every other type
}

} // namespace

bool codex_tail_active(const PaddedText& tail, UtcTime now)
{
    JsonLineParser parser;
    bool active = false;
    // The lambda returns true to go on to the previous line and false once a line has decided.
    for_each_line_reversed(tail.view(), [&](std::string_view line) {
        auto object = parser.parse_object(line);
        if (!object)
            return true;
        auto timestamp = json_time_member(*object, "timestamp");
        if (!timestamp)
            return true;
        Decision decision = codex_line_decision(*object);
        if (decision == Decision::PassOver)
            return true;
        // The last deciding line settles the answer: Processing counts only if that line is
        // recent, and Idle means inactive whatever its time.
        active = decision == Decision::Processing && is_recent(*timestamp, now);
        return false;
    });
    // A tail with no deciding line leaves active false.
    return active;
}

namespace {

bool claude_transcript_active(const JsonlEntry& entry, UtcTime now)
{
    // An empty log is never read.
    if (entry.info.size == 0)
        return false;
    // Reads only the last claude_activity_tail bytes. A tail that cannot be read counts as
    // inactive.
    auto tail = read_file_tail(entry.path, claude_activity_tail);
    return tail && claude_tail_active(*tail, now);
}

bool codex_log_active(const JsonlEntry& entry, UtcTime now)
{
    if (entry.info.size == 0)
        return false;
    auto tail = read_file_tail(entry.path, codex_activity_tail);
    return tail && codex_tail_active(*tail, now);
}

std::string claude_cwd_fallback(const fs::path& transcript)
{
    // The project folder's name is used when the transcript gives no cwd. For example, "-work-app"
    // gives "work-app". The names ".", ".." and names that are not valid UTF-8 give an empty cwd.
    std::string folder = claude_transcript_project_dir(transcript).filename().native();
    if (folder == "." || folder == ".." || !is_valid_utf8(folder))
        return {};
    std::string_view name = folder;
    if (name.starts_with('-'))
        name.remove_prefix(1);
    return std::string(name);
}

} // namespace

std::vector<ScannedLog> scan_active_logs(std::chrono::seconds window, const TranscriptRoots& roots, UtcTime now)
{
    std::vector<ScannedLog> found;
    // Logs last modified before the cutoff are not listed.
    const UtcTime cutoff = now - window;
    for (const fs::path& root : roots.claude) {
        JsonlWalk walk(root);
        while (auto entry = next_jsonl_entry(walk, cutoff)) {
            if (file_stem_text(entry->path).empty())
                continue;
            std::string key = claude_transcript_session_key(entry->path);
            if (key.empty())
                continue;
            // value_or takes its argument already computed, so the folder fallback is worked out
            // even when the transcript has a cwd.
            std::string cwd = read_claude_transcript_cwd(entry->path).value_or(claude_cwd_fallback(entry->path));
            // false marks a Claude session; activity comes from the transcript's tail.
            found.push_back({ ScannedSession { std::move(key), std::move(cwd), entry->info.modified, false,
                                  claude_transcript_active(*entry, now) },
                entry->path });
        }
    }
    for (const fs::path& root : roots.codex) {
        JsonlWalk walk(root);
        while (auto entry = next_jsonl_entry(walk, cutoff)) {
            // A Codex log without readable session meta is skipped; otherwise the meta's id
            // becomes the session key.
            auto meta = read_codex_session_meta(entry->path);
            if (!meta)
                continue;
            found.push_back({ ScannedSession { std::move(meta->id), std::move(meta->cwd), entry->info.modified, true,
                                  codex_log_active(*entry, now) },
                entry->path });
        }
    }
    return found;
}

std::vector<ScannedSession> scan_active_transcripts(
    std::chrono::seconds window, const TranscriptRoots& roots, UtcTime now)
{
    std::vector<ScannedSession> sessions;
    for (ScannedLog& log : scan_active_logs(window, roots, now))
        sessions.push_back(std::move(log.session));
    return sessions;
}

namespace {

bool run_ends_with_turn(const ScannedLog& log, const PaddedText& tail)
{
    if (!log.session.is_codex)
        return claude_run_ends_with_turn(tail);
    const auto meta = read_codex_session_meta(log.path);
    // The meta is read again for its originator. A log whose meta can no longer be read never
    // counts as ending the run.
    return meta && codex_run_ends_with_turn(meta->originator);
}

} // namespace

std::size_t settle_unanswerable_requests(SessionStore& store, const std::vector<ScannedLog>& logs)
{
    // Both early returns avoid the nested loop when there is nothing to match.
    if (logs.empty())
        return 0;
    const std::vector<UnanswerableRequest> requests = store.unanswerable_requests();
    if (requests.empty())
        return 0;
    std::size_t settled = 0;
    for (const ScannedLog& log : logs) {
        // The log's id is lower-cased before it is compared with each request's three ids.
        const std::string key = unicode_lowercase(log.session.session_id);
        for (const UnanswerableRequest& request : requests) {
            // A request matches when any one of its three ids equals the log's key.
            if (request.session_id != key && request.claude_session_id != key && request.codex_session_id != key)
                continue;
            // The tail is read again for each matching request. An unreadable log leaves that
            // request as it was.
            auto tail = read_file_tail(log.path, turn_progress_tail);
            if (!tail)
                continue;
            const TurnProgress progress = log.session.is_codex
                ? codex_turn_progress(*tail, request.tool_use_id, request.since)
                : claude_turn_progress(*tail, request.tool_use_id, request.since);
            // Waiting means the log shows nothing past the request yet, so nothing changes.
            if (progress == TurnProgress::Waiting)
                continue;
            SessionPhase next = SessionPhase::processing();
            // Ended gives either ended or waiting for input; any other progress except Waiting
            // moves the session to processing.
            if (progress == TurnProgress::Ended)
                next = run_ends_with_turn(log, *tail) ? SessionPhase::ended() : SessionPhase::waiting_for_input();
            // Counted only when the store accepts the move; the log's last modification is passed
            // as the event time.
            if (store.settle_request(request.session_id, request.tool_use_id, next, log.session.last_event))
                ++settled;
        }
    }
    return settled;
}

void apply_scanned_logs(SessionStore& store, const std::vector<ScannedLog>& logs)
{
    if (logs.empty())
        return;
    std::vector<ScannedSession> sessions;
    sessions.reserve(logs.size());
    for (const ScannedLog& log : logs)
        sessions.push_back(log.session);
    // Sessions are merged before requests are settled, so settling sees the store with this scan
    // applied.
    apply_scanned_sessions(store, sessions);
    settle_unanswerable_requests(store, logs);
}

std::vector<ScannedSession> scan_active_transcripts(std::chrono::seconds window)
{
    return scan_active_transcripts(window, TranscriptRoots::from_environment(), system_clock().utc_now());
}

void run_activity_pass(SessionStore& store, const TranscriptRoots& roots, const DemoFlag& demo, UtcTime now)
{
    if (demo.load())
        return;
    apply_scanned_logs(store, scan_active_logs(activity_loop_window, roots, now));
}

void run_activity_loop(
    SessionStore& store, const RootsProvider& roots, const DemoFlag& demo, const Clock& clock, std::stop_token stop)
{
    do {
        // Checked before every pass, so setting the demo flag stops scanning from the next period
        // on.
        if (!demo.load())
            run_activity_pass(store, roots(), demo, clock.utc_now());
    } while (sleep_unless_stopped(activity_loop_period, stop));
}

void usage_activity_loop(std::shared_ptr<const DemoFlag> demo, std::shared_ptr<SessionStore> store)
{
    // A default stop_token has no stop source, so the loop never ends.
    run_activity_loop(*store, &TranscriptRoots::from_environment, *demo, system_clock(), std::stop_token {});
    std::terminate(); // a loop without a stop source never ends
}

} // namespace havrel
