// The usage scan: a per-file record cache over the logs, the Claude block and Codex meters, and the usage worker.
#include "integration/usage_scan/usage_scan.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include <fcntl.h>

#include "common/fd_io.h"
#include "integration/logs/jsonl.h"
#include "integration/logs/transcripts.h"
#include "integration/usage_scan/usage_pool.h"
#include "integration/usage_scan/usage_reading.h"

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
    KeyIndex(const PageArray<UsageRef>& records, std::size_t expected, MappedBytes room)
        : m_records(records)
        , m_slots(std::move(room))
    {
        std::size_t capacity = 16;
        while (capacity * 3 < expected * 4)
            capacity *= 2;
        m_slots.resize(capacity);
    }
    // The table's pages, for what comes next.
    PageArray<UsageRef> room() && { return std::move(m_slots).reuse<UsageRef>(); }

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
    const PageArray<UsageRef>& m_records;
    PageArray<uint32_t> m_slots; // position + 1; 0 for an empty slot
};

UtcTime codex_record_cutoff(UtcTime now)
{
    constexpr nanoseconds limit = codex_record_age_limit;
    if (now.time_since_epoch().count() < std::numeric_limits<int64_t>::min() + limit.count())
        return unix_epoch();
    return now - limit;
}

} // namespace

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

UsageFileCache::UsageFileCache() = default;
UsageFileCache::~UsageFileCache() = default;

void UsageFileCache::release_thread_room()
{
    std::vector<std::unique_ptr<ThreadRoom>> rooms;
    std::vector<MappedBytes> pages;
    {
        std::lock_guard lock(m_mutex);
        rooms.swap(m_rooms);
        pages.swap(m_read_pages);
    }
    MappedBytes::release_all(pages);
}

std::size_t UsageFileCache::kept_thread_rooms() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_rooms.begin(), m_rooms.end(), [](const auto& room) { return room != nullptr; }));
}

std::size_t UsageFileCache::kept_read_bytes() const
{
    std::lock_guard lock(m_mutex);
    std::size_t bytes = 0;
    for (const MappedBytes& pages : m_read_pages)
        bytes += pages.size();
    return bytes;
}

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
    const auto* found = m_transcripts.find(path.native());
    if (!found)
        return std::nullopt;
    const Transcript& entry = found->entry;
    return TranscriptState { entry.size, entry.mtime, entry.offset, entry.records.count };
}

