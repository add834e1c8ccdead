// The usage scan: a per-file record cache over the logs, the Claude block and Codex meters, and the usage worker.
#include "integration/usage/usage_scan.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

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
Refresh refresh_needed(
    bool cached, const FileInfo& file, UtcTime mtime, uint64_t size, UtcTime cached_mtime, uint64_t offset)
{
    if (cached && unchanged(file.size, mtime, size, cached_mtime))
        return Refresh::None;
    if (cached && file.size > size && offset <= file.size)
        return offset == file.size ? Refresh::None : Refresh::Tail;
    return Refresh::Whole;
}

// Below this much to read, a run reads on the calling thread alone.
constexpr uint64_t usage_pool_bytes = 8 * 1024 * 1024;
// What a log the cache does not know counts towards it before its size is known.
constexpr uint64_t unknown_log_bytes = 1024 * 1024;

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
        reserve_populated(m_slots, capacity);
        m_slots.assign(capacity, 0);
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
    std::vector<uint32_t> m_slots; // position + 1; 0 for an empty slot
};

UtcTime codex_record_cutoff(UtcTime now)
{
    constexpr nanoseconds limit = codex_record_age_limit;
    if (now.time_since_epoch().count() < std::numeric_limits<int64_t>::min() + limit.count())
        return unix_epoch();
    return now - limit;
}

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
    return TranscriptState { entry.size, entry.mtime, entry.offset, entry.batch.entries.size() };
}

