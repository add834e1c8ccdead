// The usage scan: a per-file record cache over the logs, the Claude block and Codex meters, and the usage worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "integration/logs/data_roots.h"
#include "integration/logs/rollouts.h"
#include "integration/usage/usage_aggregate.h"
#include "integration/usage/usage_meters.h"
#include "integration/usage/usage_records.h"
#include "integration/usage/usage_snapshot.h"
#include "integration/usage_lines/usage_reading.h"
#include "integration/usage_scan/usage_file_index.h"

namespace havrel {

// Codex logs modified longer ago than this give no records (their tails still count).
inline constexpr std::chrono::seconds codex_record_age_limit { 2'592'000 };
inline constexpr std::chrono::milliseconds usage_cache_mtime_tolerance { 1 };
// The idle tick starts the usage worker at most this often.
inline constexpr std::chrono::seconds usage_worker_spacing { 15 };

// ---- The per-file record cache ----

// Records of every log last read, kept for the life of the process so that a run
// reads only what changed: an unchanged file (same size, modification time within
// 1 ms) costs one metadata read; a file that grew is read from where the last read
// ended; any other change reads the file again; a vanished file's entry is dropped.
// Claude transcripts and Codex rollout logs alike; a Codex log also keeps the
// rate-limit window of its tail. The records lie in a few stores (what each reading
// thread of a run read, one run of entries per log), not in lists of their own.
class UsageFileCache {
public:
    UsageFileCache();
    ~UsageFileCache();
    UsageFileCache(const UsageFileCache&) = delete;
    UsageFileCache& operator=(const UsageFileCache&) = delete;

    struct TranscriptState {
        uint64_t size = 0; // the length found at the last read
        UtcTime mtime {};
        uint64_t offset = 0; // where the next read of appended bytes starts
        std::size_t records = 0;
    };

    std::size_t transcript_count() const;
    std::size_t rollout_count() const;
    std::optional<TranscriptState> transcript_state(const std::filesystem::path& path) const;
    // Records held, all logs together.
    std::size_t record_count() const;
    // Records the stores hold, those of no log any more included.
    std::size_t stored_record_count() const;

    // A run's reading threads leave what they read with (readers, parsers, lists)
    // here rather than unmapping dozens of mappings on the way to the result; the
    // next run takes it up again. The read buffers the run's lists did not take
    // wait here too, until this or the next run frees them. This frees both: the
    // usage worker calls it once the snapshot is out.
    void release_thread_room();
    // Reading threads' rooms kept.
    std::size_t kept_thread_rooms() const;
    // Bytes of pages read into that no list took, kept.
    std::size_t kept_read_bytes() const;

private:
    friend class UsageScan;

    // A log's records: a run of entries of one store.
    struct Records {
        const RecordBatch* store = nullptr;
        uint32_t begin = 0;
        uint32_t count = 0;
    };
    // CodexNameState in the cache's names.
    using CodexState = CodexNameState;

    struct Transcript {
        Records records;
        uint64_t size = 0;
        UtcTime mtime {};
        // Just past the last complete line read; beyond size when the file grew while
        // it was read.
        uint64_t offset = 0;
        std::optional<NameId> project; // the records' project, for reads of appended bytes
        uint64_t seen = 0;
    };
    struct Rollout {
        uint64_t size = 0;
        UtcTime mtime {};
        std::optional<RateLimitWindow> window; // of the log's tail
        bool has_records = false; // records are read only while the log is recent enough
        Records records;
        uint64_t offset = 0; // as for a transcript
        CodexState state; // where the records' lines left off
        uint64_t seen = 0;
    };

    // What the last run derived from the records, valid while the same files hold
    // the same records: an unchanged pass only walks, recomputes the meters, and
    // aggregates again when the window has moved to another day.
    struct Prepared {
        bool valid = false;
        bool claude = false; // there were Claude roots
        std::vector<Transcript*> transcripts; // the walk's files, in order
        std::vector<Rollout*> rollouts;
        UsageInput input;
        PageArray<BlockPoint> points; // the Claude records in time order
        std::optional<RateLimitWindow> window;
        std::optional<UtcTime> summary_window; // the window start the summary was made for
        std::optional<UsageSummary> summary;
    };

    // What one reading thread reads with (defined with the scan).
    struct ThreadRoom;

    mutable std::mutex m_mutex;
    NameTable m_names;
    PathTable<Transcript> m_transcripts;
    PathTable<Rollout> m_rollouts;
    std::vector<std::unique_ptr<RecordBatch>> m_stores;
    Prepared m_prepared;
    uint64_t m_pass = 0;
    std::vector<std::unique_ptr<ThreadRoom>> m_rooms; // by worker; empty slots where none was made
    std::vector<MappedBytes> m_read_pages; // a run's read buffers no list took
};

// How many threads read changed files. 0: the hardware's count, started once the
// walk has met 8 MiB to read; n > 1: n, from the start; 1: the calling thread alone.
struct UsageScanOptions {
    unsigned threads = 0;
};

// One run: the Claude transcripts below roots.claude through the cache, deduplicated
// by message id and request id (first occurrence in walk and line order keeps the
// usage; the tool calls of every line of the request count); the blocks and the
// Claude meter; the newest Codex rate-limit window and the records of the Codex logs
// modified within 30 days; the 30-day summary of all of them. None when the meters
// and the summary are all absent. The cache is locked for the whole run; the
// summary reads the cached records in place.
std::optional<UsageSnapshot> compute_usage_snapshot(
    UsageFileCache& cache, const TranscriptRoots& roots, UtcTime now, UsageScanOptions options = {});
// The same over the roots of the environment, at the clock's time.
std::optional<UsageSnapshot> compute_usage_snapshot(UsageFileCache& cache, const Clock& clock);

// ---- The usage worker ----

// What every usage worker run shares: the cache, the clock, and whether a run is going.
struct UsageWorkerState {
    explicit UsageWorkerState(const Clock& clock = system_clock())
        : clock(clock)
    {
    }
    UsageFileCache cache;
    const Clock& clock;
    std::atomic<bool> running { false };

    // Returns once no run is going.
    void wait_idle() const;
};

// Starts a detached usage worker thread unless one is running (then nothing
// happens). True when one was started.
bool start_usage_worker(const std::shared_ptr<UsageWorkerState>& state, const std::shared_ptr<UsageSlot>& slot);

// The worker thread's body: computes a snapshot, stores it in the slot (an absent one
// empties the slot), marks the worker idle and releases both shares.
void usage_snapshot_thread(std::shared_ptr<UsageWorkerState> state, std::shared_ptr<UsageSlot> slot);

} // namespace havrel
