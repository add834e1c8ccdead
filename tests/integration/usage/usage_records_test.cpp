// Tests for the compact record containers: mapped lists, the names table and the two batch layouts.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "integration/usage/usage_records.h"

namespace havrel {
namespace {

TEST(PageArray, GrowsKeepingItsElements)
{
    // Far past the first mapping, so that the list is remapped (and may move) several times.
    for (auto pages : { MappedBytes::Pages::Small, MappedBytes::Pages::Huge }) {
        PageArray<uint64_t> list(pages);
        for (uint64_t i = 0; i < 300'000; ++i)
            list.push_back(i * 7);
        ASSERT_EQ(list.size(), 300'000u);
        for (uint64_t i = 0; i < list.size(); i += 997)
            ASSERT_EQ(list[i], i * 7) << i;
        list.resize(10);
        list.resize(12);
        EXPECT_EQ(list[9], 63u);
        EXPECT_EQ(list[11], 0u) << "grown again with value-initialised elements";
        list.push_back(5);
        EXPECT_EQ(list.back(), 5u);
    }
}

TEST(PageArray, HugePagedListGrowsPastItsFirstRoom)
{
    // Its first huge page and the rest are mapped apart; growing past the room taken
    // at first moves both and keeps what each held.
    PageArray<uint64_t> list(MappedBytes::Pages::Huge);
    for (uint64_t i = 0; i < 400'000; ++i)
        list.push_back(i * 3);
    std::size_t first_room = list.capacity();
    ASSERT_GT(first_room, list.size());
    list.reserve(first_room + 1);
    ASSERT_GT(list.capacity(), first_room);
    ASSERT_EQ(list.size(), 400'000u);
    for (uint64_t i = 0; i < list.size(); i += 991)
        ASSERT_EQ(list[i], i * 3) << i;
    EXPECT_EQ(list.back(), 399'999u * 3);
    list.push_back(1);
    EXPECT_EQ(list.back(), 1u);
}

TEST(PageArray, PagesPassFromOneListToTheNext)
{
    PageArray<uint32_t> first;
    first.resize(100'000);
    first[99'999] = 1;
    const void* pages = first.data();
    PageArray<uint64_t> second = std::move(first).reuse<uint64_t>();
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(second.data(), pages) << "the same pages, no new mapping";
    second.resize(50'000);
    EXPECT_EQ(second.data(), pages) << "room enough: no remapping";
    second.push_back(3);
    EXPECT_EQ(second.back(), 3u);
}

long minor_faults()
{
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

TEST(MappedBytes, PopulatedPagesTakeNoFaultWhenWritten)
{
    // A read buffer's pages made present in one call: writing them then faults on
    // none of them, where an untouched mapping faults once per page. The room past
    // the pages asked for stays untouched, and asking past the room is clamped.
    constexpr std::size_t room = 64 * 4096;
    MappedBytes populated;
    populated.ensure(room);
    ASSERT_GE(populated.size(), room);
    if (!populated.populate(room / 2))
        GTEST_SKIP() << "the kernel cannot make pages present in advance";
    long before = minor_faults();
    std::memset(populated.data(), 1, room / 2);
    long populated_faults = minor_faults() - before;

    before = minor_faults();
    std::memset(static_cast<char*>(populated.data()) + room / 2, 1, room / 2);
    long untouched_faults = minor_faults() - before;
    // A few faults may be the sanitizers' own (their shadow of the pages written).
    EXPECT_LE(populated_faults, 8) << "32 pages written after they were made present";
    EXPECT_GE(untouched_faults, 32) << "32 pages written that were never made present";

    EXPECT_TRUE(populated.populate(populated.size() * 4)) << "clamped to the room";
    EXPECT_EQ(static_cast<const char*>(populated.data())[room - 1], 1) << "content kept";
    MappedBytes empty;
    EXPECT_TRUE(empty.populate(4096)) << "no room: nothing to do";
}

bool mapped(const void* data, std::size_t size)
{
    return ::msync(const_cast<void*>(data), size, MS_ASYNC) == 0;
}

TEST(MappedBytes, AdjacentRoomsAreFreedTogetherAndNoOthers)
{
    // Rooms side by side, one of them grown (it moves away, its content kept) and
    // one left out of the list: freeing the list unmaps what it holds, those side by
    // side in one range, and never the room between two of them it does not hold.
    constexpr std::size_t room = 4 * 4096;
    std::vector<MappedBytes> rooms = MappedBytes::adjacent(5, room);
    ASSERT_EQ(rooms.size(), 5u);
    std::vector<const char*> at;
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        at.push_back(static_cast<const char*>(rooms[i].data()));
        ASSERT_EQ(rooms[i].size(), room);
        EXPECT_EQ(at[i], at[0] + i * room) << "side by side";
        std::memset(rooms[i].data(), static_cast<int>(i + 1), room);
    }
    rooms[1].ensure(64 * room);
    EXPECT_EQ(static_cast<const char*>(rooms[1].data())[room - 1], 2) << "content kept";
    const void* grown = rooms[1].data();

    MappedBytes kept = std::move(rooms[3]);
    std::vector<MappedBytes> list;
    for (std::size_t i : { 4, 1, 0, 2 })
        list.push_back(std::move(rooms[i]));
    list.emplace_back(); // an empty one
    MappedBytes::release_all(list);
    EXPECT_TRUE(list.empty());
    for (std::size_t i : { 0, 1, 2, 4 })
        EXPECT_FALSE(mapped(at[i], room)) << "room " << i;
    EXPECT_FALSE(mapped(grown, 64 * room));
    ASSERT_TRUE(mapped(kept.data(), room)) << "the room left out stays";
    EXPECT_EQ(static_cast<const char*>(kept.data())[room - 1], 4);
}

// The flags of the mapping holding `at`, from /proc/self/smaps ("hg": advised huge).
std::string mapping_flags(const void* at)
{
    std::ifstream smaps("/proc/self/smaps");
    auto address = reinterpret_cast<uintptr_t>(at);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long first = 0, end = 0;
        char dash = 0;
        std::istringstream header(line);
        if (header >> std::hex >> first >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = address >= first && address < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8);
        }
    }
    return "";
}

TEST(MappedBytes, AdjacentRoomsOfHugePagesTakeTheWholeLastPage)
{
    // 3 rooms of 1 MiB: on two huge pages, aligned, the last room 2 MiB; freeing them
    // unmaps all 4 MiB.
    constexpr std::size_t mib = 1024 * 1024;
    std::vector<MappedBytes> rooms = MappedBytes::adjacent(3, mib);
    ASSERT_EQ(rooms.size(), 3u);
    const char* first = static_cast<const char*>(rooms[0].data());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % (2 * mib), 0u);
    for (std::size_t i = 0; i < rooms.size(); ++i)
        EXPECT_EQ(rooms[i].data(), first + i * mib);
    EXPECT_EQ(rooms[0].size(), mib);
    EXPECT_EQ(rooms[2].size(), 2 * mib);
    // The advice is kept wherever the kernel has huge pages at all, whatever their setting.
    if (std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
        EXPECT_NE((" " + mapping_flags(first) + " ").find(" hg "), std::string::npos) << mapping_flags(first);
    }
    std::memset(rooms[2].data(), 7, rooms[2].size());
    MappedBytes::release_all(rooms);
    EXPECT_FALSE(mapped(first, 4 * mib));

    std::vector<MappedBytes> small = MappedBytes::adjacent(2, 4096);
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small[1].size(), 4096u) << "below one huge page: small pages, rooms as asked";
    EXPECT_EQ((" " + mapping_flags(small[0].data()) + " ").find(" hg "), std::string::npos);
    MappedBytes::release_all(small);
    EXPECT_TRUE(MappedBytes::adjacent(0, 4096).empty());
}

UsageEntry entry_with(int64_t input, uint32_t tools, uint32_t shells)
{
    UsageEntry entry;
    entry.input_tokens = input;
    entry.tool_count = tools;
    entry.shell_count = shells;
    return entry;
}

TEST(RecordBatch, RunsKeepTheNamesOfTheirEntries)
{
    // Runs of every size of names, so that the names' room ends at every place of an
    // entry's room, copied into a batch of runs beside other runs: each entry keeps
    // its tools and commands.
    RecordBatch lists;
    std::vector<std::vector<NameId>> tools, shells;
    std::mt19937 random(5);
    for (int i = 0; i < 200; ++i) {
        std::vector<NameId> t(random() % 30), s(random() % 5);
        for (NameId& id : t)
            id = static_cast<NameId>(random());
        for (NameId& id : s)
            id = static_cast<NameId>(random());
        append_entry(lists, entry_with(i, 0, 0), t, s, AdjacentRepeat::Keep);
        tools.push_back(t);
        shells.push_back(s);
    }
    RecordBatch runs(RecordBatch::Layout::Runs);
    std::vector<std::pair<uint32_t, std::size_t>> placed; // run start, first entry
    for (std::size_t first = 0; first < lists.entries.size();) {
        std::size_t count = std::min<std::size_t>(1 + random() % 7, lists.entries.size() - first);
        placed.emplace_back(append_run(runs, lists, first, count), first);
        first += count;
    }
    std::size_t checked = 0;
    for (std::size_t k = 0; k < placed.size(); ++k) {
        auto [start, first] = placed[k];
        std::size_t count = (k + 1 < placed.size() ? placed[k + 1].second : lists.entries.size()) - first;
        for (std::size_t i = 0; i < count; ++i) {
            const UsageEntry& entry = runs.entries[start + i];
            ASSERT_EQ(entry.input_tokens, static_cast<int64_t>(first + i));
            auto t = runs.tools_of(entry);
            auto s = runs.shells_of(entry);
            EXPECT_EQ(std::vector<NameId>(t.begin(), t.end()), tools[first + i]) << first + i;
            EXPECT_EQ(std::vector<NameId>(s.begin(), s.end()), shells[first + i]) << first + i;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 200u);

    RecordBatch back;
    append_entries(back, runs, placed[3].first, 2);
    auto t = back.tools_of(back.entries[1]);
    EXPECT_EQ(std::vector<NameId>(t.begin(), t.end()), tools[placed[3].second + 1]) << "and back into lists";
}

TEST(NameTable, IdsAndTextsStay)
{
    NameTable names;
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    for (int i = 0; i < 5000; ++i) {
        // Short names, names longer than a quarter block (a block of their own) and the empty name.
        std::string text = i % 997 == 0 ? std::string(5000 + i, 'x') : i == 17 ? "" : "name-" + std::to_string(i);
        texts.push_back(text);
        ASSERT_EQ(names.intern(text), static_cast<NameId>(i)) << "a new name takes the next id";
        views.push_back(names.text(static_cast<NameId>(i)));
    }
    names.reserve(20000, 1 << 16);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(names.intern(texts[i]), static_cast<NameId>(i)) << "an old name keeps its id";
        ASSERT_EQ(names.text(static_cast<NameId>(i)), texts[i]);
        ASSERT_EQ(names.text(static_cast<NameId>(i)).data(), views[i].data()) << "its text stays in place";
    }
    EXPECT_EQ(names.size(), 5000u);
}

} // namespace
} // namespace havrel
