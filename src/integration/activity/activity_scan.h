// The transcript activity scan: which agent sessions wrote their logs lately, and whether they are at work.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "integration/logs/data_roots.h"
#include "integration/logs/jsonl.h"
#include "session/apply_events.h"
#include "session/store.h"

namespace havrel {

// Written only by the main thread, read by the store threads with an atomic load.
using DemoFlag = std::atomic<bool>;

inline constexpr std::chrono::seconds activity_loop_period { 3 };
inline constexpr std::chrono::seconds activity_loop_window { 600 };
inline constexpr std::chrono::seconds activity_startup_window { 86400 };
inline constexpr std::size_t claude_activity_tail = 16384;
inline constexpr std::size_t codex_activity_tail = 32768;

// One entry per log modified within the window before now: first the Claude
// transcripts, then the Codex rollout logs, in root order and walk order. Reads at
// most one head window and one tail window per listed log. Never fails.
std::vector<ScannedSession> scan_active_transcripts(
    std::chrono::seconds window, const TranscriptRoots& roots, UtcTime now);

// A scanned session with the log it was read from.
struct ScannedLog {
    ScannedSession session;
    std::filesystem::path path;
};
// The same scan, with each entry's log.
std::vector<ScannedLog> scan_active_logs(std::chrono::seconds window, const TranscriptRoots& roots, UtcTime now);

// For each session waiting on a request that only its terminal can answer (no hook command
// waits on it any more) whose log is listed: when the end of the log shows the turn past the
// request (turn_progress.h), the session moves on: processing while the turn goes on; once it
// ended or was interrupted, waiting for input, or ended when the run ends with its turn.
// A request the island can still answer is never moved by a log. Returns how many moved.
std::size_t settle_unanswerable_requests(SessionStore& store, const std::vector<ScannedLog>& logs);

// The activity a scan found applied to the store: the sessions merged, then the unanswerable
// requests that the logs show answered or abandoned settled.
void apply_scanned_logs(SessionStore& store, const std::vector<ScannedLog>& logs);
// The same over the roots of the environment and the current time.
std::vector<ScannedSession> scan_active_transcripts(std::chrono::seconds window);

// Less than 61 whole seconds before now (truncated toward zero), or in the future.
bool is_recent(UtcTime t, UtcTime now);

// The rules over the tail of a log (the text must lie in a PaddedText): a Claude
// transcript is active when its last line is a recent entry of a type other than
// "assistant" and "system"; a Codex log when its last deciding line decides
// processing and is recent.
bool claude_tail_active(const PaddedText& tail, UtcTime now);
bool codex_tail_active(const PaddedText& tail, UtcTime now);

// One pass of the activity loop: unless demo is set, the 600 s scan applied to the store.
void run_activity_pass(SessionStore& store, const TranscriptRoots& roots, const DemoFlag& demo, UtcTime now);

// The roots as they are now; asked once per scan, so a root created later is found.
using RootsProvider = std::function<TranscriptRoots()>;

// The activity thread's body: a pass at once, then one every 3 s, until stop is
// requested (never, for the agent's own thread).
void run_activity_loop(
    SessionStore& store, const RootsProvider& roots, const DemoFlag& demo, const Clock& clock, std::stop_token stop);

// The agent's activity thread: never returns.
[[noreturn]] void usage_activity_loop(std::shared_ptr<const DemoFlag> demo, std::shared_ptr<SessionStore> store);

} // namespace havrel
