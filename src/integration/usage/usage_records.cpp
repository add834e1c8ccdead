// Compact usage records: interned names, 64-bit dedupe keys, tool lists pooled per batch.
#include "integration/usage/usage_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>

#include <sys/mman.h>

namespace havrel {

namespace {

constexpr std::size_t page_size = 4096;
// Virtual room taken at first (growth remaps, so this only bounds the remaps).
constexpr std::size_t first_mapping = 256 * 1024;
constexpr std::size_t huge_page = 2 * 1024 * 1024;
constexpr std::size_t huge_room = 64 * 1024 * 1024;

template<typename N> N round_up(N bytes, std::size_t to)
{
    return (bytes + to - 1) / to * to;
}

// `size` bytes (a multiple of huge_page) aligned for huge pages, mapped with `prot`.
char* map_aligned(std::size_t size, int prot)
{
    void* mapping = ::mmap(nullptr, size + huge_page, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        throw std::bad_alloc();
    char* first = static_cast<char*>(mapping);
    char* start = reinterpret_cast<char*>(round_up(reinterpret_cast<uintptr_t>(first), huge_page));
    if (start > first)
        ::munmap(first, static_cast<std::size_t>(start - first));
    if (std::size_t after = static_cast<std::size_t>(first + size + huge_page - (start + size)); after > 0)
        ::munmap(start + size, after);
    return start;
}

// Moves `size` mapped bytes at `from` to `to`, where `grown` bytes are mapped then.
bool move_mapping(char* from, std::size_t size, char* to, std::size_t grown)
{
    return ::mremap(from, size, grown, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
}

} // namespace

MappedBytes::~MappedBytes()
{
    release();
}

void MappedBytes::release()
{
    if (m_data)
        ::munmap(m_data, m_mapped);
    m_data = nullptr;
    m_mapped = 0;
}

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_mapped(std::exchange(other.m_mapped, 0))
    , m_pages(other.m_pages)
{
}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept
{
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_mapped = std::exchange(other.m_mapped, 0);
        m_pages = other.m_pages;
    }
    return *this;
}

bool MappedBytes::populate(std::size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    bytes = std::min(round_up(bytes, page_size), m_mapped);
    return bytes == 0 || ::madvise(m_data, bytes, MADV_POPULATE_WRITE) == 0;
#else
    (void)bytes;
    return false;
#endif
}

std::vector<MappedBytes> MappedBytes::adjacent(std::size_t count, std::size_t bytes)
{
    std::vector<MappedBytes> rooms;
    if (count == 0)
        return rooms;
    rooms.reserve(count);
    std::size_t size = count * bytes;
    char* data = nullptr;
    if (size >= huge_page) {
        // On huge pages where the kernel gives them: the rooms are all touched, and
        // the first touch of a huge page costs far less than that of its small pages
        // one by one (each of which costs some microseconds on some virtual machines).
        // The last room takes the rest of the last huge page.
        size = round_up(size, huge_page);
        data = map_aligned(size, PROT_READ | PROT_WRITE);
        ::madvise(data, size, MADV_HUGEPAGE);
    } else {
        void* mapping
            = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping == MAP_FAILED)
            throw std::bad_alloc();
        data = static_cast<char*>(mapping);
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        rooms.push_back(MappedBytes(data + i * bytes, bytes));
    rooms.push_back(MappedBytes(data + (count - 1) * bytes, size - (count - 1) * bytes));
    return rooms;
}

void MappedBytes::release_all(std::vector<MappedBytes>& list)
{
    std::sort(list.begin(), list.end(),
        [](const MappedBytes& a, const MappedBytes& b) { return std::less<void*>()(a.m_data, b.m_data); });
    // In address order, each run of rooms that follow one another is one range.
    for (std::size_t i = 0; i < list.size();) {
        char* start = static_cast<char*>(list[i].m_data);
        std::size_t size = 0;
        for (; i < list.size() && list[i].m_data == start + size; ++i) {
            size += list[i].m_mapped;
            list[i].m_data = nullptr;
            list[i].m_mapped = 0;
        }
        if (start)
            ::munmap(start, size);
    }
    list.clear();
}

void MappedBytes::map(std::size_t bytes)
{
    constexpr int prot = PROT_READ | PROT_WRITE;
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (!m_data && m_pages == Pages::Huge) {
        std::size_t size = std::max(huge_room, round_up(bytes, huge_page));
        char* start = map_aligned(size, prot);
        ::madvise(start, huge_page, MADV_HUGEPAGE);
        m_data = start;
        m_mapped = size;
        return;
    }
    if (m_pages == Pages::Huge) {
        // The first huge page and the rest are two mappings (their advice differs),
        // which one remap cannot take together: each is moved into an aligned range
        // held for them, the rest first, and moved back should the first fail.
        std::size_t size = std::max(m_mapped * 2, round_up(bytes, huge_page));
        char* to = map_aligned(size, PROT_NONE);
        char* from = static_cast<char*>(m_data);
        std::size_t rest = m_mapped - huge_page;
        if (!move_mapping(from + huge_page, rest, to + huge_page, size - huge_page)) {
            ::munmap(to, size);
            throw std::bad_alloc();
        }
        if (!move_mapping(from, huge_page, to, huge_page)) {
            move_mapping(to + huge_page, size - huge_page, from + huge_page, rest);
            ::munmap(to, size);
            throw std::bad_alloc();
        }
        m_data = to;
        m_mapped = size;
        return;
    }
    std::size_t mapped = std::max({ first_mapping, m_mapped * 2, round_up(bytes, page_size) });
    void* data
        = m_data ? ::mremap(m_data, m_mapped, mapped, MREMAP_MAYMOVE) : ::mmap(nullptr, mapped, prot, flags, -1, 0);
    if (data == MAP_FAILED)
        throw std::bad_alloc();
    m_data = data;
    m_mapped = mapped;
}

namespace {

constexpr std::size_t name_block = 16 * 1024;

std::size_t slots_for(std::size_t names)
{
    std::size_t slots = 64;
    while (slots * 3 < names * 4)
        slots *= 2;
    return slots;
}

} // namespace

void NameTable::reserve(std::size_t names, std::size_t bytes)
{
    m_texts.reserve(names);
    if (slots_for(names) > m_slots.size())
        rehash(slots_for(names));
    if (bytes > m_left) {
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(bytes));
        m_free = m_blocks.back().get();
        m_left = bytes;
    }
}

std::string_view NameTable::store(std::string_view text)
{
    if (text.empty())
        return {};
    if (text.size() > m_left) {
        if (text.size() > name_block / 4) {
            // A long text has a block of its own; the current block stays in use.
            m_blocks.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
            std::memcpy(m_blocks.back().get(), text.data(), text.size());
            return { m_blocks.back().get(), text.size() };
        }
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(name_block));
        m_free = m_blocks.back().get();
        m_left = name_block;
    }
    std::memcpy(m_free, text.data(), text.size());
    std::string_view stored(m_free, text.size());
    m_free += text.size();
    m_left -= text.size();
    return stored;
}

