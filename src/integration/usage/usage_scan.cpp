// The usage scan: a per-file record cache over the logs, the Claude block and Codex meters, and the usage worker.
#include "integration/usage/usage_scan.h"

#include <algorithm>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include <fcntl.h>

#include "common/fd_io.h"
#include "integration/logs/jsonl.h"
#include "integration/logs/transcripts.h"
#include "integration/usage/usage_pool.h"
#include "integration/usage/usage_reading.h"

namespace havrel {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

namespace {

// Modification times before the epoch count as the epoch.
UtcTime cache_mtime(UtcTime modified)
{
    return std::max(modified, unix_epoch());
}

bool unchanged(uint64_t size, UtcTime mtime, uint64_t cached_size, UtcTime cached_mtime)
{
    auto difference = mtime > cached_mtime ? mtime - cached_mtime : cached_mtime - mtime;
    return size == cached_size && difference <= usage_cache_mtime_tolerance;
}

enum class Refresh : uint8_t {
    None, // the cached records stand
    Tail, // read the bytes after the cached offset
    Whole,
};

// What a file met by the walk needs. A file that grew is read from the offset where
// the last read stopped (which may lie beyond the size the walk found then, when the
// file grew while it was read); a file that shrank or was rewritten is read whole.
Refresh refresh_needed(const FileInfo& file, UtcTime mtime, uint64_t size, UtcTime cached_mtime, uint64_t offset)
{
    if (unchanged(file.size, mtime, size, cached_mtime))
        return Refresh::None;
    if (file.size > size && offset <= file.size)
        return offset == file.size ? Refresh::None : Refresh::Tail;
    return Refresh::Whole;
}

// Below this much to read, a run reads on the calling thread alone.
constexpr uint64_t usage_pool_bytes = 8 * 1024 * 1024;
// What a log the cache does not know counts towards it before its size is known.
constexpr uint64_t unknown_log_bytes = 1024 * 1024;
// At most this many folders are kept open for the reading threads to open their
// files in; the files of further folders are opened by their paths.
constexpr std::size_t kept_folders = 256;
// The stores are copied into one when they hold more than twice the records in use
// and this many more.
constexpr std::size_t store_slack = 4096;

// The first record of each dedupe key: an open-addressing table of positions in the
// list of kept records (4 bytes a slot, the keys compared through the list).
class KeyIndex {
public:
    KeyIndex(const std::vector<UsageRef>& records, std::size_t expected)
        : m_records(records)
    {
        std::size_t capacity = 16;
        while (capacity * 3 < expected * 4)
            capacity *= 2;
        m_slots.resize(capacity);
    }
    // The kept record with entry's key; none, after noting that entry is about to be
    // kept at the end of the list, when there is none.
    const UsageEntry* find_or_insert(const UsageEntry& entry)
    {
        std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = mix(entry.dedupe_key) & mask;; i = (i + 1) & mask) {
            if (m_slots[i] == 0) {
                m_slots[i] = static_cast<uint32_t>(m_records.size()) + 1;
                return nullptr;
            }
            const UsageEntry* kept = m_records[m_slots[i] - 1].entry;
            if (kept->dedupe_key == entry.dedupe_key)
                return kept;
        }
    }

private:
    static std::size_t mix(uint64_t key)
    {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }
    const std::vector<UsageRef>& m_records;
    PageArray<uint32_t> m_slots; // position + 1; 0 for an empty slot
};

UtcTime codex_record_cutoff(UtcTime now)
{
    constexpr nanoseconds limit = codex_record_age_limit;
    if (now.time_since_epoch().count() < std::numeric_limits<int64_t>::min() + limit.count())
        return unix_epoch();
    return now - limit;
}

// A list whose elements never move, in blocks that are constructed only as far as
// they are used: jobs are referenced by the reading threads while more are added.
template<typename T> class StableList {
public:
    StableList() = default;
    StableList(const StableList&) = delete;
    StableList& operator=(const StableList&) = delete;
    ~StableList()
    {
        for (std::size_t i = 0; i < m_size; ++i)
            at(i).~T();
    }

    T& emplace_back()
    {
        std::size_t block = m_size / block_size;
        if (block == m_blocks.size())
            m_blocks.push_back(std::make_unique_for_overwrite<Slot[]>(block_size));
        T* item = new (&m_blocks[block][m_size % block_size]) T();
        ++m_size;
        return *item;
    }
    std::size_t size() const { return m_size; }
    T& at(std::size_t i) { return *std::launder(reinterpret_cast<T*>(&m_blocks[i / block_size][i % block_size])); }

private:
    static constexpr std::size_t block_size = 256;
    struct Slot {
        alignas(T) std::byte bytes[sizeof(T)];
    };
    std::vector<std::unique_ptr<Slot[]>> m_blocks;
    std::size_t m_size = 0;
};

} // namespace

