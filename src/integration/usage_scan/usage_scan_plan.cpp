// The usage scan's walk: the files that changed since the last run, and the jobs that read them, on
// the calling thread or on a pool of threads started once there is much to read.
#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <utility>

#include "integration/usage_scan/usage_scan_run.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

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

} // namespace

void UsageScan::read_changed_files(const TranscriptRoots& roots)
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

void UsageScan::locate(ReadJob& job, const JsonlWalk& walk)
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

template<typename Entry>
UsageScan::ReadJob& UsageScan::new_file_job(
    PathTable<Entry>& entries, std::vector<Entry*>& order, std::string_view path, JobKind kind, const JsonlWalk& walk)
{
    auto [item, inserted] = entries.try_emplace(path);
    Entry& entry = item->entry;
    order.push_back(&entry);
    entry.seen = m_pass;
    ReadJob& job = add_job(kind, item->path, 0, UtcTime {}, walk);
    job.walked_without_info = true;
    return job;
}

UsageScan::ReadJob* UsageScan::plan_transcript(JsonlWalk& walk, std::string_view path)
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

UsageScan::ReadJob* UsageScan::plan_rollout(JsonlWalk& walk, std::string_view path)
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

UsageScan::ReadJob& UsageScan::add_job(
    JobKind kind, std::string_view path, uint64_t size, UtcTime mtime, const JsonlWalk& walk)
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

uint64_t UsageScan::remaining_bytes(const ReadJob& job)
{
    if (job.walked_without_info)
        return unknown_log_bytes;
    return job.kind == JobKind::TranscriptTail && job.size > job.offset ? job.size - job.offset : job.size;
}

} // namespace havrel
