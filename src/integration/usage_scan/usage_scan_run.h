// One run of the usage scan over the file cache, under its lock: the walk plans what to read, the
// reading threads read it, and the lists the summary and the meters need are prepared from the
// records. Its parts lie in usage_scan_run.cpp (the run, with the cache's own accessors),
// usage_scan_plan.cpp (the walk and the jobs it plans), usage_scan_jobs.cpp (on the reading
// threads) and usage_scan_prepare.cpp (the lists).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "integration/logs/jsonl.h"
#include "integration/usage_lines/usage_reading.h"
#include "integration/usage_scan/usage_pool.h"
#include "integration/usage_scan/usage_scan.h"

namespace havrel {

// Modification times before the epoch count as the epoch.
inline UtcTime cache_mtime(UtcTime modified)
{
    return std::max(modified, unix_epoch());
}

// What one reading thread reads with, taken once: its reader, its own names (each
// then takes its id in the cache's names once, which stay valid as long as the
// cache) and the batch a log's records are read into before they join the pass's
// store. Room for what a log needs is taken here, so that reading takes no memory.
struct UsageFileCache::ThreadRoom {
    explicit ThreadRoom(MappedBytes buffer = {})
        : reader(usage_read_block, std::move(buffer))
    {
        names.reserve(256, 16 * 1024);
        cache_ids.reserve(256);
        codex_state.tools.reserve(64);
        codex_state.shell_commands.reserve(64);
    }
    UsageLogReader reader;
    NameTable names;
    std::vector<NameId> cache_ids; // per id of names; unset when not yet known
    RecordBatch scratch;
    CodexState codex_state; // of the rollout being read
};

// One run over the cache, under its lock.
class UsageScan {
public:
    static std::optional<UsageSnapshot> run_locked(
        UsageFileCache& cache, const TranscriptRoots& roots, UtcTime now, UsageScanOptions options);

    UsageScan(UsageFileCache& cache, UtcTime now, UsageScanOptions options);

    std::optional<UsageSnapshot> run(const TranscriptRoots& roots);

private:
    using Transcript = UsageFileCache::Transcript;
    using Rollout = UsageFileCache::Rollout;
    using Prepared = UsageFileCache::Prepared;
    using Records = UsageFileCache::Records;
    using CodexState = UsageFileCache::CodexState;

    enum class JobKind : uint8_t {
        WholeTranscript,
        TranscriptTail, // the bytes appended since the last read
        Rollout, // the tail's window and, for a recent log, its records
        RolloutTail, // the window and the records of the bytes appended
    };

    // Where a read of appended bytes starts: the records so far, and the transcript's
    // project or the rollout state in texts (the threads do not read the cache's names).
    struct TailStart {
        Records before;
        std::optional<std::string> project;
        CodexLogState state;
    };

    // A file to read on a pool thread, which puts what it read into the file's cache
    // entry (no other thread touches that entry meanwhile but for its `seen`).
    struct ReadJob {
        JobKind kind = JobKind::WholeTranscript;
        bool want_window = false;
        bool want_records = false;
        // A file the cache does not know: the walk left its metadata to the job, which
        // takes it when opening the file.
        bool walked_without_info = false;
        bool skipped = false; // no regular file after all: as if the walk had not met it
        std::string_view path; // the cache's key, NUL-terminated
        std::shared_ptr<const WalkFolder> folder; // opened in when set
        const char* name = nullptr; // in folder
        uint64_t size = 0;
        UtcTime mtime {};
        Transcript* transcript = nullptr; // the entry it fills
        Rollout* rollout = nullptr;
        uint64_t offset = 0;
        std::unique_ptr<TailStart> tail; // for a read of appended bytes
    };

    using PoolWorker = UsageFileCache::ThreadRoom;
    static constexpr NameId unknown_name = UINT32_MAX;

    // Walks the roots and reads the files that changed since the last run. Threads
    // start once the walk has met much to read (a first run, which reads everything,
    // soon), and read while the walk goes on; a run with little to read, like most
    // runs over a filled cache, reads on the calling thread alone, which is faster
    // than waking several.
    void read_changed_files(const TranscriptRoots& roots);

    // Where a job opens its file: in the folder the walk listed it in, while few
    // folders are kept open.
    void locate(ReadJob& job, const JsonlWalk& walk);

    // The job of a file the cache does not know: an entry for it now, in walk order,
    // and its metadata left to the job.
    template<typename Entry>
    ReadJob& new_file_job(PathTable<Entry>& entries, std::vector<Entry*>& order, std::string_view path, JobKind kind,
        const JsonlWalk& walk);

