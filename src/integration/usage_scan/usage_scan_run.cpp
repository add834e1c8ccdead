// One run of the usage scan over the file cache, and the cache's own accessors.
#include "integration/usage_scan/usage_scan_run.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace havrel {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

namespace {

// The stores are copied into one when they hold more than twice the records in use
// and this many more.
constexpr std::size_t store_slack = 4096;

// Returns now minus the Codex age limit, or the epoch when now lies so close to the lowest count
// the clock can hold that subtracting the limit would overflow.
UtcTime codex_record_cutoff(UtcTime now)
{
    constexpr nanoseconds limit = codex_record_age_limit;
    if (now.time_since_epoch().count() < std::numeric_limits<int64_t>::min() + limit.count())
        return unix_epoch();
    return now - limit;
}

} // namespace

UsageFileCache::UsageFileCache() = default;
UsageFileCache::~UsageFileCache() = default;

// Takes the rooms and read pages out under the lock, then unmaps the pages and, when `rooms` goes
// out of scope, destroys the rooms, both with the mutex already released.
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

// Slots can be null: the room vector is sized to the worker count, and a room whose allocation
// failed stays empty.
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

// Keyed by the path's native string; a path the cache has never walked gives nullopt.
std::optional<UsageFileCache::TranscriptState> UsageFileCache::transcript_state(const fs::path& path) const
{
    std::lock_guard lock(m_mutex);
    const auto* found = m_transcripts.find(path.native());
    if (!found)
        return std::nullopt;
    const Transcript& entry = found->entry;
    return TranscriptState { entry.size, entry.mtime, entry.offset, entry.records.count };
}

// Counts only records that cached entries still refer to; stored_record_count below also counts
// store entries no log uses any more.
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

// Holds the cache mutex for the whole run, so every accessor above waits until the run ends.
std::optional<UsageSnapshot> UsageScan::run_locked(
    UsageFileCache& cache, const TranscriptRoots& roots, UtcTime now, UsageScanOptions options)
{
    std::lock_guard lock(cache.m_mutex);
    UsageScan scan(cache, now, options);
    return scan.run(roots);
}

// Each run takes the next pass number; entries whose `seen` is not stamped with it by the end of
// the run are evicted.
UsageScan::UsageScan(UsageFileCache& cache, UtcTime now, UsageScanOptions options)
    : m_cache(cache)
    , m_now(now)
    , m_cutoff(codex_record_cutoff(now))
    , m_options(options)
    , m_pass(++cache.m_pass)
{
}

std::optional<UsageSnapshot> UsageScan::run(const TranscriptRoots& roots)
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
    // A skipped job zeroed its entry's `seen`, so this removes it from the walk-order lists before
    // eviction drops it from the cache.
    if (m_skipped) {
        std::erase_if(m_transcripts, [&](const Transcript* entry) { return entry->seen != m_pass; });
        std::erase_if(m_rollouts, [&](const Rollout* entry) { return entry->seen != m_pass; });
    }
    // Without Claude roots no transcript is stamped this pass, so evicting then would drop every
    // cached transcript.
    if (claude)
        evict(m_cache.m_transcripts);
    evict(m_cache.m_rollouts);
    if (m_changed)
        keep_stores();

    Prepared& prepared = m_cache.m_prepared;
    // Comparing the walk-order lists catches files that moved between roots or vanished without
    // any read, which leave `m_changed` false.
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
    // prepare resets `summary_window`, so the summary is rebuilt after a prepare and otherwise
    // only when the window start moves.
    if (!prepared.summary_window || *prepared.summary_window != window_start) {
        prepared.summary = aggregate_usage(prepared.input, m_now);
        prepared.summary_window = window_start;
    }
    snapshot.summary = prepared.summary;
    // Nullopt when neither meter nor the summary has anything to show.
    if (!snapshot.claude_block && !snapshot.codex_limit && !snapshot.summary)
        return std::nullopt;
    return snapshot;
}

void UsageScan::take_result(ReadJob& job)
{
    if (job.skipped) {
        (job.rollout ? job.rollout->seen : job.transcript->seen) = 0; // evicted with the vanished
        m_skipped = true;
    }
}

template<typename Map> void UsageScan::evict(Map& entries)
{
    // erase_if returns how many entries it dropped; any drop marks the run as changed.
    if (entries.erase_if([&](const auto& item) { return item.entry.seen != m_pass; }) > 0)
        m_changed = true;
}

void UsageScan::keep_stores()
{
    auto& stores = m_cache.m_stores;
    // `live[i]` counts the records in use in store i; `in_use` counts them over all stores.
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
    // Example: stores in use holding 20000 entries, of which 5000 are in use, exceed 2 × 5000 +
    // 4096 = 14096, so the 5000 are copied into one store.
    if (held > 2 * in_use + store_slack) {
        auto joined = std::make_unique<RecordBatch>(RecordBatch::Layout::Runs);
        auto move = [&](Records& records) {
            if (records.count == 0)
                return;
            // Each entry's records become one run in the joined store, read from the old store
            // before the old stores are cleared below.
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
    // Stores still in use keep their order; those with no live record are destroyed by the resize.
    for (std::size_t i = 0; i < stores.size(); ++i) {
        if (live[i] > 0)
            stores[kept++] = std::move(stores[i]);
    }
    stores.resize(kept);
}

std::optional<UsageSnapshot> compute_usage_snapshot(
    UsageFileCache& cache, const TranscriptRoots& roots, UtcTime now, UsageScanOptions options)
{
    return UsageScan::run_locked(cache, roots, now, options);
}

} // namespace havrel
