// The usage cache's files by path: entries in a few blocks, their paths in a few more, and an open-addressing index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace havrel {

// Entries keyed by path. An entry never moves while it is in the table (the scan's
// threads fill entries while the walk adds more), and a path's text stays in place,
// ended by a NUL, until erase_if drops entries. Room comes in blocks that double
// what the table holds, so that a table of n files takes O(log n) allocations, not
// two per file; the index holds pointers to the entries, found by linear probing.
template<typename Entry, typename Hash = std::hash<std::string_view>> class PathTable {
public:
    struct Item {
        std::string_view path; // NUL-terminated
        std::size_t hash = 0;
        bool live = false;
        Entry entry {};
    };

    PathTable() = default;
    ~PathTable() { clear(); }
    PathTable(const PathTable&) = delete;
    PathTable& operator=(const PathTable&) = delete;

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    Item* find(std::string_view path)
    {
        if (m_size == 0)
            return nullptr;
        std::size_t hash = Hash {}(path);
        std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = hash & mask; m_slots[i]; i = (i + 1) & mask) {
            Item* item = m_slots[i];
            if (item->hash == hash && item->path == path)
                return item;
        }
        return nullptr;
    }
    const Item* find(std::string_view path) const { return const_cast<PathTable*>(this)->find(path); }

    // The entry of `path`, added (value-initialised) when there was none; true when added.
    std::pair<Item*, bool> try_emplace(std::string_view path)
    {
        std::size_t hash = Hash {}(path);
        if (m_slots.size() < slots_for(m_size + 1))
            rehash(slots_for(std::max<std::size_t>(m_size + 1, 2 * m_size)));
        std::size_t mask = m_slots.size() - 1;
        std::size_t i = hash & mask;
        for (; m_slots[i]; i = (i + 1) & mask) {
            Item* item = m_slots[i];
            if (item->hash == hash && item->path == path)
                return { item, false };
        }
        Item* item = new_item();
        item->path = copy_text(path);
        item->hash = hash;
        item->live = true;
        m_slots[i] = item;
        ++m_size;
        return { item, true };
    }

    // f(Item&) for every entry, in no particular order.
    template<typename F> void for_each(F&& f)
    {
        for (const Block& block : m_blocks) {
            for (std::size_t i = 0; i < block.used; ++i) {
                if (block.items[i].live)
                    f(block.items[i]);
            }
        }
    }
    template<typename F> void for_each(F&& f) const
    {
        const_cast<PathTable*>(this)->for_each([&](const Item& item) { f(item); });
    }

    // Drops the entries for which pred(const Item&) holds; their places serve the
    // next entries added. Paths may move: the texts are copied together once the
    // dropped ones take more room than those kept. How many were dropped.
    template<typename Pred> std::size_t erase_if(Pred&& pred)
    {
        std::size_t dropped = 0;
        for_each([&](Item& item) {
            if (!pred(static_cast<const Item&>(item)))
                return;
            m_dead_text += item.path.size() + 1;
            item.path = {};
            item.live = false;
            item.entry = Entry {};
            m_free.push_back(&item);
            ++dropped;
        });
        if (dropped == 0)
            return 0;
        m_size -= dropped;
        if (m_dead_text > m_text_used - m_dead_text)
            compact_text();
        std::fill(m_slots.begin(), m_slots.end(), nullptr);
        std::size_t mask = m_slots.size() - 1;
        for_each([&](Item& item) {
            std::size_t i = item.hash & mask;
            while (m_slots[i])
                i = (i + 1) & mask;
            m_slots[i] = &item;
        });
        return dropped;
    }

private:
    static constexpr std::size_t first_items = 256;
    static constexpr std::size_t first_text = 32 * 1024;

    struct Block {
        Item* items = nullptr;
        std::size_t used = 0; // constructed
        std::size_t capacity = 0;
    };

    // Slots for `count` entries: a power of two, at most half full.
    static std::size_t slots_for(std::size_t count)
    {
        std::size_t slots = 16;
        while (slots < 2 * count)
            slots *= 2;
        return slots;
    }

    void rehash(std::size_t slots)
    {
        std::vector<Item*> old(slots, nullptr);
        old.swap(m_slots);
        std::size_t mask = slots - 1;
        for (Item* item : old) {
            if (!item)
                continue;
            std::size_t i = item->hash & mask;
            while (m_slots[i])
                i = (i + 1) & mask;
            m_slots[i] = item;
        }
    }

    void add_items(std::size_t count)
    {
        Block block;
        block.items = static_cast<Item*>(::operator new (count * sizeof(Item), std::align_val_t { alignof(Item) }));
        block.capacity = count;
        m_blocks.push_back(block);
        m_capacity += count;
    }

    Item* new_item()
    {
        if (!m_free.empty()) {
            Item* item = m_free.back();
            m_free.pop_back();
            return item;
        }
        if (m_blocks.empty() || m_blocks.back().used == m_blocks.back().capacity)
            add_items(std::max(first_items, m_capacity));
        Block& block = m_blocks.back();
        return new (&block.items[block.used++]) Item();
    }

    void add_text(std::size_t bytes)
    {
        m_texts.push_back(std::make_unique_for_overwrite<char[]>(bytes));
        m_text_at = m_texts.back().get();
        m_text_free = bytes;
    }

    std::string_view copy_text(std::string_view text)
    {
        if (text.size() + 1 > m_text_free)
            add_text(std::max({ first_text, m_text_used, text.size() + 1 }));
        char* at = m_text_at;
        std::memcpy(at, text.data(), text.size());
        at[text.size()] = '\0';
        m_text_at += text.size() + 1;
        m_text_free -= text.size() + 1;
        m_text_used += text.size() + 1;
        return { at, text.size() };
    }

    // The paths kept, copied into one block.
    void compact_text()
    {
        std::vector<std::unique_ptr<char[]>> old;
        old.swap(m_texts);
        m_text_free = 0;
        m_text_used = 0;
        m_dead_text = 0;
        std::size_t bytes = 0;
        for_each([&](const Item& item) { bytes += item.path.size() + 1; });
        add_text(std::max(first_text, 2 * bytes));
        for_each([&](Item& item) { item.path = copy_text(item.path); });
    }

    void clear()
    {
        for (Block& block : m_blocks) {
            for (std::size_t i = 0; i < block.used; ++i)
                block.items[i].~Item();
            ::operator delete (block.items, std::align_val_t { alignof(Item) });
        }
        m_blocks.clear();
    }

    std::vector<Block> m_blocks;
    std::size_t m_capacity = 0; // items in all blocks
    std::vector<Item*> m_free; // dropped items, for reuse
    std::vector<Item*> m_slots; // the index; null where empty
    std::size_t m_size = 0;
    std::vector<std::unique_ptr<char[]>> m_texts;
    char* m_text_at = nullptr; // where the next path goes in the last text block
    std::size_t m_text_free = 0; // left in the last text block
    std::size_t m_text_used = 0; // bytes of paths in all blocks, dropped ones included
    std::size_t m_dead_text = 0; // of dropped paths
};

} // namespace havrel
