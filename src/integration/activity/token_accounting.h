// The token-accounting thread: follows the logs as they grow and records each session's token use.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/queue.h"
#include "integration/activity/activity_scan.h"
#include "integration/activity/transcript_watcher.h"
#include "integration/logs/data_roots.h"
#include "integration/logs/transcripts.h"
#include "session/store.h"

namespace havrel {

inline constexpr std::chrono::milliseconds token_pass_period { 150 };
inline constexpr std::chrono::milliseconds token_debounce { 100 };
inline constexpr std::chrono::milliseconds token_rescan_period { 1500 };
inline constexpr std::chrono::seconds token_dump_period { 5 };
inline constexpr uint64_t token_first_read_tail = 98304;
// Claude Code repeats one API call's message id and request id, with its full
// usage, on the line of every content block; these lines follow one another, so a
// short memory per file is enough to count each call once.
inline constexpr std::size_t token_recent_keys_per_file = 64;

// input + 5 * output + cache creation + 0.1 * cache read, added in that order in
// 64-bit floating point and rounded to the nearest integer, halves away from zero.
int64_t effective_token_count(const UsageRecord& record);

// When each path was last forwarded; safe to use from any thread.
class PathDebouncer {
public:
    // True, and now recorded, when path was not forwarded within the last 100 ms;
    // false (the event is dropped, not delayed) otherwise.
    bool should_forward(const std::filesystem::path& path, MonoTime now);

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, MonoTime> m_last_forwarded;
};

// The thread's state and its passes. The watcher's thread calls
// transcript_watch_handler; everything else runs on the thread that calls run_pass.
class TokenAccounting {
public:
    // The roots are asked again at every rescan, so a log folder created after the start
    // (a first run of a coding agent) is followed from the next rescan on.
    TokenAccounting(SessionStore& store, RootsProvider roots, const Clock& clock);
    // Fixed roots.
    TokenAccounting(SessionStore& store, TranscriptRoots roots, const Clock& clock);

    // Takes creations and content or metadata writes of "jsonl" files and forwards
    // each path at most once per 100 ms; drops every other notice.
    void transcript_watch_handler(const WatchNotice& notice);

    // One pass (the 150 ms sleep before it is the caller's): in demo mode only drops
    // the forwarded paths; otherwise the store dump of what changed (at most every 5 s,
    // nothing while nothing changes), then each forwarded path,
    // and every 1.5 s the roots asked again and each log modified within 600 s below
    // them, read from where its last read ended.
    void run_pass(const DemoFlag& demo);

    // Watches the roots (Claude, then Codex) with a watcher of its own that feeds
    // transcript_watch_handler, and each root that a later rescan finds; false when no
    // watcher can be created. Roots that cannot be watched are skipped.
    bool start_watching();

    const TranscriptRoots& roots() const { return m_roots; }
    // Where the next read of path starts; none before its first read.
    std::optional<uint64_t> offset_of(const std::filesystem::path& path) const;

private:
    enum class LogKind : uint8_t {
        Claude,
        Codex,
    };
    struct FileState {
        uint64_t offset = 0;
        std::deque<std::string> recent_keys; // oldest first, bounded
    };

    void refresh_roots();
    void handle_path(const std::filesystem::path& path);
    std::vector<UsageRecord> read_new_records(
        const std::filesystem::path& path, LogKind kind, uint64_t start, std::optional<uint64_t>& end_offset);
    void drop_repeated_calls(FileState& state, std::vector<UsageRecord>& records);
    void record_samples(const std::filesystem::path& path, LogKind kind, const std::vector<UsageRecord>& records);
    void write_store_dump();

    SessionStore& m_store;
    RootsProvider m_roots_provider;
    TranscriptRoots m_roots;
    const Clock& m_clock;

    PathDebouncer m_debouncer;
    MpscQueue<std::filesystem::path> m_changes;

    std::unordered_map<std::string, FileState> m_files;
    MonoTime m_last_rescan;
    MonoTime m_last_dump;
    StoreDumpLog m_dump_log;
    // What a diagnostics line has named (a session key at its first samples, a log
    // without a session key): each once, not at every sample.
    std::unordered_set<std::string> m_named;
    // Last: its thread calls the handler, so it stops before the rest goes.
    std::unique_ptr<TranscriptWatcher> m_watcher;
};

// Sleeps 150 ms, runs a pass, and again, until stop is requested.
void run_token_accounting(TokenAccounting& accounting, const DemoFlag& demo, std::stop_token stop);

// The agent's token-accounting thread: never returns.
[[noreturn]] void token_accounting_thread(std::shared_ptr<const DemoFlag> demo, std::shared_ptr<SessionStore> store);

} // namespace havrel