    // The job a transcript met by the walk needs, if any. The metadata of a file the
    // cache knows is read here; a new file's is left to its job.
    ReadJob* plan_transcript(JsonlWalk& walk, std::string_view path);

    // The job a rollout log met by the walk needs, if any; metadata as for a transcript.
    ReadJob* plan_rollout(JsonlWalk& walk, std::string_view path);

    ReadJob& add_job(JobKind kind, std::string_view path, uint64_t size, UtcTime mtime, const JsonlWalk& walk);

    // ---- On the reading threads ----

    // What a job read: a run of the thread's store, from `fresh` on in the thread's
    // names (a read of appended bytes copies the records read before, in the cache's
    // names, in front of them, so that a log's records stay one run).
    struct JobRead {
        BatchMark start;
        BatchMark fresh;
        std::optional<uint64_t> end; // where the next read starts
        bool tail = false; // only the appended bytes were read
    };

    static void copy_before(const TailStart& tail, RecordBatch& store, JobRead& read);

    static JobRead read_transcript(const ReadJob& job, PoolWorker& worker, int fd);

    // Sets a thread's state, keeping the room of its lists.
    static void start_state(CodexState& state, const CodexState& from);

    static JobRead read_rollout(
        const ReadJob& job, PoolWorker& worker, int fd, CodexState& state, std::optional<RateLimitWindow>* window);

    // Opens a job's file: a new one as the walk would take it, with its metadata;
    // false when it is no regular file after all.
    bool open_job(ReadJob& job, UniqueFd& fd);

    void run_job(ReadJob& job, PoolWorker& worker);

    // What a read put in the thread's batch, in the cache's names, as a run of the
    // pass's store; none when it is empty.
    Records take_run(const JobRead& read, PoolWorker& worker);

    void read_into(Transcript* entry, const ReadJob& job, PoolWorker& worker, int fd);

    void read_into(Rollout* entry, const ReadJob& job, PoolWorker& worker, int fd);

    NameId cache_id(PoolWorker& worker, NameId id);

    // Rewrites what a read appended from `from` on from the thread's name ids to the cache's.
    void to_cache_names(RecordBatch& store, const BatchMark& from, PoolWorker& worker);

    static uint64_t remaining_bytes(const ReadJob& job);

    // ---- Back on the scanning thread ----

    void take_result(ReadJob& job);

    template<typename Map> void evict(Map& entries);

    // Drops the stores no log uses any more, and copies the records in use into one
    // store when the others hold mostly records of no log (files read again, grown or
    // gone).
    void keep_stores();

    // Everything of a run that depends only on the cached records: the deduplicated
    // records in time order, the block points and the newest window. Kept for the
    // next runs until a file changes. The lists take pages already touched (those
    // of the lists they replace, then those of the reading threads' buffers), and one
    // room serves in turn as the dedupe table, the sort's copy and the points.
    void prepare(bool claude);

    void spare(MappedBytes pages);

    // Pages for a list of prepare's: the last ones spared, when any are left.
    MappedBytes room();

    template<typename F> static void for_each_record(const Records& records, F&& f);

    // The Claude records in walk and line order, each request once: a later record
    // with a key already seen only adds its tool calls to the first one's. The
    // table's pages are left in `left`.
    PageArray<UsageRef> deduplicated_claude_records(std::vector<UsageMerge>& merges, PageArray<UsageRef>& left);

    // The newest rate-limit window over all logs is taken on the way.
    PageArray<UsageRef> recent_codex_records(std::optional<RateLimitWindow>& newest);

    UsageFileCache& m_cache;
    UtcTime m_now;
    UtcTime m_cutoff; // Codex logs modified before it give no records
    UsageScanOptions m_options;
    uint64_t m_pass;
    std::vector<Transcript*> m_transcripts; // in walk order
    std::vector<Rollout*> m_rollouts; // in walk order
    StableList<ReadJob> m_jobs;
    std::shared_ptr<const WalkFolder> m_last_folder; // the folder of the last job planned
    std::size_t m_folders = 0; // folders the jobs were given
    bool m_changed = false; // a cached entry was read, dropped or emptied
    bool m_skipped = false; // a job found no regular file
    std::mutex m_names_mutex; // the cache's names, while the pool reads
    std::optional<PassStore> m_store; // this pass's records
    std::vector<MappedBytes> m_spare; // the reading threads' buffers, once they are done, and lists' pages
};

} // namespace havrel