std::size_t UsageFileCache::record_count() const
{
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    m_transcripts.for_each([&](const auto& item) { count += item.entry.records.count; });
    m_rollouts.for_each([&](const auto& item) { count += item.entry.records.count; });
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
        // Those of a run before that nobody released since: none keep adding up.
        MappedBytes::release_all(m_cache.m_read_pages);
        read_changed_files(roots);
        for (std::size_t i = 0; i < m_jobs.size(); ++i)
            take_result(m_jobs.at(i));
        // Done with: the heap they held serves the lists made next, which take no
        // new pages then.
        m_jobs.clear();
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
        // The read buffers no list took stay with the threads' rooms, to be freed
        // with them once the snapshot is out: unmapping them is off its way.
        m_cache.m_read_pages = std::move(m_spare);

        UsageSnapshot snapshot;
        snapshot.claude_block
            = claude_block_meter(usage_blocks(std::span(prepared.points.data(), prepared.points.size()), m_now), m_now);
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
    void read_changed_files(const TranscriptRoots& roots)
    {
        unsigned workers = m_options.threads != 0 ? m_options.threads : std::thread::hardware_concurrency();
        workers = std::max(workers, 1u);
        // A first run meets every name: room for them, taken here rather than by
        // doubling on the reading threads.
        if (m_cache.m_transcripts.empty() && m_cache.m_rollouts.empty())
            m_cache.m_names.reserve(1024, 64 * 1024);
        // Those a run before left serve again. A thread waits for its room, which
        // the calling thread makes for it while the threads start, after handing
        // them the files planned so far: made by the threads themselves, their
        // mappings wait on each other's page faults and each starts reading some
        // milliseconds later. One that cannot be made here is left to its thread.
        std::vector<std::unique_ptr<PoolWorker>>& pool_workers = m_cache.m_rooms;
        if (pool_workers.size() < workers)
            pool_workers.resize(workers);
        auto ready = std::make_unique<std::atomic<bool>[]>(workers);
        // The new rooms' read buffers, by worker, side by side in one mapping: those
        // the lists made after the read do not take are then freed with one call.
        std::vector<MappedBytes> buffers;
        auto make_room = [&](unsigned worker) noexcept {
            try {
                if (!pool_workers[worker])
                    pool_workers[worker] = std::make_unique<PoolWorker>(
                        worker < buffers.size() ? std::move(buffers[worker]) : MappedBytes {});
            } catch (const std::bad_alloc&) {
            }
            ready[worker].store(true, std::memory_order_release);
            ready[worker].notify_all();
        };
        auto read = [&](ReadJob* job, unsigned worker) {
            ready[worker].wait(false, std::memory_order_acquire);
            if (!pool_workers[worker])
                pool_workers[worker] = std::make_unique<PoolWorker>();
            run_job(*job, *pool_workers[worker]);
        };
        std::optional<ScanPool<ReadJob*>> pool;
        uint64_t planned = 0;
        auto start_pool = [&] {
            // Much to read: the records take huge pages where the kernel gives them.
            m_store.emplace(MappedBytes::Pages::Huge);
            pool.emplace(workers, read);
            for (std::size_t i = 0; i < m_jobs.size(); ++i)
                pool->push(&m_jobs.at(i), remaining_bytes(m_jobs.at(i)));
            try {
                buffers = MappedBytes::adjacent(workers, usage_read_block);
            } catch (const std::bad_alloc&) {
            }
            for (unsigned worker = 1; worker <= workers; ++worker)
                make_room(worker % workers); // the calling thread's last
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
            m_store.emplace(MappedBytes::Pages::Small);
            make_room(0);
            for (std::size_t i = 0; i < m_jobs.size(); ++i)
                read(&m_jobs.at(i), 0);
        }
        if (m_store) {
            if (auto batch = m_store->take())
                m_cache.m_stores.push_back(std::move(batch));
        }
        // The pages read into serve the lists made next; the rest of each thread's
        // room stays with the cache.
        for (auto& worker : pool_workers) {
            if (worker)
                spare(std::move(worker->reader).take_buffer());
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
    ReadJob& new_file_job(PathTable<Entry>& entries, std::vector<Entry*>& order, std::string_view path, JobKind kind,
        const JsonlWalk& walk)
    {
        auto [item, inserted] = entries.try_emplace(path);
        Entry& entry = item->entry;
        order.push_back(&entry);
        entry.seen = m_pass;
        ReadJob& job = add_job(kind, item->path, 0, UtcTime {}, walk);
        job.walked_without_info = true;
        return job;
    }

    // The job a transcript met by the walk needs, if any. The metadata of a file the
    // cache knows is read here; a new file's is left to its job.
    ReadJob* plan_transcript(JsonlWalk& walk, std::string_view path)
    {
        auto* found = m_cache.m_transcripts.find(path);
        if (!found) {
            ReadJob& job = new_file_job(m_cache.m_transcripts, m_transcripts, path, JobKind::WholeTranscript, walk);
            job.transcript = m_transcripts.back();
            return &job;
        }
        auto info = walk.info();
        if (!info)
            return nullptr; // passed over, as by the walk
        Transcript& entry = found->entry;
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
        ReadJob& job = add_job(JobKind::WholeTranscript, found->path, info->size, mtime, walk);
        job.transcript = &entry;
        if (refresh == Refresh::Tail) {
            job.kind = JobKind::TranscriptTail;
            job.offset = entry.offset;
            job.tail = std::make_unique<TailStart>();
            job.tail->before = entry.records;
            if (entry.project) {
                std::lock_guard lock(m_names_mutex); // the pool may be adding names
                job.tail->project = std::string(m_cache.m_names.text(*entry.project));
            }
        }
        return &job;
    }

    // The job a rollout log met by the walk needs, if any; metadata as for a transcript.
    ReadJob* plan_rollout(JsonlWalk& walk, std::string_view path)
    {
        auto* found = m_cache.m_rollouts.find(path);
        if (!found) {
            ReadJob& job = new_file_job(m_cache.m_rollouts, m_rollouts, path, JobKind::Rollout, walk);
            job.rollout = m_rollouts.back();
            return &job;
        }
        auto info = walk.info();
        if (!info)
            return nullptr;
        Rollout& entry = found->entry;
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
        ReadJob& job = add_job(JobKind::Rollout, found->path, info->size, mtime, walk);
        job.rollout = &entry;
        job.want_window = !same;
        job.want_records = recent;
        if (recent && entry.has_records && refresh == Refresh::None) {
            job.want_records = false; // it grew just to where the last read stopped
        } else if (recent && entry.has_records && refresh == Refresh::Tail) {
            job.kind = JobKind::RolloutTail;
            job.offset = entry.offset;
            job.tail = std::make_unique<TailStart>();
            job.tail->before = entry.records;
            std::lock_guard lock(m_names_mutex);
            job.tail->state = entry.state.text(m_cache.m_names);
        }
        return &job;
    }

    ReadJob& add_job(JobKind kind, std::string_view path, uint64_t size, UtcTime mtime, const JsonlWalk& walk)
    {
        m_changed = true;
        ReadJob& job = m_jobs.emplace_back();
        job.kind = kind;
        job.path = path;
        job.size = size;
        job.mtime = mtime;
        locate(job, walk);
        return job;
    }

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

    static void copy_before(const TailStart& tail, RecordBatch& store, JobRead& read)
    {
        const Records& before = tail.before;
        if (before.count > 0)
            append_entries(store, *before.store, before.begin, before.count);
        read.fresh = BatchMark(store);
    }

    static JobRead read_transcript(const ReadJob& job, PoolWorker& worker, int fd)
    {
        RecordBatch& store = worker.scratch;
        JobRead read { BatchMark(store), BatchMark(store), std::nullopt, false };
        std::string_view path = job.path;
        std::string_view session = claude_session_key_of(path);
        if (job.kind == JobKind::TranscriptTail) {
            copy_before(*job.tail, store, read);
            std::optional<std::string_view> project;
            if (job.tail->project)
                project = *job.tail->project;
            read.end = worker.reader.read_claude(path, fd, job.size, job.offset, session, project, store, worker.names);
            if (read.end) {
                read.tail = true;
                return read;
            }
            read.start.restore(store);
            read.fresh = read.start;
        }
        read.end = worker.reader.read_claude(path, fd, job.size, 0, session, std::nullopt, store, worker.names);
        return read;
    }

    // Sets a thread's state, keeping the room of its lists.
    static void start_state(CodexState& state, const CodexState& from)
    {
        state.session = from.session;
        state.project = from.project;
        state.model = from.model;
        state.tools.assign(from.tools.begin(), from.tools.end());
        state.shell_commands.assign(from.shell_commands.begin(), from.shell_commands.end());
    }

    static JobRead read_rollout(
        const ReadJob& job, PoolWorker& worker, int fd, CodexState& state, std::optional<RateLimitWindow>* window)
    {
        RecordBatch& store = worker.scratch;
        JobRead read { BatchMark(store), BatchMark(store), std::nullopt, false };
        NameTable& names = worker.names;
        if (job.kind == JobKind::RolloutTail) {
            copy_before(*job.tail, store, read);
            start_state(state, CodexNameState::of(job.tail->state, names));
            read.end = worker.reader.read_codex(fd, job.size, job.offset, state, store, names, window);
            if (read.end) {
                read.tail = true;
                return read;
            }
            read.start.restore(store);
            read.fresh = read.start;
        }
        start_state(state,
            CodexState { names.intern(file_stem_of(job.path)), names.intern("Codex"), names.intern("Codex"), {}, {} });
        read.end = worker.reader.read_codex(fd, job.size, 0, state, store, names, window);
        return read;
    }

    // Opens a job's file: a new one as the walk would take it, with its metadata;
    // false when it is no regular file after all.
    bool open_job(ReadJob& job, UniqueFd& fd)
    {
        if (!job.walked_without_info) {
            constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
            fd = job.folder ? open_fd_at(job.folder->fd.get(), job.name, flags) : open_fd(job.path.data(), flags);
            if (fd)
                ++thread_read_stats().opens;
            return true;
        }
        auto log = job.folder ? open_walked_log(job.folder->fd.get(), job.name) : open_walked_log(fs::path(job.path));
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
        // The last job of a folder closes it here rather than on the scanning thread.
        job.folder.reset();
        if (!opened) {
            job.skipped = true;
            return;
        }
        worker.scratch.clear();
        if (job.rollout)
            read_into(job.rollout, job, worker, fd.get());
        else
            read_into(job.transcript, job, worker, fd.get());
    }

    // What a read put in the thread's batch, in the cache's names, as a run of the
    // pass's store; none when it is empty.
    Records take_run(const JobRead& read, PoolWorker& worker)
    {
        RecordBatch& scratch = worker.scratch;
        to_cache_names(scratch, read.fresh, worker);
        auto count = static_cast<uint32_t>(scratch.entries.size());
        if (count == 0)
            return {};
        return Records { m_store->batch(), m_store->add(scratch, count), count };
    }

    void read_into(Transcript* entry, const ReadJob& job, PoolWorker& worker, int fd)
    {
        JobRead read = read_transcript(job, worker, fd);
        entry->records = take_run(read, worker);
        if (!read.tail)
            entry->project.reset();
        if (!entry->project && entry->records.count > 0)
            entry->project = entry->records.store->entries[entry->records.begin].project;
        entry->size = job.size;
        entry->mtime = job.mtime;
        entry->offset = read.end.value_or(0);
    }

    void read_into(Rollout* entry, const ReadJob& job, PoolWorker& worker, int fd)
    {
        entry->size = job.size;
        entry->mtime = job.mtime;
        std::optional<RateLimitWindow> window;
        if (!job.want_records) {
            if (job.want_window)
                entry->window = worker.reader.read_codex_window(fd, job.size);
            return;
        }
        CodexState& state = worker.codex_state;
        JobRead read = read_rollout(job, worker, fd, state, job.want_window ? &window : nullptr);
        if (job.want_window)
            entry->window = window;
        entry->records = take_run(read, worker);
        entry->has_records = true;
        entry->offset = read.end.value_or(0);
        entry->state = CodexState { cache_id(worker, state.session), cache_id(worker, state.project),
            cache_id(worker, state.model), {}, {} };
        for (NameId tool : state.tools)
            entry->state.tools.push_back(cache_id(worker, tool));
        for (NameId command : state.shell_commands)
            entry->state.shell_commands.push_back(cache_id(worker, command));
    }

    NameId cache_id(PoolWorker& worker, NameId id)
    {
        if (worker.cache_ids.size() < worker.names.size())
            worker.cache_ids.resize(worker.names.size(), unknown_name);
        NameId& known = worker.cache_ids[id];
        if (known == unknown_name) {
            std::lock_guard lock(m_names_mutex);
            known = m_cache.m_names.intern(worker.names.text(id));
        }
        return known;
    }

    // Rewrites what a read appended from `from` on from the thread's name ids to the cache's.
    void to_cache_names(RecordBatch& store, const BatchMark& from, PoolWorker& worker)
    {
        for (std::size_t i = from.entries; i < store.entries.size(); ++i) {
            UsageEntry& entry = store.entries[i];
            entry.session = cache_id(worker, entry.session);
            entry.project = cache_id(worker, entry.project);
            entry.model = cache_id(worker, entry.model);
        }
        for (std::size_t i = from.tools; i < store.tools.size(); ++i)
            store.tools[i] = cache_id(worker, store.tools[i]);
        for (std::size_t i = from.shells; i < store.shell_commands.size(); ++i)
            store.shell_commands[i] = cache_id(worker, store.shell_commands[i]);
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
        }
    }

    template<typename Map> void evict(Map& entries)
    {
        if (entries.erase_if([&](const auto& item) { return item.entry.seen != m_pass; }) > 0)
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
        m_cache.m_transcripts.for_each([&](const auto& item) { count(item.entry.records); });
        m_cache.m_rollouts.for_each([&](const auto& item) { count(item.entry.records); });
        std::size_t held = 0;
        for (std::size_t i = 0; i < stores.size(); ++i)
            held += live[i] > 0 ? stores[i]->entries.size() : 0;
        if (held > 2 * in_use + store_slack) {
            auto joined = std::make_unique<RecordBatch>(RecordBatch::Layout::Runs);
            auto move = [&](Records& records) {
                if (records.count == 0)
                    return;
                records = Records { joined.get(), append_run(*joined, *records.store, records.begin, records.count),
                    records.count };
            };
            m_cache.m_transcripts.for_each([&](auto& item) { move(item.entry.records); });
            m_cache.m_rollouts.for_each([&](auto& item) { move(item.entry.records); });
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
    // next runs until a file changes. The lists take pages already touched (those
    // of the lists they replace, then those of the reading threads' buffers), and one
    // room serves in turn as the dedupe table, the sort's copy and the points.
    void prepare(bool claude)
    {
        Prepared& prepared = m_cache.m_prepared;
        for (PageArray<UsageRef>& run : prepared.input.runs)
            spare(std::move(run).pages());
        spare(std::move(prepared.points).pages());
        prepared = Prepared {};
        prepared.claude = claude;
        prepared.transcripts = m_transcripts;
        prepared.rollouts = m_rollouts;
        prepared.input.names = &m_cache.m_names;
        PageArray<UsageRef> scratch;
        auto& runs = prepared.input.runs;
        runs.push_back(deduplicated_claude_records(prepared.input.merges, scratch));
        runs.push_back(recent_codex_records(prepared.window));
        for (PageArray<UsageRef>& run : runs)
            sort_by_time(std::span(run.data(), run.size()), scratch);
        prepared.points = std::move(scratch).reuse<BlockPoint>();
        prepared.points.reserve(runs[0].size());
        for (const UsageRef& ref : runs[0])
            prepared.points.push_back(BlockPoint { ref.entry->time_ns, ref.entry->token_sum() });
        prepared.valid = true;
    }

    void spare(MappedBytes pages)
    {
        if (pages.data())
            m_spare.push_back(std::move(pages));
    }

    // Pages for a list of prepare's: the last ones spared, when any are left.
    MappedBytes room()
    {
        if (m_spare.empty())
            return {};
        MappedBytes pages = std::move(m_spare.back());
        m_spare.pop_back();
        return pages;
    }

    template<typename F> static void for_each_record(const Records& records, F&& f)
    {
        for (uint32_t i = records.begin; i < records.begin + records.count; ++i)
            f(UsageRef { &records.store->entries[i], records.store });
    }

    // The Claude records in walk and line order, each request once: a later record
    // with a key already seen only adds its tool calls to the first one's. The
    // table's pages are left in `left`.
    PageArray<UsageRef> deduplicated_claude_records(std::vector<UsageMerge>& merges, PageArray<UsageRef>& left)
    {
        std::size_t total = 0;
        for (const Transcript* entry : m_transcripts)
            total += entry->records.count;
        PageArray<UsageRef> records(room());
        records.reserve(total);
        KeyIndex kept(records, total, room());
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
        left = std::move(kept).room();
        return records;
    }

    // The newest rate-limit window over all logs is taken on the way.
    PageArray<UsageRef> recent_codex_records(std::optional<RateLimitWindow>& newest)
    {
        std::size_t total = 0;
        for (const Rollout* entry : m_rollouts)
            total += entry->has_records ? entry->records.count : 0;
        PageArray<UsageRef> records(room());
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
    std::optional<PassStore> m_store; // this pass's records
    std::vector<MappedBytes> m_spare; // the reading threads' buffers, once they are done, and lists' pages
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
    // Off the way to the snapshot: what the run's threads read with.
    state->cache.release_thread_room();
    // Kept alive until after the notice, so that a waiter sees a finished run.
    std::shared_ptr<UsageWorkerState> keep = std::move(state);
    keep->running = false;
    keep->running.notify_all();
}

} // namespace havrel
