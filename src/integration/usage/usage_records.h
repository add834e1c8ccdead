// Compact usage records: interned names, 64-bit dedupe keys, tool lists pooled per batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "integration/logs/transcripts.h"

namespace havrel {

using NameId = uint32_t;

// Pages mapped for one growable array, released with it: they grow by remapping
// (mremap), which copies no byte, and a page costs something only once it is
// touched, so only pages in use do and each is taken once. (Making pages present in
// advance saves nothing on virtual machines that fill their shadow page tables on
// first access anyway.) Throws std::bad_alloc when the system gives no room.
class MappedBytes {
public:
    enum class Pages : uint8_t {
        Small,
        // For an array expected to reach a large part of 2 MiB or more at once: room
        // for 64 MiB is taken at first, aligned for transparent huge pages. A huge
        // page is asked for the first 2 MiB only (one page fault for them where the
        // kernel gives it); the rest takes small pages, so that an array a little
        // past 2 MiB does not hold a second huge page it hardly uses.
        Huge,
    };

    MappedBytes() = default;
    explicit MappedBytes(Pages pages)
        : m_pages(pages)
    {
    }
    ~MappedBytes();
    MappedBytes(MappedBytes&& other) noexcept;
    MappedBytes& operator=(MappedBytes&& other) noexcept;
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;

    void* data() const { return m_data; }
    std::size_t size() const { return m_mapped; }
    // Room for at least `bytes`; the content is kept (it may move).
    void ensure(std::size_t bytes)
    {
        if (bytes > m_mapped)
            map(bytes);
    }
    // Makes the pages of the first `bytes` (at most the room) present at once, for
    // room that is written whole soon (a read buffer): one call instead of a page
    // fault per page, each of which costs tens of microseconds on some virtual
    // machines. False where the kernel cannot: the pages then come with their first
    // touch as before.
    bool populate(std::size_t bytes);

    // `count` rooms of `bytes` each (a multiple of the page size), side by side in
    // one range, so that release_all frees them, once they are done, with one call.
    // Rooms of 2 MiB or more in all lie on huge pages where the kernel gives them,
    // the last room taking the rest of the last one.
    static std::vector<MappedBytes> adjacent(std::size_t count, std::size_t bytes);
    // Frees every room of the list, those side by side in one call each (each call
    // that unmaps touched pages costs tens of microseconds or more here), and empties it.
    static void release_all(std::vector<MappedBytes>& list);

private:
    MappedBytes(void* data, std::size_t mapped)
        : m_data(data)
        , m_mapped(mapped)
    {
    }
    void map(std::size_t bytes);
    void release();

    void* m_data = nullptr;
    std::size_t m_mapped = 0;
    Pages m_pages = Pages::Small;
};

// A list of trivially copyable elements in MappedBytes: what std::vector offers the
// readers, without copying on growth and without the allocator. Pointers to elements
// stay valid until the list grows.
template<typename T> class PageArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PageArray() = default;
    explicit PageArray(MappedBytes::Pages pages)
        : m_bytes(pages)
    {
    }
    // An empty list in pages taken before: those already touched cost nothing again.
    explicit PageArray(MappedBytes&& pages)
        : m_bytes(std::move(pages))
    {
    }
    PageArray(PageArray&& other) noexcept
        : m_bytes(std::move(other.m_bytes))
        , m_size(std::exchange(other.m_size, 0))
    {
    }
    PageArray& operator=(PageArray&& other) noexcept
    {
        m_bytes = std::move(other.m_bytes);
        m_size = std::exchange(other.m_size, 0);
        return *this;
    }

    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_bytes.size() / sizeof(T); }
    bool empty() const { return m_size == 0; }
    T* data() { return static_cast<T*>(m_bytes.data()); }
    const T* data() const { return static_cast<const T*>(m_bytes.data()); }
    T* begin() { return data(); }
    T* end() { return data() + m_size; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + m_size; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[m_size - 1]; }
    const T& back() const { return data()[m_size - 1]; }

    void reserve(std::size_t n) { m_bytes.ensure(n * sizeof(T)); }
    void push_back(const T& value)
    {
        m_bytes.ensure((m_size + 1) * sizeof(T));
        new (data() + m_size) T(value);
        ++m_size;
    }
    void append(std::span<const T> values)
    {
        if (values.empty())
            return;
        m_bytes.ensure((m_size + values.size()) * sizeof(T));
        for (const T& value : values)
            new (data() + m_size++) T(value);
    }
    // Shrinks, or grows with value-initialised elements.
    void resize(std::size_t n)
    {
        if (n > m_size) {
            m_bytes.ensure(n * sizeof(T));
            for (std::size_t i = m_size; i < n; ++i)
                new (data() + i) T {};
        }
        m_size = n;
    }
    void clear() { m_size = 0; }
    // Room for n more elements, counted in the size; their bytes are the caller's to write.
    std::byte* append_raw(std::size_t n)
    {
        m_bytes.ensure((m_size + n) * sizeof(T));
        auto* raw = reinterpret_cast<std::byte*>(data() + m_size);
        m_size += n;
        return raw;
    }
    // The pages, for another list.
    MappedBytes pages() &&
    {
        m_size = 0;
        return std::move(m_bytes);
    }

    // The pages, emptied, as a list of another type: memory used for one step of a
    // computation serves the next without new pages.
    template<typename U> PageArray<U> reuse() &&
    {
        PageArray<U> other;
        other.m_bytes = std::move(m_bytes);
        m_size = 0;
        return other;
    }

