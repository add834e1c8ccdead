// The usage scan: a per-file record cache over the logs, the Claude block and Codex meters, and the usage worker.
#include "integration/usage_scan.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "integration/jsonl.h"
#include "integration/transcripts.h"
#include "integration/usage_reading.h"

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
Refresh refresh_needed(bool cached, const FileInfo& file, UtcTime mtime, uint64_t size, UtcTime cached_mtime,
    uint64_t offset)
{
    if (cached && unchanged(file.size, mtime, size, cached_mtime))
        return Refresh::None;
    if (cached && file.size > size && offset <= file.size)
        return offset == file.size ? Refresh::None : Refresh::Tail;
    return Refresh::Whole;
}

constexpr uint64_t usage_bytes_per_thread = 4 * 1024 * 1024;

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

// One run over the cache; the caller holds the cache's lock.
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
        , m_options(options)
        , m_pass(++cache.m_pass)
    {
    }

    std::optional<UsageSnapshot> run(const TranscriptRoots& roots)
    {
        auto T0 = std::chrono::steady_clock::now();
        auto lap = [&](const char* what) { auto t = std::chrono::steady_clock::now(); fprintf(stderr, "%s %.2f\n", what, std::chrono::duration<double, std::milli>(t - T0).count()); T0 = t; };
        bool claude = !roots.claude.empty();
        if (claude)
            plan_transcripts(roots.claude);
        plan_rollouts(roots.codex);
        lap("plan");
        run_jobs();
        lap("jobs");
        for (ReadJob& job : m_jobs)
            take_result(job);
        lap("take");
        if (claude)
            evict(m_cache.m_transcripts);
        evict(m_cache.m_rollouts);

        Prepared& prepared = m_cache.m_prepared;
        if (m_changed || !prepared.valid || prepared.claude != claude || prepared.transcripts != m_transcripts
            || prepared.rollouts != m_rollouts)
            prepare(claude);
        lap("prepare");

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
        lap("meters+aggregate");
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

    // A file to read on a pool thread; the result is interned into the job's own
    // names and taken into the cache afterwards on the scanning thread.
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

        NameTable names;
        RecordBatch batch;
        uint64_t end_offset = 0;
        bool tail_read = false;
        std::optional<RateLimitWindow> window;
    };

    void plan_transcripts(const std::vector<fs::path>& roots)
    {
        for (const fs::path& root : roots) {
            for (JsonlEntry& file : list_log_files(root)) {
                auto [it, inserted] = m_cache.m_transcripts.try_emplace(file.path.native());
                Transcript& entry = it->second;
                m_transcripts.push_back(&entry);
                if (entry.seen == m_pass)
                    continue; // the same path met under two roots: read once
                entry.seen = m_pass;
                UtcTime mtime = cache_mtime(file.info.modified);
                Refresh refresh = refresh_needed(!inserted, file.info, mtime, entry.size, entry.mtime, entry.offset);
                if (refresh == Refresh::None) {
                    entry.size = file.info.size;
                    entry.mtime = mtime;
                    continue;
                }
                ReadJob& job = add_job(JobKind::WholeTranscript, std::move(file.path), file.info.size, mtime);
                job.transcript = &entry;
                if (refresh == Refresh::Tail) {
                    job.kind = JobKind::TranscriptTail;
                    job.offset = entry.offset;
                    if (entry.project)
                        job.project = std::string(m_cache.m_names.text(*entry.project));
                }
            }
        }
    }

    void plan_rollouts(const std::vector<fs::path>& roots)
    {
        UtcTime cutoff = codex_record_cutoff(m_now);
        for (const fs::path& root : roots) {
            for (JsonlEntry& file : list_log_files(root)) {
                auto [it, inserted] = m_cache.m_rollouts.try_emplace(file.path.native());
                Rollout& entry = it->second;
                m_rollouts.push_back(&entry);
                if (entry.seen == m_pass)
                    continue;
                entry.seen = m_pass;
                bool recent = file.info.modified >= cutoff;
                UtcTime mtime = cache_mtime(file.info.modified);
                bool same = !inserted && unchanged(file.info.size, mtime, entry.size, entry.mtime);
                if (!recent && entry.has_records) {
                    entry.batch = RecordBatch {};
                    entry.state = CodexLogState {};
                    entry.has_records = false;
                    m_changed = true;
                }
                if (same && (entry.has_records || !recent))
                    continue;
                ReadJob& job = add_job(JobKind::Rollout, std::move(file.path), file.info.size, mtime);
                job.rollout = &entry;
                job.want_window = !same;
                job.want_records = recent;
                Refresh refresh = refresh_needed(!inserted, file.info, mtime, entry.size, entry.mtime, entry.offset);
                if (recent && entry.has_records && refresh == Refresh::None) {
                    job.want_records = false; // it grew just to where the last read stopped
                } else if (recent && entry.has_records && refresh == Refresh::Tail) {
                    job.kind = JobKind::RolloutTail;
                    job.offset = entry.offset;
                    job.state = entry.state;
                }
            }
        }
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

    // False when the file cannot be read or ends at or before the offset.
    static bool read_transcript_from(
        ReadJob& job, UsageLogReader& reader, uint64_t offset, std::optional<std::string_view> project)
    {
        std::string session = claude_transcript_session_key(job.path);
        auto end = reader.read_claude(job.path, offset, session, project, job.batch, job.names);
        if (!end)
            return false;
        job.end_offset = *end;
        return true;
    }

    static void read_transcript(ReadJob& job, UsageLogReader& reader)
    {
        if (job.kind == JobKind::TranscriptTail) {
            if (read_transcript_from(job, reader, job.offset, job.project)) {
                job.tail_read = true;
                return;
            }
        }
        read_transcript_from(job, reader, 0, std::nullopt);
    }

    static void read_rollout(ReadJob& job, UsageLogReader& reader)
    {
        if (job.want_window)
            job.window = read_codex_rate_limits(job.path);
        if (!job.want_records)
            return;
        if (job.kind == JobKind::RolloutTail) {
            if (auto end = reader.read_codex(job.path, job.offset, job.state, job.batch, job.names)) {
                job.end_offset = *end;
                job.tail_read = true;
                return;
            }
        }
        job.state = CodexLogState::at_start(job.path);
        job.end_offset = reader.read_codex(job.path, 0, job.state, job.batch, job.names).value_or(0);
    }

    static void run_job(ReadJob& job, UsageLogReader& reader)
    {
        if (job.kind == JobKind::Rollout || job.kind == JobKind::RolloutTail)
            read_rollout(job, reader);
        else
            read_transcript(job, reader);
    }

    // Reads the planned files on a pool of threads, the largest first. What the pool
    // threads read is added to the calling thread's read counters.
    void run_jobs()
    {
        if (m_jobs.empty())
            return;
        std::vector<std::size_t> order(m_jobs.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return remaining_bytes(m_jobs[a]) > remaining_bytes(m_jobs[b]); });

        unsigned threads = m_options.threads;
        if (threads == 0) {
            // A thread per few megabytes to read: starting one costs more than a small file.
            uint64_t bytes = 0;
            for (const ReadJob& job : m_jobs)
                bytes += remaining_bytes(job);
            threads = static_cast<unsigned>(std::clamp<uint64_t>(
                bytes / usage_bytes_per_thread, 1, std::max(1u, std::thread::hardware_concurrency())));
        }
        threads = static_cast<unsigned>(std::min<std::size_t>(threads, m_jobs.size()));
        std::atomic<std::size_t> next { 0 };
        auto work = [&] {
            UsageLogReader reader;
            for (std::size_t k; (k = next.fetch_add(1)) < order.size();)
                run_job(m_jobs[order[k]], reader);
        };
        std::mutex stats_mutex;
        ReadStats pool_stats;
        std::vector<std::thread> pool;
        for (unsigned i = 1; i < threads; ++i) {
            try {
                pool.emplace_back([&] {
                    work();
                    ReadStats& mine = thread_read_stats();
                    std::lock_guard lock(stats_mutex);
                    pool_stats.opens += mine.opens;
                    pool_stats.reads += mine.reads;
                    pool_stats.bytes += mine.bytes;
                });
            } catch (const std::system_error&) {
                break; // no more threads: the ones running and this one share the rest
            }
        }
        work();
        for (std::thread& thread : pool)
            thread.join();
        ReadStats& stats = thread_read_stats();
        stats.opens += pool_stats.opens;
        stats.reads += pool_stats.reads;
        stats.bytes += pool_stats.bytes;
    }

    static uint64_t remaining_bytes(const ReadJob& job)
    {
        return job.kind == JobKind::TranscriptTail && job.size > job.offset ? job.size - job.offset : job.size;
    }

    // Moves a batch interned into its own names onto the cache's names.
    void adopt_names(RecordBatch& batch, const NameTable& names)
    {
        std::vector<NameId> ids(names.size());
        for (NameId id = 0; id < ids.size(); ++id)
            ids[id] = m_cache.m_names.intern(names.text(id));
        for (UsageEntry& entry : batch.entries) {
            entry.session = ids[entry.session];
            entry.project = ids[entry.project];
            entry.model = ids[entry.model];
        }
        for (NameId& tool : batch.tools)
            tool = ids[tool];
        for (NameId& command : batch.shell_commands)
            command = ids[command];
    }

    void take_result(ReadJob& job)
    {
        adopt_names(job.batch, job.names);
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
                entry.batch.shrink_to_fit();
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
            entry.batch.shrink_to_fit();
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
        std::vector<UsageRef> claude_records = deduplicated_claude_records(prepared.input.merges);
        std::vector<uint32_t> claude_order = time_order(claude_records);
        prepared.points.reserve(claude_order.size());
        for (uint32_t index : claude_order) {
            const UsageEntry& entry = *claude_records[index].entry;
            prepared.points.push_back(BlockPoint { entry.time_ns, entry.token_sum() });
        }
        std::vector<UsageRef> codex_records = recent_codex_records(prepared.window);
        std::vector<uint32_t> codex_order = time_order(codex_records);
        merge_in_time_order(prepared.input, claude_records, claude_order, codex_records, codex_order);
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
        records.reserve(total);
        FlatU64Map<uint32_t> kept(total);
        for (const Transcript* entry : m_transcripts) {
            for (const UsageEntry& record : entry->batch.entries) {
                if (record.has_key) {
                    bool inserted;
                    uint32_t& index = kept.find_or_insert(record.dedupe_key, inserted);
                    if (!inserted) {
                        if (record.tool_count > 0 || record.shell_count > 0)
                            merges.push_back(UsageMerge { index, UsageRef { &record, &entry->batch } });
                        continue;
                    }
                    index = static_cast<uint32_t>(records.size());
                }
                records.push_back(UsageRef { &record, &entry->batch });
            }
        }
        return records;
    }

    // The newest rate-limit window over all logs is taken on the way.
    std::vector<UsageRef> recent_codex_records(std::optional<RateLimitWindow>& newest)
    {
        std::vector<UsageRef> records;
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

    // Indices of the records by time, equal times in list order.
    static std::vector<uint32_t> time_order(const std::vector<UsageRef>& records)
    {
        std::vector<std::pair<int64_t, uint32_t>> keys(records.size());
        for (uint32_t i = 0; i < records.size(); ++i)
            keys[i] = { records[i].entry->time_ns, i };
        std::sort(keys.begin(), keys.end());
        std::vector<uint32_t> order(records.size());
        for (std::size_t i = 0; i < keys.size(); ++i)
            order[i] = keys[i].second;
        return order;
    }

    // Claude's records then Codex's, stably sorted by time; the merges follow their
    // kept records to their new places.
    static void merge_in_time_order(UsageInput& input, const std::vector<UsageRef>& claude,
        const std::vector<uint32_t>& claude_order, const std::vector<UsageRef>& codex,
        const std::vector<uint32_t>& codex_order)
    {
        std::vector<uint32_t> claude_position(claude.size());
        input.records.reserve(claude.size() + codex.size());
        std::size_t a = 0;
        std::size_t b = 0;
        while (a < claude_order.size() || b < codex_order.size()) {
            bool take_claude = b == codex_order.size()
                || (a < claude_order.size()
                    && claude[claude_order[a]].entry->time_ns <= codex[codex_order[b]].entry->time_ns);
            if (take_claude) {
                claude_position[claude_order[a]] = static_cast<uint32_t>(input.records.size());
                input.records.push_back(claude[claude_order[a++]]);
            } else {
                input.records.push_back(codex[codex_order[b++]]);
            }
        }
        for (UsageMerge& merge : input.merges)
            merge.kept = claude_position[merge.kept];
    }

    UsageFileCache& m_cache;
    UtcTime m_now;
    UsageScanOptions m_options;
    uint64_t m_pass;
    std::vector<Transcript*> m_transcripts; // in walk order
    std::vector<Rollout*> m_rollouts; // in walk order
    std::deque<ReadJob> m_jobs; // a deque: jobs are referenced while more are added
    bool m_changed = false; // a cached entry was read, dropped or emptied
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
