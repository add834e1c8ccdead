// Tests for the usage cache's path table: lookups under colliding hashes, entries kept in place while it grows, drops.
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/usage_scan/usage_file_index.h"

namespace havrel {
namespace {

struct Value {
    uint64_t id = 0;
    std::vector<int> list; // not trivially copyable, as a Codex entry's state
};

// Every path in one chain.
struct SameHash {
    std::size_t operator()(std::string_view) const { return 42; }
};
// Paths that differ only past their first bytes collide: long runs of equal slots.
struct PrefixHash {
    std::size_t operator()(std::string_view path) const { return path.empty() ? 0 : path.front() * 7919u; }
};

std::string path_of(uint64_t i)
{
    return "/home/user/.claude/projects/-src-app-" + std::to_string(i % 37) + "/" + std::to_string(i) + ".jsonl";
}

// Each path finds its own entry, at the address it was given, through every block
// and index growth; texts stay as they were added, NUL-terminated.
template<typename Hash> void check_growth()
{
    PathTable<Value, Hash> table;
    const std::size_t count = 1500;
    std::vector<typename PathTable<Value, Hash>::Item*> items;
    for (std::size_t i = 0; i < count; ++i) {
        std::string path = path_of(i);
        auto [item, added] = table.try_emplace(path);
        ASSERT_TRUE(added) << path;
        item->entry.id = i;
        item->entry.list.assign(3, static_cast<int>(i));
        items.push_back(item);
    }
    ASSERT_EQ(table.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string path = path_of(i);
        auto* found = table.find(path);
        ASSERT_EQ(found, items[i]) << path;
        EXPECT_EQ(found->entry.id, i);
        EXPECT_EQ(found->entry.list, std::vector<int>(3, static_cast<int>(i)));
        EXPECT_EQ(found->path, path);
        EXPECT_EQ(found->path.data()[found->path.size()], '\0');
        auto [again, added] = table.try_emplace(path);
        EXPECT_FALSE(added);
        EXPECT_EQ(again, items[i]);
    }
    EXPECT_EQ(table.size(), count);
    EXPECT_EQ(table.find(path_of(count)), nullptr);
    EXPECT_EQ(table.find(path_of(0) + "x"), nullptr);
    EXPECT_EQ(table.find(""), nullptr);
    std::size_t visited = 0;
    table.for_each([&](const auto& item) {
        EXPECT_EQ(item.path, path_of(item.entry.id));
        ++visited;
    });
    EXPECT_EQ(visited, count);
}

// Random adds and drops against a map: the same paths, each with its entry; entries
// kept stay in place, also when the dropped paths' text is copied away.
template<typename Hash> void check_adds_and_drops()
{
    PathTable<Value, Hash> table;
    std::map<std::string, std::pair<uint64_t, const void*>> model;
    std::mt19937_64 random(7);
    uint64_t next_id = 1;
    for (int round = 0; round < 12; ++round) {
        std::size_t adds = 50 + random() % 400;
        for (std::size_t k = 0; k < adds; ++k) {
            std::string path = path_of(random() % 3000);
            auto [item, added] = table.try_emplace(path);
            ASSERT_EQ(added, !model.contains(path)) << path;
            if (added) {
                item->entry.id = next_id++;
                model[path] = { item->entry.id, item };
            }
        }
        // Drops most entries on some rounds (the text is then copied together), few on others.
        uint64_t keep_one_in = round % 3 == 0 ? 8 : 2;
        std::size_t dropped = table.erase_if([&](const auto& item) { return item.entry.id % keep_one_in != 0; });
        std::size_t expected
            = std::erase_if(model, [&](const auto& kept) { return kept.second.first % keep_one_in != 0; });
        ASSERT_EQ(dropped, expected);
        ASSERT_EQ(table.size(), model.size());
        for (const auto& [path, kept] : model) {
            auto* found = table.find(path);
            ASSERT_NE(found, nullptr) << path;
            EXPECT_EQ(found, kept.second);
            EXPECT_EQ(found->entry.id, kept.first);
            EXPECT_EQ(found->path, path);
            EXPECT_EQ(found->path.data()[found->path.size()], '\0');
        }
        for (uint64_t i = 0; i < 3000; i += 97) {
            if (!model.contains(path_of(i))) {
                EXPECT_EQ(table.find(path_of(i)), nullptr) << path_of(i);
            }
        }
        std::size_t visited = 0;
        table.for_each([&](const auto&) { ++visited; });
        EXPECT_EQ(visited, model.size());
    }
}

// Under a spread hash, one that puts every path in one chain, and one that makes
// long runs of neighbouring slots.
TEST(PathTable, GrowthKeepsEveryEntryInPlaceAndFindable)
{
    {
        SCOPED_TRACE("std::hash");
        check_growth<std::hash<std::string_view>>();
    }
    {
        SCOPED_TRACE("same hash");
        check_growth<SameHash>();
    }
    {
        SCOPED_TRACE("prefix hash");
        check_growth<PrefixHash>();
    }
}

TEST(PathTable, AddsAndDropsMatchAMap)
{
    {
        SCOPED_TRACE("std::hash");
        check_adds_and_drops<std::hash<std::string_view>>();
    }
    {
        SCOPED_TRACE("same hash");
        check_adds_and_drops<SameHash>();
    }
    {
        SCOPED_TRACE("prefix hash");
        check_adds_and_drops<PrefixHash>();
    }
}

// A dropped entry's place serves a new path with a fresh entry; dropping all empties the table.
TEST(PathTable, DroppedPlacesServeFreshEntries)
{
    PathTable<Value> table;
    auto [first, added] = table.try_emplace("/a.jsonl");
    ASSERT_TRUE(added);
    first->entry.id = 1;
    first->entry.list = { 1, 2 };
    EXPECT_EQ(table.erase_if([](const auto&) { return true; }), 1u);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find("/a.jsonl"), nullptr);
    auto [second, added_again] = table.try_emplace("/b.jsonl");
    ASSERT_TRUE(added_again);
    EXPECT_EQ(second->entry.id, 0u);
    EXPECT_TRUE(second->entry.list.empty());
    EXPECT_EQ(table.find("/b.jsonl"), second);
    EXPECT_EQ(table.erase_if([](const auto&) { return false; }), 0u);
    EXPECT_EQ(table.size(), 1u);
}

} // namespace
} // namespace havrel