void NameTable::rehash(std::size_t slots)
{
    m_slots.assign(slots, 0);
    std::size_t mask = slots - 1;
    for (NameId id = 0; id < m_texts.size(); ++id) {
        std::size_t i = std::hash<std::string_view> {}(m_texts[id]) & mask;
        while (m_slots[i] != 0)
            i = (i + 1) & mask;
        m_slots[i] = id + 1;
    }
}

NameId NameTable::intern(std::string_view text)
{
    if ((m_texts.size() + 1) * 4 > m_slots.size() * 3)
        rehash(slots_for(m_texts.size() + 1) * 2);
    std::size_t hash = std::hash<std::string_view> {}(text);
    std::size_t mask = m_slots.size() - 1;
    std::size_t i = hash & mask;
    for (; m_slots[i] != 0; i = (i + 1) & mask) {
        NameId id = m_slots[i] - 1;
        if (m_texts[id] == text)
            return id;
    }
    auto id = static_cast<NameId>(m_texts.size());
    m_texts.push_back(store(text));
    m_slots[i] = id + 1;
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
        batch.tools.append(tools);
        batch.shell_commands.append(shells);
        last.tool_count += static_cast<uint32_t>(tools.size());
        last.shell_count += static_cast<uint32_t>(shells.size());
        return;
    }
    entry.tools_begin = static_cast<uint32_t>(batch.tools.size());
    entry.tool_count = static_cast<uint32_t>(tools.size());
    batch.tools.append(tools);
    entry.shells_begin = static_cast<uint32_t>(batch.shell_commands.size());
    entry.shell_count = static_cast<uint32_t>(shells.size());
    batch.shell_commands.append(shells);
    batch.entries.push_back(entry);
}

