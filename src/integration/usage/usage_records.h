// Compact usage records: interned names, 64-bit dedupe keys, tool lists pooled per batch.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "integration/logs/transcripts.h"

namespace havrel {

using NameId = uint32_t;

// Append-only table of texts; an id stays valid, and its text in place, for the
// table's life. Not synchronised.
class NameTable {
public:
    NameId intern(std::string_view text);
    std::string_view text(NameId id) const { return m_texts[id]; }
    std::size_t size() const { return m_texts.size(); }

private:
    std::deque<std::string> m_texts; // never moves its elements, so the map's views stay valid
    std::unordered_map<std::string_view, NameId> m_ids;
};

// One UsageRecord in 88 bytes. Texts are ids of the NameTable the batch was built
// with; the dedupe key is a 64-bit hash of the "<message id>:<requestId>" text.
struct UsageEntry {
    int64_t time_ns = 0; // since the Unix epoch, UTC
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_creation_tokens = 0;
    int64_t cache_read_tokens = 0;
    double cost_usd = 0; // meaningful when has_cost
    uint64_t dedupe_key = 0; // meaningful when has_key
    NameId session = 0;
    NameId project = 0;
    NameId model = 0;
    uint32_t tools_begin = 0; // into RecordBatch::tools
    uint32_t tool_count = 0;
    uint32_t shells_begin = 0; // into RecordBatch::shell_commands
    uint32_t shell_count = 0;
    UsageProvider provider = UsageProvider::Claude;
    bool has_cost = false;
    bool has_key = false;

    int64_t token_sum() const;
};
static_assert(sizeof(UsageEntry) == 88);

uint64_t dedupe_key_hash(std::string_view key);

// The records of one log (or of one part of it) with their tool and command names.
struct RecordBatch {
    std::vector<UsageEntry> entries;
    std::vector<NameId> tools;
    std::vector<NameId> shell_commands;

    std::span<const NameId> tools_of(const UsageEntry& entry) const
    {
        return { tools.data() + entry.tools_begin, entry.tool_count };
    }
    std::span<const NameId> shells_of(const UsageEntry& entry) const
    {
        return { shell_commands.data() + entry.shells_begin, entry.shell_count };
    }
};

enum class AdjacentRepeat : uint8_t {
    // A Claude line whose dedupe key equals that of the batch's last entry adds its
    // tools and commands to that entry instead of a new one. Claude Code writes one
    // line per content block, each with the request's full usage: the first line's
    // usage counts, the tool calls of all of them count.
    Merge,
    Keep, // every record becomes an entry
};

// Makes the pages wholly inside [data, data + bytes) present at once: memory that
// will be written anyway costs far less that way than page by page on first touch
// (some ten times less on virtual machines). Does nothing where the kernel cannot.
void populate_pages(void* data, std::size_t bytes);

// Room for n elements in v, in memory made present at once.
template<typename T> void reserve_populated(std::vector<T>& v, std::size_t n)
{
    v.reserve(n);
    populate_pages(v.data(), n * sizeof(T));
}

// A copy of batch whose lists hold exactly their elements, in memory made present at once.
RecordBatch compact_copy(const RecordBatch& batch);

// Appends one record, interning its texts into names.
void append_usage_record(
    RecordBatch& batch, const UsageRecord& record, NameTable& names, AdjacentRepeat repeat = AdjacentRepeat::Merge);

// Appends an entry (its tool and command ranges are set here) with the names of its
// tools and commands, or adds these to the last entry when the entry repeats its
// request and repeat is Merge.
void append_entry(RecordBatch& batch, UsageEntry entry, std::span<const NameId> tools, std::span<const NameId> shells,
    AdjacentRepeat repeat);

// An open-addressing map from 64-bit keys to small values, for the per-run tables
// of dedupe keys and pair counts. Not synchronised.
template<typename V> class FlatU64Map {
public:
    explicit FlatU64Map(std::size_t expected = 0) { rehash(capacity_for(expected)); }

    // The value of key, inserted as V{} first when absent; `inserted` tells which.
    V& find_or_insert(uint64_t key, bool& inserted)
    {
        if ((m_size + 1) * 4 > m_slots.size() * 3)
            rehash(m_slots.size() * 2);
        std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (!slot.used) {
                slot = Slot { key, V {}, true };
                ++m_size;
                inserted = true;
                return slot.value;
            }
            if (slot.key == key) {
                inserted = false;
                return slot.value;
            }
        }
    }
    V& operator[](uint64_t key)
    {
        bool inserted;
        return find_or_insert(key, inserted);
    }
    std::size_t size() const { return m_size; }
    template<typename F> void for_each(F&& f) const
    {
        for (const Slot& slot : m_slots) {
            if (slot.used)
                f(slot.key, slot.value);
        }
    }

private:
    struct Slot {
        uint64_t key = 0;
        V value {};
        bool used = false;
    };
    static std::size_t capacity_for(std::size_t expected)
    {
        std::size_t capacity = 16;
        while (capacity * 3 < expected * 4)
            capacity *= 2;
        return capacity;
    }
    static std::size_t mix(uint64_t key)
    {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }
    void rehash(std::size_t capacity)
    {
        std::vector<Slot> old = std::move(m_slots);
        m_slots.assign(capacity, Slot {});
        m_size = 0;
        for (const Slot& slot : old) {
            if (slot.used)
                (*this)[slot.key] = slot.value;
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_size = 0;
};

// The UTC instant of an entry.
inline UtcTime entry_time(const UsageEntry& entry)
{
    return UtcTime { std::chrono::nanoseconds(entry.time_ns) };
}

// Two's-complement sums: counts that overflow wrap instead of being undefined.
inline int64_t wrapping_add(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

} // namespace havrel