std::size_t UsageFileCache::transcript_count() const
{
    std::lock_guard lock(m_mutex);
    return m_transcripts.size();
}

std::size_t UsageFileCache::rollout_count() const
{
    std::lock_guard lock(m_mutex);
    return m_rollouts.size();
}

std::optional<UsageFileCache::TranscriptState> UsageFileCache::transcript_state(const fs::path& path) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_transcripts.find(path.native());
    if (found == m_transcripts.end())
        return std::nullopt;
    const Transcript& entry = found->second;
    return TranscriptState { entry.size, entry.mtime, entry.offset, entry.records.count };
}

std::size_t UsageFileCache::record_count() const
{
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& [path, entry] : m_transcripts)
        count += entry.records.count;
    for (const auto& [path, entry] : m_rollouts)
        count += entry.records.count;
    return count;
}

std::size_t UsageFileCache::stored_record_count() const
{
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& store : m_stores)
        count += store->entries.size();
    return count;
}

// One run over the cache, under its lock.
class UsageScan {
public:
    static std::optional<UsageSnapshot> run_locked(
        UsageFileCache& cache, const TranscriptRoots& roots, UtcTime now, UsageScanOptions options)
    {
        std::lock_guard lock(cache.m_mutex);
        UsageScan scan(cache, now, options);
        return scan.run(roots);
    }

    UsageScan(UsageFileCache& cache, UtcTime now, UsageScanOptions options)
        : m_cache(cache)
        , m_now(now)
        , m_cutoff(codex_record_cutoff(now))
        , m_options(options)
        , m_pass(++cache.m_pass)
    {
    }

    std::optional<UsageSnapshot> run(const TranscriptRoots& roots)
    {
        bool claude = !roots.claude.empty();
        read_changed_files(roots);
        for (std::size_t i = 0; i < m_jobs.size(); ++i)
            take_result(m_jobs.at(i));
        if (m_skipped) {
            std::erase_if(m_transcripts, [&](const Transcript* entry) { return entry->seen != m_pass; });
            std::erase_if(m_rollouts, [&](const Rollout* entry) { return entry->seen != m_pass; });
        }
        if (claude)
            evict(m_cache.m_transcripts);
        evict(m_cache.m_rollouts);
        if (m_changed)
            keep_stores();

        Prepared& prepared = m_cache.m_prepared;
        if (m_changed || !prepared.valid || prepared.claude != claude || prepared.transcripts != m_transcripts
            || prepared.rollouts != m_rollouts)
            prepare(claude);

        UsageSnapshot snapshot;
        snapshot.claude_block = claude_block_meter(usage_blocks(prepared.points, m_now), m_now);
        if (prepared.window)
            snapshot.codex_limit = codex_limit_meter(*prepared.window, m_now);
        UtcTime window_start = usage_window_start(m_now);
        if (!prepared.summary_window || *prepared.summary_window != window_start) {
            prepared.summary = aggregate_usage(prepared.input, m_now);
            prepared.summary_window = window_start;
        }
        snapshot.summary = prepared.summary;
        if (!snapshot.claude_block && !snapshot.codex_limit && !snapshot.summary)
            return std::nullopt;
        return snapshot;
    }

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

    // A file to read on a pool thread; the result is taken into the cache afterwards
    // on the scanning thread.
    struct ReadJob {
        JobKind kind = JobKind::WholeTranscript;
        bool want_window = false;
        bool want_records = false;
        // A file the cache does not know: the walk left its metadata to the job, which
        // takes it when opening the file (size and mtime are then the job's).
        bool walked_without_info = false;
        const std::string* path = nullptr; // the cache's key
        std::shared_ptr<const WalkFolder> folder; // opened in when set
        const char* name = nullptr; // in folder
        uint64_t size = 0;
        UtcTime mtime {};
        Transcript* transcript = nullptr; // the entry it fills
        Rollout* rollout = nullptr;
        uint64_t offset = 0;
        // Reads of appended bytes: the records so far, and the transcript's project or
        // the rollout state in texts (the cache's names are not read by the threads).
        Records before;
        std::optional<std::string> project;
        std::unique_ptr<CodexLogState> state;