void append_entries(RecordBatch& to, const RecordBatch& from, std::size_t first, std::size_t count)
{
    for (std::size_t i = first; i < first + count; ++i) {
        const UsageEntry& entry = from.entries[i];
        append_entry(to, entry, from.tools_of(entry), from.shells_of(entry), AdjacentRepeat::Keep);
    }
}

namespace {

// The names of an entry of a batch of Runs are at tools_begin / shells_begin counted
// in names from the start of the entries' room: after its run, in whole entries' room.
constexpr std::size_t names_per_entry = sizeof(UsageEntry) / sizeof(NameId);
static_assert(sizeof(UsageEntry) % sizeof(NameId) == 0);

std::pair<std::size_t, std::size_t> name_counts(const RecordBatch& from, std::size_t first, std::size_t count)
{
    std::size_t tools = 0;
    std::size_t shells = 0;
    for (std::size_t i = first; i < first + count; ++i) {
        tools += from.entries[i].tool_count;
        shells += from.entries[i].shell_count;
    }
    return { tools, shells };
}

} // namespace

std::size_t run_room(const RecordBatch& from, std::size_t first, std::size_t count)
{
    auto [tools, shells] = name_counts(from, first, count);
    return count + (tools + shells + names_per_entry - 1) / names_per_entry;
}

void write_run(UsageEntry* base, std::size_t at, const RecordBatch& from, std::size_t first, std::size_t count)
{
    auto [tools, shells] = name_counts(from, first, count);
    auto* raw = reinterpret_cast<std::byte*>(base + at);
    auto* names = reinterpret_cast<NameId*>(raw + count * sizeof(UsageEntry));
    auto names_at = static_cast<uint32_t>((at + count) * names_per_entry);
    uint32_t tool_at = names_at;
    auto shell_at = static_cast<uint32_t>(names_at + tools);
    for (std::size_t i = first; i < first + count; ++i) {
        UsageEntry entry = from.entries[i];
        auto entry_tools = from.tools_of(entry);
        auto entry_shells = from.shells_of(entry);
        std::copy(entry_tools.begin(), entry_tools.end(), names + (tool_at - names_at));
        std::copy(entry_shells.begin(), entry_shells.end(), names + (shell_at - names_at));
        entry.tools_begin = tool_at;
        entry.shells_begin = shell_at;
        tool_at += entry.tool_count;
        shell_at += entry.shell_count;
        std::memcpy(raw + (i - first) * sizeof(UsageEntry), &entry, sizeof entry);
    }
}

uint32_t append_run(RecordBatch& to, const RecordBatch& from, std::size_t first, std::size_t count)
{
    auto begin = static_cast<uint32_t>(to.entries.size());
    to.entries.append_raw(run_room(from, first, count));
    write_run(to.entries.data(), begin, from, first, count);
    return begin;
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
