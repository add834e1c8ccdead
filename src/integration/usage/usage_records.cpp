// Compact usage records: interned names, 64-bit dedupe keys, tool lists pooled per batch.
#include "integration/usage/usage_records.h"

#include <cstdint>
#include <functional>

#include <sys/mman.h>

namespace havrel {

NameId NameTable::intern(std::string_view text)
{
    auto found = m_ids.find(text);
    if (found != m_ids.end())
        return found->second;
    auto id = static_cast<NameId>(m_texts.size());
    const std::string& stored = m_texts.emplace_back(text);
    m_ids.emplace(std::string_view(stored), id);
    return id;
}

int64_t UsageEntry::token_sum() const
{
    return wrapping_add(
        wrapping_add(input_tokens, output_tokens), wrapping_add(cache_read_tokens, cache_creation_tokens));
}

uint64_t dedupe_key_hash(std::string_view key)
{
    return std::hash<std::string_view> {}(key);
}

void populate_pages(void* data, std::size_t bytes)
{
    constexpr uintptr_t page = 4096;
    auto start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

namespace {

template<typename T> void copy_populated(std::vector<T>& to, const std::vector<T>& from)
{
    reserve_populated(to, from.size());
    to.assign(from.begin(), from.end());
}

} // namespace

RecordBatch compact_copy(const RecordBatch& batch)
{
    RecordBatch copy;
    copy_populated(copy.entries, batch.entries);
    copy_populated(copy.tools, batch.tools);
    copy_populated(copy.shell_commands, batch.shell_commands);
    return copy;
}

namespace {

// Whether the new record repeats the request of the batch's last entry, whose
// tool and command names are the last ones of the pools (so they can grow in place).
bool repeats_last(const RecordBatch& batch, const UsageEntry& entry)
{
    if (!entry.has_key || batch.entries.empty())
        return false;
    const UsageEntry& last = batch.entries.back();
    return last.has_key && last.dedupe_key == entry.dedupe_key && last.provider == entry.provider
        && last.tools_begin + last.tool_count == batch.tools.size()
        && last.shells_begin + last.shell_count == batch.shell_commands.size();
}

} // namespace

void append_entry(RecordBatch& batch, UsageEntry entry, std::span<const NameId> tools, std::span<const NameId> shells,
    AdjacentRepeat repeat)
{
    if (repeat == AdjacentRepeat::Merge && repeats_last(batch, entry)) {
        UsageEntry& last = batch.entries.back();
        batch.tools.insert(batch.tools.end(), tools.begin(), tools.end());
        batch.shell_commands.insert(batch.shell_commands.end(), shells.begin(), shells.end());
        last.tool_count += static_cast<uint32_t>(tools.size());
        last.shell_count += static_cast<uint32_t>(shells.size());
        return;
    }
    entry.tools_begin = static_cast<uint32_t>(batch.tools.size());
    entry.tool_count = static_cast<uint32_t>(tools.size());
    batch.tools.insert(batch.tools.end(), tools.begin(), tools.end());
    entry.shells_begin = static_cast<uint32_t>(batch.shell_commands.size());
    entry.shell_count = static_cast<uint32_t>(shells.size());
    batch.shell_commands.insert(batch.shell_commands.end(), shells.begin(), shells.end());
    batch.entries.push_back(entry);
}

void append_usage_record(RecordBatch& batch, const UsageRecord& record, NameTable& names, AdjacentRepeat repeat)
{
    UsageEntry entry;
    entry.has_key = record.dedupe_key.has_value();
    if (entry.has_key)
        entry.dedupe_key = dedupe_key_hash(*record.dedupe_key);
    entry.time_ns = record.timestamp.time_since_epoch().count();
    entry.input_tokens = record.input_tokens;
    entry.output_tokens = record.output_tokens;
    entry.cache_creation_tokens = record.cache_creation_tokens;
    entry.cache_read_tokens = record.cache_read_tokens;
    entry.has_cost = record.cost_usd.has_value();
    entry.cost_usd = record.cost_usd.value_or(0.0);
    entry.session = names.intern(record.session_id);
    entry.project = names.intern(record.project);
    entry.model = names.intern(record.model);
    entry.provider = record.provider;
    // The ids go through lists kept by the thread, which keep their room from record to record.
    thread_local std::vector<NameId> tools;
    thread_local std::vector<NameId> shells;
    tools.clear();
    shells.clear();
    for (const auto& tool : record.tools)
        tools.push_back(names.intern(tool));
    for (const auto& command : record.shell_commands)
        shells.push_back(names.intern(command));
    append_entry(batch, entry, tools, shells, repeat);
}

} // namespace havrel