        // The result: a run of a thread's store, in the cache's names.
        Records records;
        uint64_t end_offset = 0;
        bool tail_read = false;
        bool skipped = false; // no regular file after all: as if the walk had not met it
        std::optional<RateLimitWindow> window;
        CodexState end_state;
    };

    // What one reading thread reads with, taken once: its reader, its own names (each
    // then takes its id in the cache's names once) and the store its records go to.
    struct PoolWorker {
        PoolWorker()
        {
            names.reserve(1024, 32 * 1024);
            cache_ids.reserve(1024);
        }
        UsageLogReader reader;
        NameTable names;
        std::vector<NameId> cache_ids; // per id of names; unset when not yet known
        std::unique_ptr<RecordBatch> store = std::make_unique<RecordBatch>();
    };
    static constexpr NameId unknown_name = UINT32_MAX;

    // Walks the roots and reads the files that changed since the last run. Threads
    // start once the walk has met much to read (a first run, which reads everything,
    // soon), and read while the walk goes on; a run with little to read, like most
    // runs over a filled cache, reads on the calling thread alone, which is faster
    // than waking several.
    void read_changed_files(const TranscriptRoots& roots)
    {
        unsigned workers = m_options.threads != 0 ? m_options.threads : std::thread::hardware_concurrency();
        workers = std::max(workers, 1u);
        // Made on this thread, before any reading thread starts.
        std::vector<std::unique_ptr<PoolWorker>> pool_workers(workers);
        auto read = [&](ReadJob* job, unsigned worker) { run_job(*job, *pool_workers[worker]); };
        std::optional<ScanPool<ReadJob*>> pool;
        uint64_t planned = 0;
        auto start_pool = [&] {
            for (auto& worker : pool_workers) {
                if (!worker)
                    worker = std::make_unique<PoolWorker>();
            }
            pool.emplace(workers, read);
            for (std::size_t i = 0; i < m_jobs.size(); ++i)
                pool->push(&m_jobs.at(i), remaining_bytes(m_jobs.at(i)));
        };
        if (workers > 1 && m_options.threads != 0)
            start_pool();
        auto submit = [&](ReadJob& job) {
            planned += remaining_bytes(job);
            if (pool)
                pool->push(&job, remaining_bytes(job));
            else if (workers > 1 && planned >= usage_pool_bytes)
                start_pool();
        };

        for (const fs::path& root : roots.claude) {
            JsonlWalk walk(root);
            while (auto path = walk.next_log()) {
                if (ReadJob* job = plan_transcript(walk, *path))
                    submit(*job);
            }
        }
        for (const fs::path& root : roots.codex) {
            JsonlWalk walk(root);
            while (auto path = walk.next_log()) {
                if (ReadJob* job = plan_rollout(walk, *path))
                    submit(*job);
            }
        }

        if (pool) {
            pool->finish();
        } else if (m_jobs.size() > 0) {
            pool_workers[0] = std::make_unique<PoolWorker>();
            for (std::size_t i = 0; i < m_jobs.size(); ++i)
                read(&m_jobs.at(i), 0);
        }
        for (auto& worker : pool_workers) {
            if (worker && !worker->store->entries.empty())
                m_cache.m_stores.push_back(std::move(worker->store));
        }
    }

    // Where a job opens its file: in the folder the walk listed it in, while few
    // folders are kept open.
    void locate(ReadJob& job, const JsonlWalk& walk)
    {
        if (walk.folder() != m_last_folder) {
            m_last_folder = walk.folder();
            ++m_folders;
        }
        if (m_folders <= kept_folders) {
            job.folder = walk.folder();
            job.name = walk.name();
        }
    }