private:
    template<typename U> friend class PageArray;

    MappedBytes m_bytes;
    std::size_t m_size = 0;
};

// Append-only table of texts; an id stays valid, and its text in place, for the
// table's life. The texts lie in blocks that never move, the ids in one open
// addressing index: a new name costs no allocation of its own. Not synchronised.
class NameTable {
public:
    NameTable() = default;
    NameTable(NameTable&&) noexcept = default;
    NameTable& operator=(NameTable&&) noexcept = default;

    NameId intern(std::string_view text);
    std::string_view text(NameId id) const { return m_texts[id]; }
    std::size_t size() const { return m_texts.size(); }
    // Room for `names` names of `bytes` bytes in all, taken now.
    void reserve(std::size_t names, std::size_t bytes);

private:
    std::string_view store(std::string_view text);
    void rehash(std::size_t slots);

    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_free = nullptr; // the rest of the last block
    std::size_t m_left = 0;
    std::vector<std::string_view> m_texts;
    std::vector<NameId> m_slots; // id + 1; 0 for an empty slot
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

// Records with their tool and command names: those of one log, or of every log a
// pass read (each log's a run of entries).
struct RecordBatch {
    enum class Layout : uint8_t {
        Lists, // the names in the two lists of their own
        // Each run of entries followed by its runs' names, in the entries' own pages
        // (append_run): one list, much of which can lie in one huge page.
        Runs,
    };

    RecordBatch() = default;
    explicit RecordBatch(Layout layout, MappedBytes::Pages pages = MappedBytes::Pages::Small)
        : entries(pages)
        , layout(layout)
    {
    }

    PageArray<UsageEntry> entries;
    PageArray<NameId> tools; // Lists only
    PageArray<NameId> shell_commands; // Lists only
    Layout layout = Layout::Lists;

    void clear()
    {
        entries.clear();
        tools.clear();
        shell_commands.clear();
    }
    std::span<const NameId> tools_of(const UsageEntry& entry) const
    {
        return { tool_names() + entry.tools_begin, entry.tool_count };
    }
    std::span<const NameId> shells_of(const UsageEntry& entry) const
    {
        return { shell_names() + entry.shells_begin, entry.shell_count };
    }

private:
    const NameId* tool_names() const
    {
        return layout == Layout::Runs ? reinterpret_cast<const NameId*>(entries.data()) : tools.data();
    }
    const NameId* shell_names() const
    {
        return layout == Layout::Runs ? reinterpret_cast<const NameId*>(entries.data()) : shell_commands.data();
    }
};

// Where a batch's lists end: what a read appended starts there, and a read that
// fails goes back there.
struct BatchMark {
    explicit BatchMark(const RecordBatch& batch)
        : entries(batch.entries.size())
        , tools(batch.tools.size())
        , shells(batch.shell_commands.size())
    {
    }
    void restore(RecordBatch& batch) const
    {
        batch.entries.resize(entries);
        batch.tools.resize(tools);
        batch.shell_commands.resize(shells);
    }

    std::size_t entries, tools, shells;
};

enum class AdjacentRepeat : uint8_t {
    // A Claude line whose dedupe key equals that of the batch's last entry adds its
    // tools and commands to that entry instead of a new one. Claude Code writes one
    // line per content block, each with the request's full usage: the first line's
    // usage counts, the tool calls of all of them count.
    Merge,
    Keep, // every record becomes an entry
};

// Appends one record, interning its texts into names.
void append_usage_record(
    RecordBatch& batch, const UsageRecord& record, NameTable& names, AdjacentRepeat repeat = AdjacentRepeat::Merge);

// Appends an entry (its tool and command ranges are set here) with the names of its
// tools and commands, or adds these to the last entry when the entry repeats its
// request and repeat is Merge.
void append_entry(RecordBatch& batch, UsageEntry entry, std::span<const NameId> tools, std::span<const NameId> shells,
    AdjacentRepeat repeat);

// Appends the entries [first, first + count) of `from` with their names, unchanged,
// to a batch of Lists.
void append_entries(RecordBatch& to, const RecordBatch& from, std::size_t first, std::size_t count);

// The same to a batch of Runs, as one run followed by its names; answers where the
// run starts.
uint32_t append_run(RecordBatch& to, const RecordBatch& from, std::size_t first, std::size_t count);
// The two steps of append_run: the room (in entries) the run and its names take, and
// writing them into the entries' room at `at` of a batch of Runs whose entries start at `base`.
std::size_t run_room(const RecordBatch& from, std::size_t first, std::size_t count);
void write_run(UsageEntry* base, std::size_t at, const RecordBatch& from, std::size_t first, std::size_t count);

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
