// What a run of the usage scan derives from the cached records: the deduplicated records in time
// order, the block points and the newest rate-limit window.
#include <span>
#include <utility>

#include "integration/usage_scan/usage_scan_run.h"

namespace havrel {

namespace {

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

} // namespace

void UsageScan::prepare(bool claude)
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

void UsageScan::spare(MappedBytes pages)
{
    if (pages.data())
        m_spare.push_back(std::move(pages));
}

MappedBytes UsageScan::room()
{
    if (m_spare.empty())
        return {};
    MappedBytes pages = std::move(m_spare.back());
    m_spare.pop_back();
    return pages;
}

template<typename F> void UsageScan::for_each_record(const Records& records, F&& f)
{
    for (uint32_t i = records.begin; i < records.begin + records.count; ++i)
        f(UsageRef { &records.store->entries[i], records.store });
}

PageArray<UsageRef> UsageScan::deduplicated_claude_records(std::vector<UsageMerge>& merges, PageArray<UsageRef>& left)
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

PageArray<UsageRef> UsageScan::recent_codex_records(std::optional<RateLimitWindow>& newest)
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

} // namespace havrel