    // The job of a file the cache does not know: an entry for it now, in walk order,
    // and its metadata left to the job.
    template<typename Entry>
    ReadJob& new_file_job(UsageFileCache::PathMap<Entry>& entries, std::vector<Entry*>& order, std::string_view path,
        JobKind kind, const JsonlWalk& walk)
    {
        auto [it, inserted] = entries.try_emplace(std::string(path));
        Entry& entry = it->second;
        order.push_back(&entry);
        entry.seen = m_pass;
        ReadJob& job = add_job(kind, it->first, 0, UtcTime {}, walk);
        job.walked_without_info = true;
        return job;
    }

    // The job a transcript met by the walk needs, if any. The metadata of a file the
    // cache knows is read here; a new file's is left to its job.
    ReadJob* plan_transcript(JsonlWalk& walk, std::string_view path)
    {
        auto found = m_cache.m_transcripts.find(path);
        if (found == m_cache.m_transcripts.end()) {
            ReadJob& job = new_file_job(m_cache.m_transcripts, m_transcripts, path, JobKind::WholeTranscript, walk);
            job.transcript = m_transcripts.back();
            return &job;
        }
        auto info = walk.info();
        if (!info)
            return nullptr; // passed over, as by the walk
        Transcript& entry = found->second;
        m_transcripts.push_back(&entry);
        if (entry.seen == m_pass)
            return nullptr; // the same path met under two roots: read once
        entry.seen = m_pass;
        UtcTime mtime = cache_mtime(info->modified);
        Refresh refresh = refresh_needed(*info, mtime, entry.size, entry.mtime, entry.offset);
        if (refresh == Refresh::None) {
            entry.size = info->size;
            entry.mtime = mtime;
            return nullptr;
        }
        ReadJob& job = add_job(JobKind::WholeTranscript, found->first, info->size, mtime, walk);
        job.transcript = &entry;
        if (refresh == Refresh::Tail) {
            job.kind = JobKind::TranscriptTail;
            job.offset = entry.offset;
            job.before = entry.records;
            if (entry.project) {
                std::lock_guard lock(m_names_mutex); // the pool may be adding names
                job.project = std::string(m_cache.m_names.text(*entry.project));
            }
        }
        return &job;
    }

    // The job a rollout log met by the walk needs, if any; metadata as for a transcript.
    ReadJob* plan_rollout(JsonlWalk& walk, std::string_view path)
    {
        auto found = m_cache.m_rollouts.find(path);
        if (found == m_cache.m_rollouts.end()) {
            ReadJob& job = new_file_job(m_cache.m_rollouts, m_rollouts, path, JobKind::Rollout, walk);
            job.rollout = m_rollouts.back();
            return &job;
        }
        auto info = walk.info();
        if (!info)
            return nullptr;
        Rollout& entry = found->second;
        m_rollouts.push_back(&entry);
        if (entry.seen == m_pass)
            return nullptr;
        entry.seen = m_pass;
        bool recent = info->modified >= m_cutoff;
        UtcTime mtime = cache_mtime(info->modified);
        bool same = unchanged(info->size, mtime, entry.size, entry.mtime);
        if (!recent && entry.has_records) {
            entry.records = {};
            entry.state = {};
            entry.has_records = false;
            m_changed = true;
        }
        if (same && (entry.has_records || !recent))
            return nullptr;
        Refresh refresh = refresh_needed(*info, mtime, entry.size, entry.mtime, entry.offset);
        ReadJob& job = add_job(JobKind::Rollout, found->first, info->size, mtime, walk);
        job.rollout = &entry;
        job.want_window = !same;
        job.want_records = recent;
        if (recent && entry.has_records && refresh == Refresh::None) {
            job.want_records = false; // it grew just to where the last read stopped
        } else if (recent && entry.has_records && refresh == Refresh::Tail) {
            job.kind = JobKind::RolloutTail;
            job.offset = entry.offset;
            job.before = entry.records;
            std::lock_guard lock(m_names_mutex);
            job.state = std::make_unique<CodexLogState>(entry.state.text(m_cache.m_names));
        }
        return &job;
    }

    ReadJob& add_job(JobKind kind, const std::string& path, uint64_t size, UtcTime mtime, const JsonlWalk& walk)
    {
        m_changed = true;
        ReadJob& job = m_jobs.emplace_back();
        job.kind = kind;
        job.path = &path;
        job.size = size;
        job.mtime = mtime;
        locate(job, walk);
        return job;
    }

    // ---- On the reading threads ----

