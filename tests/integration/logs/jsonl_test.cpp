// The JSON Lines parser's nesting limit, the one every reader of outside JSON shares, and the reads of growing logs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "integration/log_fixture.h"
#include "integration/logs/jsonl.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

// Puts padding spaces between depth opening and depth closing brackets, so nested(2, 1) is "[[
// ]]". The padding makes a line longer without adding a nesting level.
std::string nested(std::size_t depth, std::size_t padding = 0)
{
    return std::string(depth, '[') + std::string(padding, ' ') + std::string(depth, ']');
}

// One parser is reused for all four parses, so the checks also show that the limit holds after
// earlier calls, including a rejected one. The last two lines hold parse_json to the same
// max_json_depth.
TEST(JsonLineParser, NestingLimitIsTheStrictReaders)
{
    JsonLineParser parser;
    EXPECT_TRUE(parser.parse(nested(max_json_depth), LineStorage::Unpadded));
    EXPECT_FALSE(parser.parse(nested(max_json_depth + 1), LineStorage::Unpadded));
    // A line longer than any before makes the parser grow; the limit stays.
    EXPECT_FALSE(parser.parse(nested(max_json_depth + 1, 1 << 20), LineStorage::Unpadded));
    // The same megabyte of padding at the allowed depth, after the parser has grown, shows that
    // growth neither loosens nor tightens the limit.
    EXPECT_TRUE(parser.parse(nested(max_json_depth, 1 << 20), LineStorage::Unpadded));
    EXPECT_EQ(parse_json(nested(max_json_depth)).ok(), true);
    EXPECT_EQ(parse_json(nested(max_json_depth + 1)).ok(), false);
}