std::size_t UsageFileCache::record_count() const
{
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const auto& [path, entry] : m_transcripts)
        count += entry.batch.entries.size();
    for (const auto& [path, entry] : m_rollouts)
        count += entry.batch.entries.size();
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
        for (ReadJob& job : m_jobs)
            take_result(job);
        if (m_skipped) {
            std::erase_if(m_transcripts, [&](const Transcript* entry) { return entry->seen != m_pass; });
            std::erase_if(m_rollouts, [&](const Rollout* entry) { return entry->seen != m_pass; });
        }
        if (claude)
            evict(m_cache.m_transcripts);
        evict(m_cache.m_rollouts);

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
        fs::path path;
        uint64_t size = 0;
        UtcTime mtime {};
        Transcript* transcript = nullptr; // the entry it fills
        Rollout* rollout = nullptr;
        uint64_t offset = 0;
        std::optional<std::string> project; // TranscriptTail: the records' project, when known
        CodexLogState state; // RolloutTail: where the log's lines left off
        bool want_window = false;
        bool want_records = false;
        // A file the cache does not know: the walk left its metadata to the job, which
        // takes it when opening the file (size and mtime are then the job's).
        bool walked_without_info = false;

        RecordBatch batch; // ids of the cache's names once the job is done
        uint64_t end_offset = 0;
        bool tail_read = false;
        bool skipped = false; // no regular file after all: as if the walk had not met it
        std::optional<RateLimitWindow> window;
    };

    // Walks the roots and reads the files that changed since the last run. Threads
    // start once the walk has met much to read (a first run, which reads everything,
    // soon), and read while the walk goes on; a run with little to read, like most
    // runs over a filled cache, reads on the calling thread alone, which is faster
    // than waking several.
    void read_changed_files(const TranscriptRoots& roots)
    {
        unsigned workers = m_options.threads != 0 ? m_options.threads : std::thread::hardware_concurrency();
        workers = std::max(workers, 1u);
        std::vector<PoolWorker> pool_workers(workers);
        auto read = [&](ReadJob* job, unsigned worker) { run_job(*job, pool_workers[worker]); };
        std::optional<ScanPool<ReadJob*>> pool;
        uint64_t planned = 0;
        auto start_pool = [&] {
            pool.emplace(workers, read);
            for (ReadJob& job : m_jobs)
                pool->push(&job, remaining_bytes(job));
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
            while (auto path = walk.next_path()) {
                if (ReadJob* job = plan_transcript(walk, std::move(*path)))
                    submit(*job);
            }
        }
        for (const fs::path& root : roots.codex) {
            JsonlWalk walk(root);
            while (auto path = walk.next_path()) {
                if (ReadJob* job = plan_rollout(walk, std::move(*path)))
                    submit(*job);
            }
        }

        if (pool) {
            pool->finish();
            return;
        }
        for (ReadJob& job : m_jobs)
            read(&job, 0);
    }

    // The job of a file the cache does not know: an entry for it now, in walk order,
    // and its metadata left to the job.
    template<typename Entry>
    ReadJob& new_file_job(
        std::unordered_map<std::string, Entry>& entries, std::vector<Entry*>& order, fs::path&& path, JobKind kind)
    {
        Entry& entry = entries[path.native()];
        order.push_back(&entry);
        entry.seen = m_pass;
        ReadJob& job = add_job(kind, std::move(path), 0, UtcTime {});
        job.walked_without_info = true;
        return job;
    }

    // The job a transcript met by the walk needs, if any. The metadata of a file the
    // cache knows is read here; a new file's is left to its job.
    ReadJob* plan_transcript(JsonlWalk& walk, fs::path&& path)
    {
        auto found = m_cache.m_transcripts.find(path.native());
        if (found == m_cache.m_transcripts.end()) {
            ReadJob& job
                = new_file_job(m_cache.m_transcripts, m_transcripts, std::move(path), JobKind::WholeTranscript);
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
        Refresh refresh = refresh_needed(true, *info, mtime, entry.size, entry.mtime, entry.offset);
        if (refresh == Refresh::None) {
            entry.size = info->size;
            entry.mtime = mtime;
            return nullptr;
        }
        ReadJob& job = add_job(JobKind::WholeTranscript, std::move(path), info->size, mtime);
        job.transcript = &entry;
        if (refresh == Refresh::Tail) {
            job.kind = JobKind::TranscriptTail;
            job.offset = entry.offset;
            if (entry.project) {
                std::lock_guard lock(m_names_mutex); // the pool may be adding names
                job.project = std::string(m_cache.m_names.text(*entry.project));
            }
        }
        return &job;
    }

    // The job a rollout log met by the walk needs, if any; metadata as for a transcript.
    ReadJob* plan_rollout(JsonlWalk& walk, fs::path&& path)
    {
        auto found = m_cache.m_rollouts.find(path.native());
        if (found == m_cache.m_rollouts.end()) {
            ReadJob& job = new_file_job(m_cache.m_rollouts, m_rollouts, std::move(path), JobKind::Rollout);
            job.rollout = m_rollouts.back();
            return &job;
        }
        auto info = walk.info();
        if (!info)
            return nullptr;
        JsonlEntry file { std::move(path), *info };
        Rollout& entry = found->second;
        m_rollouts.push_back(&entry);
        if (entry.seen == m_pass)
            return nullptr;
        entry.seen = m_pass;
        bool recent = file.info.modified >= m_cutoff;
        UtcTime mtime = cache_mtime(file.info.modified);
        bool same = unchanged(file.info.size, mtime, entry.size, entry.mtime);
        if (!recent && entry.has_records) {
            entry.batch = RecordBatch {};
            entry.state = CodexLogState {};
            entry.has_records = false;
            m_changed = true;
        }
        if (same && (entry.has_records || !recent))
            return nullptr;
        Refresh refresh = refresh_needed(true, file.info, mtime, entry.size, entry.mtime, entry.offset);
        ReadJob& job = add_job(JobKind::Rollout, std::move(file.path), file.info.size, mtime);
        job.rollout = &entry;
        job.want_window = !same;
        job.want_records = recent;
        if (recent && entry.has_records && refresh == Refresh::None) {
            job.want_records = false; // it grew just to where the last read stopped
        } else if (recent && entry.has_records && refresh == Refresh::Tail) {
            job.kind = JobKind::RolloutTail;
            job.offset = entry.offset;
            job.state = entry.state;
        }
        return &job;
    }

    ReadJob& add_job(JobKind kind, fs::path path, uint64_t size, UtcTime mtime)
    {
        m_changed = true;
        ReadJob& job = m_jobs.emplace_back();
        job.kind = kind;
        job.path = std::move(path);
        job.size = size;
        job.mtime = mtime;
        return job;
    }

    // What one pool thread reads with. Records are interned into the thread's own
    // names first; each name then takes its id in the cache's names once per thread.
    struct PoolWorker {
        UsageLogReader reader;
        RecordBatch scratch;
        NameTable names;
        std::vector<NameId> cache_ids; // per id of names; unset when not yet known
    };
    static constexpr NameId unknown_name = UINT32_MAX;

    static void read_transcript(ReadJob& job, PoolWorker& worker, int fd, RecordBatch& batch)
    {
        std::string session = claude_transcript_session_key(job.path);
        if (job.kind == JobKind::TranscriptTail) {
            std::optional<std::string_view> project;
            if (job.project)
                project = *job.project;
            if (auto end = worker.reader.read_claude(
                    job.path, fd, job.size, job.offset, session, project, batch, worker.names)) {
                job.end_offset = *end;
                job.tail_read = true;
                return;
            }
        }
        job.end_offset
            = worker.reader.read_claude(job.path, fd, job.size, 0, session, std::nullopt, batch, worker.names)
                  .value_or(0);
    }

    static void read_rollout(ReadJob& job, PoolWorker& worker, int fd, RecordBatch& batch)
    {
        std::optional<RateLimitWindow>* window = job.want_window ? &job.window : nullptr;
        if (!job.want_records) {
            if (window)
                job.window = worker.reader.read_codex_window(fd, job.size);
            return;
        }
        if (job.kind == JobKind::RolloutTail) {
            if (auto end = worker.reader.read_codex(
                    job.path, fd, job.size, job.offset, job.state, batch, worker.names, window)) {
                job.end_offset = *end;
                job.tail_read = true;
                return;
            }
        }
        job.state = CodexLogState::at_start(job.path);
        job.end_offset
            = worker.reader.read_codex(job.path, fd, job.size, 0, job.state, batch, worker.names, window).value_or(0);
    }

    void run_job(ReadJob& job, PoolWorker& worker)
    {
        UniqueFd fd;
        if (job.walked_without_info) {
            auto log = open_walked_log(job.path);
            if (!log) {
                job.skipped = true;
                return;
            }
            fd = std::move(log->fd); // none for a file that cannot be opened: it reads as empty
            job.size = log->info.size;
            job.mtime = cache_mtime(log->info.modified);
            if (job.rollout) {
                job.want_window = true;
                job.want_records = log->info.modified >= m_cutoff;
            }
        } else {
            fd = open_log_file(job.path);
        }
        // Records gather in the worker's own lists, which keep their room from job to
        // job; the job keeps an exact copy.
        RecordBatch& batch = worker.scratch;
        batch.entries.clear();
        batch.tools.clear();
        batch.shell_commands.clear();
        if (job.rollout)
            read_rollout(job, worker, fd.get(), batch);
        else
            read_transcript(job, worker, fd.get(), batch);
        to_cache_names(batch, worker);
        job.batch = compact_copy(batch);
    }

    // Rewrites a batch from the worker's name ids to the cache's.
    void to_cache_names(RecordBatch& batch, PoolWorker& worker)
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
        for (UsageEntry& entry : batch.entries) {
            entry.session = cache_id(entry.session);
            entry.project = cache_id(entry.project);
            entry.model = cache_id(entry.model);
        }
        for (NameId& tool : batch.tools)
            tool = cache_id(tool);
        for (NameId& command : batch.shell_commands)
            command = cache_id(command);
    }

    static uint64_t remaining_bytes(const ReadJob& job)
    {
        if (job.walked_without_info)
            return unknown_log_bytes;
        return job.kind == JobKind::TranscriptTail && job.size > job.offset ? job.size - job.offset : job.size;
    }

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
            if (job.tail_read) {
                append_merging(entry.batch, job.batch);
            } else {
                entry.batch = std::move(job.batch);
            }
            entry.has_records = true;
            entry.offset = job.end_offset;
            entry.state = std::move(job.state);
            return;
        }
        Transcript& entry = *job.transcript;
        if (job.tail_read) {
            append_merging(entry.batch, job.batch);
        } else {
            entry.batch = std::move(job.batch);
            entry.project.reset();
        }
        if (!entry.project && !entry.batch.entries.empty())
            entry.project = entry.batch.entries.front().project;
        entry.size = job.size;
        entry.mtime = job.mtime;
        entry.offset = job.end_offset;
    }

    // Appends a tail read to a transcript's records; a first record that repeats the
    // request of the last cached one adds its tool calls to it.
    static void append_merging(RecordBatch& to, RecordBatch& from)
    {
        std::size_t first = 0;
        if (!from.entries.empty() && !to.entries.empty()) {
            const UsageEntry& head = from.entries.front();
            UsageEntry& last = to.entries.back();
            if (head.has_key && last.has_key && head.dedupe_key == last.dedupe_key
                && last.tools_begin + last.tool_count == to.tools.size()
                && last.shells_begin + last.shell_count == to.shell_commands.size()) {
                for (NameId tool : from.tools_of(head))
                    to.tools.push_back(tool);
                for (NameId command : from.shells_of(head))
                    to.shell_commands.push_back(command);
                last.tool_count += head.tool_count;
                last.shell_count += head.shell_count;
                first = 1;
            }
        }
        for (std::size_t i = first; i < from.entries.size(); ++i) {
            UsageEntry entry = from.entries[i];
            auto tools = from.tools_of(entry);
            auto shells = from.shells_of(entry);
            entry.tools_begin = static_cast<uint32_t>(to.tools.size());
            entry.shells_begin = static_cast<uint32_t>(to.shell_commands.size());
            to.tools.insert(to.tools.end(), tools.begin(), tools.end());
            to.shell_commands.insert(to.shell_commands.end(), shells.begin(), shells.end());
            to.entries.push_back(entry);
        }
    }

    template<typename Map> void evict(Map& entries)
    {
        if (std::erase_if(entries, [&](const auto& item) { return item.second.seen != m_pass; }) > 0)
            m_changed = true;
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
        reserve_populated(prepared.points, claude_records.size());
        for (const UsageRef& ref : claude_records)
            prepared.points.push_back(BlockPoint { ref.entry->time_ns, ref.entry->token_sum() });
        sort_by_time(prepared.input.runs.emplace_back(recent_codex_records(prepared.window)));
        prepared.valid = true;
    }

    // The Claude records in walk and line order, each request once: a later record
    // with a key already seen only adds its tool calls to the first one's.
    std::vector<UsageRef> deduplicated_claude_records(std::vector<UsageMerge>& merges)
    {
        std::size_t total = 0;
        for (const Transcript* entry : m_transcripts)
            total += entry->batch.entries.size();
        std::vector<UsageRef> records;
        reserve_populated(records, total);
        KeyIndex kept(records, total);
        for (const Transcript* entry : m_transcripts) {
            for (const UsageEntry& record : entry->batch.entries) {
                if (record.has_key) {
                    if (const UsageEntry* first = kept.find_or_insert(record)) {
                        if (record.tool_count > 0 || record.shell_count > 0)
                            merges.push_back(UsageMerge { first, UsageRef { &record, &entry->batch } });
                        continue;
                    }
                }
                records.push_back(UsageRef { &record, &entry->batch });
            }
        }
        return records;
    }

    // The newest rate-limit window over all logs is taken on the way.
    std::vector<UsageRef> recent_codex_records(std::optional<RateLimitWindow>& newest)
    {
        std::size_t total = 0;
        for (const Rollout* entry : m_rollouts)
            total += entry->has_records ? entry->batch.entries.size() : 0;
        std::vector<UsageRef> records;
        reserve_populated(records, total);
        for (const Rollout* entry : m_rollouts) {
            if (entry->window && (!newest || entry->window->timestamp >= newest->timestamp))
                newest = entry->window;
            if (!entry->has_records)
                continue;
            for (const UsageEntry& record : entry->batch.entries)
                records.push_back(UsageRef { &record, &entry->batch });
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
    std::deque<ReadJob> m_jobs; // a deque: jobs are referenced while more are added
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