    // The records of a read of appended bytes start with those read before, copied
    // into the thread's store, so that a log's records stay one run; `fresh` marks
    // where the records read now start (their names are the thread's).
    static void copy_before(const ReadJob& job, RecordBatch& store, BatchMark& fresh)
    {
        if (job.before.count > 0)
            append_entries(store, *job.before.store, job.before.begin, job.before.count);
        fresh = BatchMark(store);
    }

    static void read_transcript(ReadJob& job, PoolWorker& worker, int fd, BatchMark& fresh)
    {
        RecordBatch& store = *worker.store;
        std::string_view path = *job.path;
        std::string_view session = claude_session_key_of(path);
        if (job.kind == JobKind::TranscriptTail) {
            BatchMark mark = fresh;
            copy_before(job, store, fresh);
            std::optional<std::string_view> project;
            if (job.project)
                project = *job.project;
            if (auto end
                = worker.reader.read_claude(path, fd, job.size, job.offset, session, project, store, worker.names)) {
                job.end_offset = *end;
                job.tail_read = true;
                return;
            }
            mark.restore(store);
            fresh = mark;
        }
        job.end_offset
            = worker.reader.read_claude(path, fd, job.size, 0, session, std::nullopt, store, worker.names).value_or(0);
    }

    static void read_rollout(ReadJob& job, PoolWorker& worker, int fd, BatchMark& fresh)
    {
        RecordBatch& store = *worker.store;
        std::optional<RateLimitWindow>* window = job.want_window ? &job.window : nullptr;
        if (!job.want_records) {
            if (window)
                job.window = worker.reader.read_codex_window(fd, job.size);
            return;
        }
        if (job.kind == JobKind::RolloutTail) {
            BatchMark mark = fresh;
            copy_before(job, store, fresh);
            job.end_state = CodexNameState::of(*job.state, worker.names);
            if (auto end
                = worker.reader.read_codex(fd, job.size, job.offset, job.end_state, store, worker.names, window)) {
                job.end_offset = *end;
                job.tail_read = true;
                return;
            }
            mark.restore(store);
            fresh = mark;
        }
        NameTable& names = worker.names;
        job.end_state = CodexState {};
        job.end_state.session = names.intern(file_stem_of(*job.path));
        job.end_state.project = names.intern("Codex");
        job.end_state.model = names.intern("Codex");
        job.end_offset = worker.reader.read_codex(fd, job.size, 0, job.end_state, store, names, window).value_or(0);
    }