// The lines of a read, without their line feeds.
std::vector<std::string> lines_of(const LogLines& read)
{
    // Splits the read's held text on line feeds. Each line arrives as a view into read.text, and
    // emplace_back builds an owning string from it, so the result outlives the read.
    std::vector<std::string> lines;
    for_each_line(read.text.view(), [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

using Lines = std::vector<std::string>;

TEST(ReadLinesFrom, CompleteLinesFromAnOffsetAndWhereTheNextReadStarts)
{
    testing::TempDir dir;
    const auto path = dir.path() / "log.jsonl";
    // Lines of 3, 12, 4 and 6 bytes with their line feeds; the last has none yet.
    testing::write_file(path, "ab\nlong-line-1\ncde\nunfin");
    struct Case {
        uint64_t offset;
        Lines lines;
        uint64_t end_offset;
        const char* why;
    };
    // Byte offsets: "ab\n" spans 0-2, "long-line-1\n" 3-14, "cde\n" 15-18 and "unfin" 19-23. So 19
    // is where the unfinished line starts and 24 is the file size.
    const Case cases[] = {
        { 0, { "ab", "long-line-1", "cde" }, 19, "from the start; the unfinished line is left for later" },
        { 3, { "long-line-1", "cde" }, 19, "an offset just past a line feed starts a line" },
        { 5, { "cde" }, 19, "an offset inside a line passes over its rest" },
        { 14, { "cde" }, 19, "at a line feed, only the line feed is passed over" },
        { 15, { "cde" }, 19, "the byte before the offset is a line feed" },
        { 19, {}, 19, "at the unfinished line: nothing complete yet" },
        { 21, {}, 24, "a line cut by the offset is passed over, as far as it goes" },
        { 40, {}, 40, "past the end: nothing, the offset stays" },
    };
    for (const Case& c : cases) {
        // The cap of 16 bytes is above every complete line here (long-line-1, the longest, is 11),
        // so only the offset decides which lines come back.
        auto read = read_lines_from(path, c.offset, 16);
        ASSERT_TRUE(read) << c.why;
        EXPECT_EQ(lines_of(*read), c.lines) << c.why;
        EXPECT_EQ(read->end_offset, c.end_offset) << c.why;
        // file_end is the larger of the file size and one byte before the offset. That is 24 for
        // every offset up to 25, but 39 when the read starts at 40.
        EXPECT_EQ(read->file_end, std::max<uint64_t>(c.offset > 0 ? c.offset - 1 : 0, 24)) << c.why;
    }
    // A file that does not exist gives an empty result rather than an empty read; this call leaves
    // the cap at its default.
    EXPECT_FALSE(read_lines_from(dir.path() / "missing.jsonl", 0));
}

TEST(ReadLinesFrom, LinesOverTheCapArePassedOverAndReadingResumesAfterThem)
{
    testing::TempDir dir;
    const auto path = dir.path() / "log.jsonl";
    constexpr std::size_t cap = 100;
    const std::string at_cap(cap, 'k');
    const std::string over(cap + 1, 'x');
    // Sizes: "a\n" is 2, the 101-byte line with its feed 102, the 100-byte line with its feed 101,
    // "b\n" 2, then 300 bytes with no feed, 507 in all. The line of exactly the cap is kept.
    testing::write_file(path, "a\n" + over + "\n" + at_cap + "\nb\n" + std::string(3 * cap, 'y'));
    auto read = read_lines_from(path, 0, cap);
    ASSERT_TRUE(read);
    EXPECT_EQ(lines_of(*read), (Lines { "a", at_cap, "b" })) << "a complete line over the cap is left out";
    // The unfinished tail is already 300 bytes, over the cap of 100, so end_offset moves to 507
    // instead of staying at 207 where that line starts.
    const uint64_t size = std::filesystem::file_size(path);
    EXPECT_EQ(read->end_offset, size) << "inside a line already over the cap, the next read goes on from the end";

    // The overlong line goes on growing, then ends; the lines after it are read.
    testing::append_file(path, std::string(5 * cap, 'y'));
    auto more = read_lines_from(path, read->end_offset, cap);
    ASSERT_TRUE(more);
    EXPECT_EQ(lines_of(*more), Lines {});
    // With 500 more bytes the end offset follows the file to 1007, still inside the same overlong
    // line.
    EXPECT_EQ(more->end_offset, std::filesystem::file_size(path));
    testing::append_file(path, "yyy\nc\nd");
    auto after = read_lines_from(path, more->end_offset, cap);
    ASSERT_TRUE(after);
    EXPECT_EQ(lines_of(*after), Lines { "c" }) << "reading resumes after the overlong line's line feed";
    // The appended "yyy" belongs to the overlong line and is dropped. "d" has no line feed yet, so
    // the next read starts at its byte, one before the end.
    EXPECT_EQ(after->end_offset, std::filesystem::file_size(path) - 1);
}

TEST(ReadLinesFrom, AnUnfinishedGigabyteLineIsNeverHeld)
{
    testing::TempDir dir;
    const auto path = dir.path() / "log.jsonl";
    testing::write_file(path, "{\"a\":1}\n{\"b\":");
    // A gigabyte more of the second line, without its line feed (a hole in the file
    // reads as zero bytes and takes no room).
    constexpr uint64_t gigabyte = uint64_t(1) << 30;
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + gigabyte);
    // The counters are per thread and cleared before each read, so each count covers only that
    // call.
    thread_read_stats() = {};
    auto read = read_lines_from(path, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(lines_of(*read), Lines { "{\"a\":1}" });
    EXPECT_LE(read->text.capacity(), max_log_line_bytes + (std::size_t(1) << 20))
        << "of the unfinished line at most the cap and one read are held";
    // As with the overlong line above, the end offset jumps to the file's end rather than staying
    // at byte 8, where the unfinished line starts.
    EXPECT_EQ(read->end_offset, std::filesystem::file_size(path));

    thread_read_stats() = {};
    auto again = read_lines_from(path, read->end_offset);
    ASSERT_TRUE(again);
    // Starting at the file's end, only one byte is read, none of the gigabyte before it.
    EXPECT_EQ(thread_read_stats().bytes, 1u) << "the next read does not read the line again";
    EXPECT_LE(again->text.capacity(), std::size_t(1) << 20);
}

} // namespace
} // namespace havrel