    // Opens a job's file: a new one as the walk would take it, with its metadata;
    // false when it is no regular file after all.
    bool open_job(ReadJob& job, UniqueFd& fd)
    {
        if (!job.walked_without_info) {
            fd = job.folder ? open_fd_at(job.folder->fd.get(), job.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)
                            : open_fd(job.path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            if (fd)
                ++thread_read_stats().opens;
            return true;
        }
        auto log = job.folder ? open_walked_log(job.folder->fd.get(), job.name) : open_walked_log(*job.path);
        if (!log)
            return false;
        fd = std::move(log->fd); // none for a file that cannot be opened: it reads as empty
        job.size = log->info.size;
        job.mtime = cache_mtime(log->info.modified);
        if (job.rollout) {
            job.want_window = true;
            job.want_records = log->info.modified >= m_cutoff;
        }
        return true;
    }

    void run_job(ReadJob& job, PoolWorker& worker)
    {
        UniqueFd fd;
        bool opened = open_job(job, fd);
        job.folder.reset();
        if (!opened) {
            job.skipped = true;
            return;
        }
        RecordBatch& store = *worker.store;
        BatchMark mark(store);
        BatchMark fresh = mark;
        if (job.rollout)
            read_rollout(job, worker, fd.get(), fresh);
        else
            read_transcript(job, worker, fd.get(), fresh);
        to_cache_names(store, fresh, worker, job);
        auto count = static_cast<uint32_t>(store.entries.size() - mark.entries);
        if (count > 0)
            job.records = Records { &store, static_cast<uint32_t>(mark.entries), count };
    }

    // Rewrites what a job appended from the thread's name ids to the cache's.
    void to_cache_names(RecordBatch& store, const BatchMark& from, PoolWorker& worker, ReadJob& job)
    {
        if (worker.cache_ids.size() < worker.names.size())
            worker.cache_ids.resize(worker.names.size(), unknown_name);
        auto cache_id = [&](NameId id) {
            NameId& known = worker.cache_ids[id];
            if (known == unknown_name) {
                std::lock_guard lock(m_names_mutex);
                known = m_cache.m_names.intern(worker.names.text(id));
            }
            return known;
        };
        for (std::size_t i = from.entries; i < store.entries.size(); ++i) {
            UsageEntry& entry = store.entries[i];
            entry.session = cache_id(entry.session);
            entry.project = cache_id(entry.project);
            entry.model = cache_id(entry.model);
        }
        for (std::size_t i = from.tools; i < store.tools.size(); ++i)
            store.tools[i] = cache_id(store.tools[i]);
        for (std::size_t i = from.shells; i < store.shell_commands.size(); ++i)
            store.shell_commands[i] = cache_id(store.shell_commands[i]);
        if (job.rollout && job.want_records) {
            CodexState& state = job.end_state;
            state.session = cache_id(state.session);
            state.project = cache_id(state.project);
            state.model = cache_id(state.model);
            for (NameId& tool : state.tools)
                tool = cache_id(tool);
            for (NameId& command : state.shell_commands)
                command = cache_id(command);
        }
    }

    static uint64_t remaining_bytes(const ReadJob& job)
    {
        if (job.walked_without_info)
            return unknown_log_bytes;
        return job.kind == JobKind::TranscriptTail && job.size > job.offset ? job.size - job.offset : job.size;
    }

    // ---- Back on the scanning thread ----

    void take_result(ReadJob& job)
    {
        if (job.skipped) {
            (job.rollout ? job.rollout->seen : job.transcript->seen) = 0; // evicted with the vanished
            m_skipped = true;
            return;
        }
        if (job.rollout) {
            Rollout& entry = *job.rollout;
            entry.size = job.size;
            entry.mtime = job.mtime;
            if (job.want_window)
                entry.window = job.window;
            if (!job.want_records)
                return;
            entry.records = job.records;
            entry.has_records = true;
            entry.offset = job.end_offset;
            entry.state = std::move(job.end_state);
            return;
        }
        Transcript& entry = *job.transcript;
        entry.records = job.records;
        if (!job.tail_read)
            entry.project.reset();
        if (!entry.project && entry.records.count > 0)
            entry.project = entry.records.store->entries[entry.records.begin].project;
        entry.size = job.size;
        entry.mtime = job.mtime;
        entry.offset = job.end_offset;
    }

    template<typename Map> void evict(Map& entries)
    {
        if (std::erase_if(entries, [&](const auto& item) { return item.second.seen != m_pass; }) > 0)
            m_changed = true;
    }

    // Drops the stores no log uses any more, and copies the records in use into one
    // store when the others hold mostly records of no log (files read again, grown or
    // gone).
    void keep_stores()
    {
        auto& stores = m_cache.m_stores;
        std::vector<std::size_t> live(stores.size(), 0);
        std::size_t in_use = 0;
        auto count = [&](const Records& records) {
            if (records.count == 0)
                return;
            for (std::size_t i = 0; i < stores.size(); ++i) {
                if (stores[i].get() == records.store) {
                    live[i] += records.count;
                    break;
                }
            }
            in_use += records.count;
        };
        for (const auto& [path, entry] : m_cache.m_transcripts)
            count(entry.records);
        for (const auto& [path, entry] : m_cache.m_rollouts)
            count(entry.records);
        std::size_t held = 0;
        for (std::size_t i = 0; i < stores.size(); ++i)
            held += live[i] > 0 ? stores[i]->entries.size() : 0;
        if (held > 2 * in_use + store_slack) {
            auto joined = std::make_unique<RecordBatch>();
            auto move = [&](Records& records) {
                if (records.count == 0)
                    return;
                auto begin = static_cast<uint32_t>(joined->entries.size());
                append_entries(*joined, *records.store, records.begin, records.count);
                records = Records { joined.get(), begin, records.count };
            };
            for (auto& [path, entry] : m_cache.m_transcripts)
                move(entry.records);
            for (auto& [path, entry] : m_cache.m_rollouts)
                move(entry.records);
            stores.clear();
            stores.push_back(std::move(joined));
            return;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < stores.size(); ++i) {
            if (live[i] > 0)
                stores[kept++] = std::move(stores[i]);
        }
        stores.resize(kept);
    }

    // Everything of a run that depends only on the cached records: the deduplicated
    // records in time order, the block points and the newest window. Kept for the
    // next runs until a file changes.
    void prepare(bool claude)
    {
        Prepared& prepared = m_cache.m_prepared;
        prepared = Prepared {};
        prepared.claude = claude;
        prepared.transcripts = m_transcripts;
        prepared.rollouts = m_rollouts;
        prepared.input.names = &m_cache.m_names;
        std::vector<UsageRef>& claude_records
            = prepared.input.runs.emplace_back(deduplicated_claude_records(prepared.input.merges));
        sort_by_time(claude_records);
        prepared.points.reserve(claude_records.size());
        for (const UsageRef& ref : claude_records)
            prepared.points.push_back(BlockPoint { ref.entry->time_ns, ref.entry->token_sum() });
        sort_by_time(prepared.input.runs.emplace_back(recent_codex_records(prepared.window)));
        prepared.valid = true;
    }

    template<typename F> static void for_each_record(const Records& records, F&& f)
    {
        for (uint32_t i = records.begin; i < records.begin + records.count; ++i)
            f(UsageRef { &records.store->entries[i], records.store });
    }

    // The Claude records in walk and line order, each request once: a later record
    // with a key already seen only adds its tool calls to the first one's.
    std::vector<UsageRef> deduplicated_claude_records(std::vector<UsageMerge>& merges)
    {
        std::size_t total = 0;
        for (const Transcript* entry : m_transcripts)
            total += entry->records.count;
        std::vector<UsageRef> records;
        records.reserve(total);
        KeyIndex kept(records, total);
        for (const Transcript* entry : m_transcripts) {
            for_each_record(entry->records, [&](const UsageRef& ref) {
                const UsageEntry& record = *ref.entry;
                if (record.has_key) {
                    if (const UsageEntry* first = kept.find_or_insert(record)) {
                        if (record.tool_count > 0 || record.shell_count > 0)
                            merges.push_back(UsageMerge { first, ref });
                        return;
                    }
                }
                records.push_back(ref);
            });
        }
        return records;
    }

    // The newest rate-limit window over all logs is taken on the way.
    std::vector<UsageRef> recent_codex_records(std::optional<RateLimitWindow>& newest)
    {
        std::size_t total = 0;
        for (const Rollout* entry : m_rollouts)
            total += entry->has_records ? entry->records.count : 0;
        std::vector<UsageRef> records;
        records.reserve(total);
        for (const Rollout* entry : m_rollouts) {
            if (entry->window && (!newest || entry->window->timestamp >= newest->timestamp))
                newest = entry->window;
            if (entry->has_records)
                for_each_record(entry->records, [&](const UsageRef& ref) { records.push_back(ref); });
        }
        return records;
    }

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
};

std::optional<UsageSnapshot> compute_usage_snapshot(
    UsageFileCache& cache, const TranscriptRoots& roots, UtcTime now, UsageScanOptions options)
{
    return UsageScan::run_locked(cache, roots, now, options);
}

std::optional<UsageSnapshot> compute_usage_snapshot(UsageFileCache& cache, const Clock& clock)
{
    return compute_usage_snapshot(cache, TranscriptRoots::from_environment(), clock.utc_now());
}

void UsageWorkerState::wait_idle() const
{
    while (running.load())
        running.wait(true);
}

bool start_usage_worker(const std::shared_ptr<UsageWorkerState>& state, const std::shared_ptr<UsageSlot>& slot)
{
    if (state->running.exchange(true))
        return false;
    try {
        std::thread(usage_snapshot_thread, state, slot).detach();
    } catch (const std::system_error&) {
        state->running = false;
        state->running.notify_all();
        return false;
    }
    return true;
}

void usage_snapshot_thread(std::shared_ptr<UsageWorkerState> state, std::shared_ptr<UsageSlot> slot)
{
    slot->store(compute_usage_snapshot(state->cache, state->clock));
    slot.reset();
    // Kept alive until after the notice, so that a waiter sees a finished run.
    std::shared_ptr<UsageWorkerState> keep = std::move(state);
    keep->running = false;
    keep->running.notify_all();
}

} // namespace havrel
