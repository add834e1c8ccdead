// Tests for the usage scan's block readers: the same records as the whole-file readers, from any line start on.
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>

#include "integration/log_fixture.h"
#include "integration/logs/rollouts.h"
#include "integration/logs/transcripts.h"
#include "integration/usage_lines/usage_reading.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::fixture_path;
using testing::TempDir;

// Checks that UsageLogReader, which reads a log in fixed-size blocks from a byte offset, gives the
// same batches as the whole-file readers read_claude_transcript, read_codex_rollout and
// read_codex_rate_limits once their records go through append_usage_record. Each comparison
// interns the names from both sides into one NameTable, so expect_same_batches can compare name
// ids directly. The candidate scanners that the block reader uses to pick out lines are checked
// against plain definitions that test one position at a time, on random texts and on planted keys.
// Many tests pass a read's returned end offset to the next read after appending to the file, and
// the Codex reads pass one CodexLogState through them so that pending tool calls and session data
// carry over. The fixture names become paths under claude/transcripts/ and codex/rollouts/ with
// ".jsonl" added.
const char* const claude_fixtures[] = { "allowed", "apierror", "autocompact", "bypass", "compact", "fail", "perm-allow",
    "perm-deny", "perm-noanswer", "subagent", "tui-apierror", "tui-perm", "twotools" };
// Nine Codex rollout fixtures. CodexWindowAsTheTailReaderGivesIt expects exactly eight of them to
// hold a rate-limit window, so adding or removing a name here changes that count.
const char* const codex_fixtures[] = { "apierror", "basic", "esc-noanswer", "fail", "resume", "tui-compact",
    "tui-esc-deny", "tui-escalate", "twotools" };

// The records as a batch, the way the scan keeps them.
RecordBatch batch_of(const std::vector<UsageRecord>& records, NameTable& names, AdjacentRepeat repeat)
{
    // The records are appended in file order, and the caller's NameTable is shared with the block
    // reader's batch. Session, project, model and tool names therefore get the same NameId on both
    // sides, and expect_same_batches can compare ids rather than texts.
    RecordBatch batch;
    for (const auto& record : records)
        append_usage_record(batch, record, names, repeat);
    return batch;
}

// One line feed after each line.
template<std::size_t N> void write_lines(const fs::path& path, const char* const (&lines)[N])
{
    // The last line also gets its line feed. A block reader leaves an unfinished final line for a
    // later read, so without it the last record would be missing from one side.
    std::string text;
    for (const char* line : lines)
        text += std::string(line) + "\n";
    testing::write_file(path, text);
}

// Compares two batches entry by entry and in order: time, token sum, input and cache-read counts,
// dedupe key, the session, project and model ids, and the tool and shell id lists. Cost, the key
// flag, output and cache-creation counts are not covered here, so the tests that care about them
// check them separately.
void expect_same_batches(const RecordBatch& a, const RecordBatch& b, const std::string& what)
{
    // ASSERT returns from the helper on a size mismatch, so the indexed loop below never reads
    // past the end of either batch.
    ASSERT_EQ(a.entries.size(), b.entries.size()) << what;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const UsageEntry& x = a.entries[i];
        const UsageEntry& y = b.entries[i];
        EXPECT_EQ(x.time_ns, y.time_ns) << what << " #" << i;
        EXPECT_EQ(x.token_sum(), y.token_sum()) << what << " #" << i;
        EXPECT_EQ(x.input_tokens, y.input_tokens) << what << " #" << i;
        EXPECT_EQ(x.cache_read_tokens, y.cache_read_tokens) << what << " #" << i;
        EXPECT_EQ(x.dedupe_key, y.dedupe_key) << what << " #" << i;
        EXPECT_EQ(x.session, y.session) << what << " #" << i;
        EXPECT_EQ(x.project, y.project) << what << " #" << i;
        EXPECT_EQ(x.model, y.model) << what << " #" << i;
        // The tool and shell ranges are copied into vectors so that EXPECT_EQ can compare them
        // element by element and print both sides when they differ.
        auto xt = a.tools_of(x);
        auto yt = b.tools_of(y);
        EXPECT_EQ(std::vector<NameId>(xt.begin(), xt.end()), std::vector<NameId>(yt.begin(), yt.end())) << what;
        auto xs = a.shells_of(x);
        auto ys = b.shells_of(y);
        EXPECT_EQ(std::vector<NameId>(xs.begin(), xs.end()), std::vector<NameId>(ys.begin(), ys.end())) << what;
    }
}

// next_usage_candidate returns the first position at or after `from` where the usage key may
// begin. That is either the opening quote of the plain key or the backslash of an escape that
// could spell one of its letters. It returns npos when no such position exists.
TEST(NextUsageCandidate, FindsTheKeyHoweverItIsSpelt)
{
    struct Case {
        std::string text;
        std::size_t from;
        std::size_t at;
        const char* why;
    };
    const std::size_t none = std::string_view::npos;
    std::string long_prefix(100, 'u'); // 'u's everywhere: the 16-wide filter has many hits to reject
    const Case cases[] = {
        { R"({"message":{"usage":{}}})", 0, 12, "the plain key" },
        { long_prefix + R"("usage")", 0, 100, "after many near hits" },
        { long_prefix + R"("usage")", 101, none, "not before from" },
        { R"({"m":{"\u0075sage":1}})", 0, 7, "an escaped u" },
        { R"({"m":{"usa\u0067e":1}})", 0, 10, "an escaped g" },
        { R"({"m":{"\u0055sage":1}})", 0, none, "an escaped capital U is another key" },
        { R"({"usages":1,"usage_x":2,"my usage":3})", 0, none, "other keys holding the word" },
        { R"("usag)", 0, none, "cut short" },
        { std::string(40, ' ') + R"(\u0061)", 0, 40, "an escape near the end of the text" },
        { "", 0, none, "empty" },
    };
    // The case text is a std::string and is passed where a view is taken. `from` beyond a
    // candidate (101 for the key at 100) must skip it.
    for (const auto& c : cases)
        EXPECT_EQ(next_usage_candidate(c.text, c.from), c.at) << c.why;
}

TEST(NextCodexCandidate, FindsEveryLineThatCanMatter)
{
    const std::size_t none = std::string_view::npos;
    struct Case {
        std::string text;
        std::size_t at;
        const char* why;
    };
    const Case cases[] = {
        { R"({"type":"session_meta","payload":{}})", 8, "session_meta" },
        { R"({"type":"event_msg","payload":{"type":"token_count"}})", 38, "token_count" },
        { R"({"type":"response_item","payload":{"type":"function_call"}})", 42, "function_call" },
        { R"({"type":"event_msg","payload":{"type":"patch_apply_end"}})", 38, "patch_apply_end" },
        { R"({"type":"turn_context","payload":{}})", 8, "turn_context" },
        { R"({"type":"response_item","payload":{"type":"function_call_output","text":"token_count_x"}})", none,
            "longer values are not the values" },
        { R"({"type":"event_msg","payload":{"type":"agent_message","message":"see \"token_count\""}})", none,
            "an escaped quote is not a quote" },
        { R"({"type":"session\u005fmeta"})", 16, "an escape may spell a value" },
        { std::string(100, ' ') + R"("turn_context")", 100, "past the wide scan" },
        { R"({"timestamp":"x","type":"world_state","payload":{"status":"ok","text":"t"}})", none,
            "nothing that matters" },
    };
    // Every case scans from 0. Other start offsets are covered by the randomized agreement test
    // below.
    for (const auto& c : cases)
        EXPECT_EQ(next_codex_candidate(c.text, 0), c.at) << c.why;
}

// The candidates by their definitions, a position at a time.
std::size_t plain_usage_candidate(std::string_view text, std::size_t from)
{
    for (std::size_t i = from; i < text.size(); ++i) {
        std::string_view rest = text.substr(i);
        if (rest.starts_with("\"usage\""))
            return i;
        if (rest.size() >= 6 && rest.starts_with("\\u00")
            && std::string_view("75 73 61 67 65").find(rest.substr(4, 2)) != std::string_view::npos)
            return i;
    }
    return std::string_view::npos;
}

std::size_t plain_codex_candidate(std::string_view text, std::size_t from)
{
    for (std::size_t i = from; i < text.size(); ++i) {
        std::string_view rest = text.substr(i);
        if (rest.starts_with("\\u"))
            return i;
        for (std::string_view value :
            { "\"session_meta\"", "\"turn_context\"", "\"token_count\"", "\"function_call\"", "\"patch_apply_end\"" }) {
            if (rest.starts_with(value))
                return i;
        }
    }
    return std::string_view::npos;
}

TEST(CandidateScans, AgreeWithTheDefinitionsAtEveryOffset)
{
    // Texts of every length up to a few blocks of the widest scan, with keys, values,
    // escapes and near misses planted at every offset: the wide filters, the exact
    // tests behind them and the narrower steps at the end must find what a plain
    // search finds.
    const std::string_view pieces[] = { "\"usage\"", "\\u0075", "\\u0067", "\\u0055", "\"usag\"", "\"usages\"", "u  g",
        "\"u\"g\"", "\"session_meta\"", "\"turn_context\"", "\"token_count\"", "\"function_call\"",
        "\"patch_apply_end\"", "\"token_counts\"", "\"tokencount\"", "\\u", "\"s           \"", "\"t\"",
        // Near misses that share letters, places or (in their low six bits) byte classes with the values.
        "\"function_call_output\"", "\"total_tokens\"", "\"turn_id\"", "\"session_id\"", "\"4o+e.\"", "\"3e3sion_met\"",
        "\"tokenXcount\"", "\"turn_c0ntext\"" };
    // A fixed seed makes each run build the same 3000 texts, so a reported failure can be
    // reproduced.
    std::mt19937 random(37);
    // The literal holds 17 visible characters plus its terminating null, and % 18 can pick index
    // 17, so the random texts can also hold NUL bytes.
    auto letter = [&] { return "aegsu\"\\ tpf_{}:,x"[random() % 18]; };
    for (int round = 0; round < 3000; ++round) {
        // Sizes run from 0 to 399. A piece is appended whole, so a text can run a few bytes past
        // its size, by at most the longest piece less one.
        std::size_t size = random() % 400;
        std::string text;
        while (text.size() < size) {
            // About one step in eight plants a whole piece, so keys, escapes and near misses turn
            // up often among the random filler.
            if (random() % 8 == 0)
                text += pieces[random() % std::size(pieces)];
            else
                text += letter();
        }
        // Start offsets 0, 1, the middle and the very end. At text.size() both scanners must
        // report npos.
        for (std::size_t from : { std::size_t { 0 }, std::size_t { 1 }, text.size() / 2, text.size() }) {
            // ASSERT stops the test at the first disagreement and prints the text and offset,
            // rather than flooding the output over the remaining rounds.
            ASSERT_EQ(next_usage_candidate(text, from), plain_usage_candidate(text, from)) << text << " from " << from;
            ASSERT_EQ(next_codex_candidate(text, from), plain_codex_candidate(text, from)) << text << " from " << from;
        }
    }
    // One key at every offset of a long text, so that each lies once in each part of a wide block.
    for (std::size_t at = 0; at < 300; ++at) {
        // replace with the same length keeps the text at 320 bytes. The last offset, 299, ends the
        // key at 306, inside the text. The 't' filler below shares first letters with the Codex
        // values.
        std::string text(320, 'u');
        text.replace(at, 7, "\"usage\"");
        EXPECT_EQ(next_usage_candidate(text, 0), at) << at;
        std::string codex(330, 't');
        codex.replace(at, 13, "\"token_count\"");
        EXPECT_EQ(next_codex_candidate(codex, 0), at) << at;
    }
}

TEST(UsageLogReader, ClaudeFixturesGiveTheReaderRecords)
{
    // A block far smaller than the 57 KB lines makes every line cross blocks.
    for (std::size_t block : { usage_read_block, std::size_t { 4096 } }) {
        // One reader serves every fixture in turn, so whatever it keeps between calls must not
        // carry one file's data into the next.
        UsageLogReader reader(block);
        for (const char* name : claude_fixtures) {
            fs::path path = fixture_path(std::string("claude/transcripts/") + name + ".jsonl");
            NameTable names;
            // Claude records use AdjacentRepeat::Merge, which joins adjacent lines of one request
            // (see AdjacentLinesOfOneRequestMerge). The Codex tests use Keep.
            RecordBatch expected = batch_of(read_claude_transcript(path), names, AdjacentRepeat::Merge);
            // The project comes from the first block's head, as the reader takes it from its head read.
            RecordBatch batch;
            // The session key comes from the same helper the whole-file side uses. std::nullopt
            // for the project makes the reader take it from the file itself.
            auto end = reader.read_claude(path, 0, claude_transcript_session_key(path), std::nullopt, batch, names);
            ASSERT_TRUE(end) << name;
            EXPECT_EQ(*end, fs::file_size(path)) << name << ": every fixture line ends with a line feed";
            expect_same_batches(batch, expected, std::string(name) + " block " + std::to_string(block));
        }
    }
}

TEST(UsageLogReader, ClaudeLinesAsTheReaderTakesThem)
{
    // Lines that the reader's rules treat one by one; the block reader must agree on each.
    const char* const lines[] = {
        R"({"timestamp":"2026-03-30T10:00:00Z","requestId":"r1","costUSD":0.25,"message":{"id":"m1","model":"opus","usage":{"input_tokens":3,"output_tokens":4},"content":[{"type":"tool_use","name":"Bash","input":{"command":"git status && make"}},{"type":"tool_use","name":"BashTool","input":{"command":"ls"}},{"type":"tool_use","name":"PowerShellTool","input":{"command":"dir"}},{"type":"tool_use","name":"Read","input":{"command":"not a shell"}},{"type":"tool_use","name":7},{"type":"text","name":"Edit"},"x"]}})",
        R"({"timestamp":"2026-03-30T10:00:01Z","requestId":"r1","message":{"id":"m1","usage":{"input_tokens":3},"content":[{"type":"tool_use","name":"Grep"}]}})",
        R"({"timestamp":"2026-03-30T10:00:02Z","isApiErrorMessage":true,"message":{"usage":{"input_tokens":5}}})",
        R"({"timestamp":"2026-03-30T10:00:03Z","isApiErrorMessage":false,"message":{"usage":{"input_tokens":1.0,"output_tokens":-2}}})",
        R"({"timestamp":"2026-03-30T10:00:04+02:00","costUSD":1,"message":{"usage":{"cache_read_input_tokens":5,"input_tokens":"7"},"content":"text"}})",
        R"({"message":{"usage":{"input_tokens":5}}})",
        R"({"timestamp":"2026-03-30T10:00:05Z","message":{"usage":{"input_tokens":0,"output_tokens":0}}})",
        R"({"timestamp":"2026-03-30T10:00:06Z","requestId":"r2","message":{"id":3,"usage":{"input_tokens":9}}})",
        R"({"timestamp":"2026-03-30T10:00:07Z","requestId":"","message":{"id":"","model":" ","usage":{"output_tokens":9223372036854775807}}})",
        R"({"timestamp":"2026-03-30T10:00:08Z","message":"usage"})",
        // Repeated and escaped keys: the first of each name counts.
        R"({"timestamp":"2026-03-30T10:00:09Z","timestamp":"x","request\u0049d":"r3","requestId":"r4","message":{"usage":{"input_tokens":2,"input_tokens":99},"model":"a","model":"b","id":"m3"},"message":{}})",
    };
    // The folder name "-src-app" gives a project name when no line carries a cwd.
    TempDir dir;
    fs::path path = dir.path() / "-src-app" / "s.jsonl";
    write_lines(path, lines);
    NameTable names;
    RecordBatch expected = batch_of(read_claude_transcript(path), names, AdjacentRepeat::Merge);
    // The asserted count checks that the whole-file reader takes these lines as the test assumes.
    // The last entry's input of 2 shows that the repeated-keys line counts with its first
    // input_tokens, not 99.
    ASSERT_EQ(expected.entries.size(), 6u);
    EXPECT_EQ(expected.entries[5].input_tokens, 2);
    UsageLogReader reader;
    RecordBatch batch;
    ASSERT_TRUE(reader.read_claude(path, 0, claude_transcript_session_key(path), std::nullopt, batch, names));
    expect_same_batches(batch, expected, "tricky lines");
    // These fields are outside expect_same_batches, so they are compared here for the tricky
    // lines.
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        EXPECT_EQ(batch.entries[i].has_cost, expected.entries[i].has_cost) << i;
        EXPECT_EQ(batch.entries[i].cost_usd, expected.entries[i].cost_usd) << i;
        EXPECT_EQ(batch.entries[i].has_key, expected.entries[i].has_key) << i;
        EXPECT_EQ(batch.entries[i].output_tokens, expected.entries[i].output_tokens) << i;
        EXPECT_EQ(batch.entries[i].cache_creation_tokens, expected.entries[i].cache_creation_tokens) << i;
    }
}

TEST(UsageLogReader, LinesLongerThanTheParsersRoom)
{
    // The parser takes room for 64 KiB lines at once; a longer line takes more.
    std::string text;
    // Lines of about 100, 200,000 and 70,000 bytes. input_tokens equals each line's padding size,
    // so an entry shows which line it came from. Both long lines exceed the 64 KiB mentioned
    // above.
    for (std::size_t size : { std::size_t { 100 }, std::size_t { 200'000 }, std::size_t { 70'000 } }) {
        text += R"({"timestamp":"2026-03-30T10:00:00Z","message":{"content":[{"type":"text","text":")"
            + std::string(size, 'x') + R"("}],"usage":{"input_tokens":)" + std::to_string(size) + "}}}\n";
    }
    TempDir dir;
    fs::path path = dir.path() / "-src-app" / "s.jsonl";
    testing::write_file(path, text);
    // The default block and a 4096-byte block, which makes the long lines cross many blocks.
    for (std::size_t block : { usage_read_block, std::size_t { 4096 } }) {
        UsageLogReader reader(block);
        NameTable names;
        RecordBatch batch;
        ASSERT_TRUE(reader.read_claude(path, 0, "s", "p", batch, names));
        // All three records must come back, so no line here is dropped for its length.
        ASSERT_EQ(batch.entries.size(), 3u);
        EXPECT_EQ(batch.entries[1].input_tokens, 200'000);
        EXPECT_EQ(batch.entries[2].input_tokens, 70'000);
    }
}

// Pages of the mapping present in memory.
std::size_t present_pages(const MappedBytes& bytes)
{
    // One status byte per 4096-byte page, rounded up. For example, 262,145 bytes need 65 entries.
    std::vector<unsigned char> pages((bytes.size() + 4095) / 4096);
    // If mincore fails the count is 0, so the lower-bound checks in the callers fail instead of
    // passing by accident.
    if (::mincore(bytes.data(), bytes.size(), pages.data()) != 0)
        return 0;
    std::size_t present = 0;
    for (unsigned char page : pages)
        present += page & 1;
    return present;
}

TEST(UsageLogReader, MakesPresentOnlyThePagesAReadFills)
{
    // The buffer's pages are made present before a read, as far as the read goes: a
    // short log (a tail read of a grown one) leaves the rest of the 256 KiB block
    // untouched, a long one takes the whole block.
    TempDir dir;
    fs::path small = dir.path() / "-src-app" / "small.jsonl";
    fs::path large = dir.path() / "-src-app" / "large.jsonl";
    const std::string line = R"({"timestamp":"2026-03-30T10:00:00Z","message":{"usage":{"input_tokens":3}}})"
                             "\n";
    // Two short lines fill one page of the buffer, or two if the read crosses a page boundary.
    // Those are the bounds given below.
    testing::write_file(small, line + line);
    std::string text;
    // At least two blocks of text, so the first read fills its whole block.
    while (text.size() < 2 * usage_read_block)
        text += line;
    testing::write_file(large, text);
    // Each tuple gives a path and the least and most pages allowed. A full block counts
    // usage_read_block / 4096 pages, with two pages of slack.
    for (const auto& [path, least, most] : { std::tuple { small, std::size_t { 1 }, std::size_t { 2 } },
             std::tuple { large, usage_read_block / 4096, usage_read_block / 4096 + 2 } }) {
        UsageLogReader reader;
        NameTable names;
        RecordBatch batch;
        ASSERT_TRUE(reader.read_claude(path, 0, "s", "p", batch, names));
        EXPECT_GE(batch.entries.size(), 1u);
        // take_buffer is called on an rvalue reader and hands out its buffer, so the reader is not
        // used after this.
        MappedBytes buffer = std::move(reader).take_buffer();
        // The buffer is at least a block even when the log is tiny, so only residency, not size,
        // shows how far the read went.
        ASSERT_GE(buffer.size(), usage_read_block);
        std::size_t present = present_pages(buffer);
        EXPECT_GE(present, least) << path;
        EXPECT_LE(present, most) << path;
    }
}

TEST(UsageLogReader, ClaudeFromEveryLineStart)
{
    fs::path path = fixture_path("claude/transcripts/twotools.jsonl");
    std::string text = testing::read_file(path);
    // A 4096-byte block makes reads from later line starts begin in the middle of the reader's
    // earlier blocks.
    UsageLogReader reader(4096);
    std::string session = claude_transcript_session_key(path);
    // Session and project are given on both sides, so only the reading differs.
    std::string project = claude_project_name(path);
    // The next start is the byte after each line feed. This relies on the fixture ending with a
    // line feed: on the last line, find returns that final feed and start becomes text.size().
    // Without one, npos + 1 would wrap to 0.
    for (std::size_t start = 0; start < text.size(); start = text.find('\n', start) + 1) {
        NameTable names;
        RecordBatch expected;
        // read_claude_transcript_from reads from the same offset and reports where it stopped,
        // which gives the expected records and end offset.
        auto chunk = read_claude_transcript_from(path, start);
        ASSERT_TRUE(chunk);
        for (const auto& record : chunk->records)
            append_usage_record(expected, record, names);
        RecordBatch batch;
        auto end = reader.read_claude(path, start, session, project, batch, names);
        ASSERT_TRUE(end);
        // Both readers must stop at the same byte, so a later read resumes at the same line.
        EXPECT_EQ(*end, chunk->end_offset);
        expect_same_batches(batch, expected, "from " + std::to_string(start));
    }
}

TEST(UsageLogReader, EscapedKeyAndUnfinishedLine)
{
    TempDir dir;
    fs::path path = dir.path() / "s.jsonl";
    std::string escaped
        = R"({"timestamp":"2026-03-30T10:00:00Z","requestId":"r1","message":{"id":"m1","\u0075sage":{"input_tokens":4}}})";
    std::string plain = R"({"timestamp":"2026-03-30T10:01:00Z","message":{"usage":{"output_tokens":9}}})";
    // The second line has no line feed yet.
    testing::write_file(path, escaped + "\n" + plain);
    UsageLogReader reader;
    NameTable names;
    RecordBatch batch;
    auto end = reader.read_claude(path, 0, "s", "p", batch, names);
    ASSERT_TRUE(end);
    ASSERT_EQ(batch.entries.size(), 1u) << "the escaped key is the usage key; the unfinished line waits";
    EXPECT_EQ(batch.entries[0].input_tokens, 4);
    // Only the first line and its feed are consumed, so the next read restarts at the start of the
    // unfinished line.
    EXPECT_EQ(*end, escaped.size() + 1) << "the offset stops after the last line feed";

    // Once its line feed arrives, the waiting line is read in full from the returned offset.
    testing::append_file(path, "\n");
    RecordBatch rest;
    end = reader.read_claude(path, *end, "s", "p", rest, names);
    ASSERT_TRUE(end);
    ASSERT_EQ(rest.entries.size(), 1u) << "the finished line is read whole on the next read";
    EXPECT_EQ(rest.entries[0].output_tokens, 9);
    EXPECT_EQ(*end, fs::file_size(path));

    RecordBatch none;
    // A read with no new bytes past the offset returns an empty optional, as does a read of a
    // missing file. Neither adds anything to the batch.
    EXPECT_FALSE(reader.read_claude(path, *end, "s", "p", none, names)) << "nothing beyond the offset";
    EXPECT_FALSE(reader.read_claude(dir.path() / "missing.jsonl", 0, "s", "p", none, names));
    EXPECT_TRUE(none.entries.empty());
}

TEST(UsageLogReader, ALineOverTheCapIsPassedOverAsItGrows)
{
    // A line still being written is left for the next read until it passes the cap;
    // from then on its bytes are dropped as they come, and the reads after it go on
    // past its line feed. The buffer holds at most the cap and a block or two of it.
    constexpr std::size_t cap = 64 * 1024;
    auto usage = [](int input) {
        return R"({"timestamp":"2026-03-30T10:00:00Z","message":{"usage":{"input_tokens":)" + std::to_string(input)
            + "}}}\n";
    };
    auto inputs = [](const RecordBatch& batch) {
        std::vector<int64_t> values;
        for (const UsageEntry& entry : batch.entries)
            values.push_back(entry.input_tokens);
        return values;
    };
    TempDir dir;
    fs::path path = dir.path() / "-src-app" / "s.jsonl";
    for (std::size_t block : { usage_read_block, std::size_t { 4096 } }) {
        SCOPED_TRACE(block);
        // head is a finished usage line followed by the start of a line whose string is still
        // open.
        const std::string head = usage(1) + R"({"type":"assistant","message":{"content":")";
        // With 40 KiB of padding the open line stays under the 64 KiB cap, so the reader waits for
        // it.
        testing::write_file(path, head + std::string(40 * 1024, 'x'));
        // The third argument sets the cap for this reader; the second is default-constructed.
        UsageLogReader reader(block, {}, cap);
        NameTable names;
        RecordBatch batch;
        auto end = reader.read_claude(path, 0, "s", "p", batch, names);
        ASSERT_TRUE(end);
        EXPECT_EQ(inputs(batch), std::vector<int64_t> { 1 });
        EXPECT_EQ(*end, usage(1).size()) << "the unfinished line under the cap waits for its line feed";

        // 2 MiB more takes the open line far past the cap. The read drops those bytes and reports
        // the end of the file, so the next read starts there.
        testing::append_file(path, std::string(2 * 1024 * 1024, 'x'));
        RecordBatch grown;
        end = reader.read_claude(path, *end, "s", "p", grown, names);
        ASSERT_TRUE(end);
        EXPECT_TRUE(grown.entries.empty());
        EXPECT_EQ(*end, fs::file_size(path)) << "past the cap the next read goes on where this one ended";

        // This closes the long line, then adds a usage line and a new unfinished line.
        testing::append_file(path, std::string(1000, 'x') + "\"}}\n" + usage(2) + R"({"pad":")");
        RecordBatch rest;
        end = reader.read_claude(path, *end, "s", "p", rest, names);
        ASSERT_TRUE(end);
        EXPECT_EQ(inputs(rest), std::vector<int64_t> { 2 }) << "the line after the long one is read";
        // The unfinished `{"pad":"` is 8 bytes, so the read stops 8 bytes short of the end of the
        // file.
        EXPECT_EQ(*end, fs::file_size(path) - std::string(R"({"pad":")").size());

        RecordBatch whole;
        // A new reader starting at 0 meets the whole over-cap line in one pass and must pass over
        // it in the same way.
        UsageLogReader fresh(block, {}, cap);
        ASSERT_TRUE(fresh.read_claude(path, 0, "s", "p", whole, names));
        EXPECT_EQ(inputs(whole), (std::vector<int64_t> { 1, 2 }))
            << "read from the start, the long line is passed over";

        MappedBytes buffer = std::move(reader).take_buffer();
        // With a 4096-byte block the bound is 65,536 + 8,192 + 65,536 bytes, or 34 pages, far
        // below the 512 pages that 2 MiB would need.
        EXPECT_LE(present_pages(buffer) * 4096, cap + 2 * block + 64 * 1024) << "never the whole line of 2 MiB";
    }
}

TEST(UsageLogReader, AReadFromInsideALinePassesOverItsRest)
{
    // An offset that is no line start (the byte before it is no line feed) lies inside a
    // line passed over for its length: the read starts after that line's line feed.
    const std::string first = R"({"timestamp":"2026-03-30T10:00:00Z","message":{"usage":{"input_tokens":5}}})";
    const std::string second = R"({"timestamp":"2026-03-30T10:00:01Z","message":{"usage":{"input_tokens":6}}})";
    TempDir dir;
    fs::path path = dir.path() / "s.jsonl";
    testing::write_file(path, first + "\n" + second + "\n");
    UsageLogReader reader;
    // Offsets run from 1 to first.size(). The last of these is the first line's own line feed,
    // whose preceding byte is '}', so it still lies inside the first line and the read begins at
    // the second.
    for (std::size_t offset = 1; offset <= first.size(); ++offset) {
        NameTable names;
        RecordBatch batch;
        auto end = reader.read_claude(path, offset, "s", "p", batch, names);
        ASSERT_TRUE(end) << offset;
        ASSERT_EQ(batch.entries.size(), 1u) << offset;
        EXPECT_EQ(batch.entries[0].input_tokens, 6) << offset;
        EXPECT_EQ(*end, fs::file_size(path)) << offset;
    }
}

TEST(UsageLogReader, ProjectAsTheHeadGivesIt)
{
    const std::string usage = R"({"timestamp":"2026-03-30T10:00:00Z","message":{"usage":{"input_tokens":4}}})";
    // A 20,000-byte first line, so a cwd on the next line lies outside the head that the project
    // name is taken from.
    const std::string padding = R"({"type":"attachment","text":")" + std::string(20000, 'x') + R"("})";
    struct Case {
        std::string text;
        const char* project;
        const char* why;
    };
    const Case cases[] = {
        { R"({"type":"user","cwd":"/src/web"})"
          "\n" + usage
                + "\n",
            "web", "the first line with a cwd" },
        { R"({"cwd":""})"
          "\n"
          R"({"cwd":"/src/a"})"
          "\n" + usage
                + "\n",
            "a", "an empty cwd does not count" },
        { usage + "\n", "home-me-app", "no cwd: the folder's name without its leading '-'" },
        { padding + "\n"
                + R"({"cwd":"/src/late"})"
                  "\n"
                + usage + "\n",
            "home-me-app", "a cwd beyond the head window is not seen" },
    };
    TempDir dir;
    UsageLogReader reader(4096);
    for (const auto& c : cases) {
        // The same folder for every case, so any difference in project comes from the text alone.
        // Each case overwrites the file.
        fs::path path = dir.path() / "-home-me-app" / "s.jsonl";
        testing::write_file(path, c.text);
        // The whole-file helper's answer is asserted first, so each case is known to mean what its
        // reason says.
        ASSERT_EQ(claude_project_name(path), c.project) << c.why;
        NameTable names;
        RecordBatch batch;
        // No project is given, so the reader must find the same name in its own head read.
        ASSERT_TRUE(reader.read_claude(path, 0, "s", std::nullopt, batch, names));
        ASSERT_EQ(batch.entries.size(), 1u);
        EXPECT_EQ(names.text(batch.entries[0].project), c.project) << c.why;
    }
}

TEST(UsageLogReader, AdjacentLinesOfOneRequestMerge)
{
    fs::path path = fixture_path("claude/transcripts/twotools.jsonl");
    UsageLogReader reader;
    NameTable names;
    RecordBatch batch;
    ASSERT_TRUE(reader.read_claude(path, 0, "s", "p", batch, names));
    // Merging keeps the tool calls of both lines but takes the usage counts from the first line
    // only.
    ASSERT_EQ(batch.entries.size(), 2u) << "two requests; the first written as two tool_use lines";
    std::vector<std::string> tools;
    for (NameId id : batch.tools_of(batch.entries[0]))
        tools.emplace_back(names.text(id));
    EXPECT_EQ(tools, (std::vector<std::string> { "Bash", "Bash" })) << "both lines' tool calls stay";
    EXPECT_EQ(batch.entries[0].cache_read_tokens, 14920) << "the usage is the first line's, once";
    EXPECT_EQ(batch.shells_of(batch.entries[0]).size(), 2u);
}

// A line alone in a log: the block reader's records against the whole-file reader's,
// and the count the whole-file reader gives, so that each case means what it says.
struct LineCase {
    std::string line;
    std::size_t records;
    const char* why;
};

// depth opening brackets followed by depth closing ones: valid JSON whose nesting is exactly
// depth. Six hundred exceeds the parser's limit; one hundred stays within it.
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(UsageLogReader, ClaudeLinesOfEveryShapeAsTheReaderTakesThem)
{
    // The shapes a reader that picks members out without a full parse could get wrong.
    const std::string time = R"("timestamp":"2026-03-30T10:00:00Z")";
    // A message member with an id and nonzero input and output counts. Each case rearranges or
    // damages the line around it.
    const std::string usage = R"("message":{"id":"m","usage":{"input_tokens":3,"output_tokens":4}})";
    // Several cases refuse the whole line over a bad value anywhere in it, even far from usage.
    // Zero records is expected there, as it is when every count reads as 0.
    const LineCase cases[] = {
        { "{" + usage + ",\"requestId\":\"r\"," + time + "}", 1, "members in another order" },
        { R"({"message":{"usage":{"output_tokens":4},"model":"x"},"time\u0073tamp":"2026-03-30T10:00:00Z"})", 1,
            "an escaped key is its unescaped name" },
        { R"({"m\u0065ssage":"x",)" + time + "," + usage + "}", 0, "an escaped key shadows the later plain one" },
        { "{\"message\":null," + time + "," + usage + "}", 0, "the first of two members counts, not the object" },
        { "{" + time
                + R"(,"timestamp":"x","message":{"usage":{"input_tokens":3,"input_tokens":7},"model":"a","model":"b"}})",
            1, "the first of two values counts" },
        { "{" + time + R"(,"message":{"usage":[1],"usage":{"input_tokens":3}}})", 0, "the first usage is an array" },
        { "{" + time
                + R"(,"usage":{"input_tokens":3},"message":{"content":[{"type":"tool_use","input":{"usage":{"input_tokens":3}}}]}})",
            0, "usage look-alikes outside the message" },
        { "{" + time + R"(,"data":{"message":{"usage":{"input_tokens":3}}}})", 0, "a message nested elsewhere" },
        { "{" + time + R"(,"message":{"usage":{"input_tokens":9223372036854775808,"output_tokens":1}}})", 1,
            "a count beyond int64 counts as 0" },
        { "{" + time + R"(,"message":{"usage":{"input_tokens":2.0,"output_tokens":-0}}})", 0,
            "a fraction and -0 count as 0" },
        { "{" + time + R"(,"x":1e400,)" + usage + "}", 0, "a number out of range anywhere refuses the line" },
        { "{" + time + R"(,"x":-9223372036854775809,)" + usage + "}", 0, "an integer below int64 refuses the line" },
        { "{" + time + R"(,"x":01,)" + usage + "}", 0, "a leading zero" },
        { "{" + time + R"(,"x":"\x",)" + usage + "}", 0, "an escape JSON does not have" },
        { "{" + time + R"(,"x":"\udc00",)" + usage + "}", 0, "a lone surrogate" },
        { "{" + time + ",\"x\":\"a\tb\"," + usage + "}", 0, "a raw control byte in a string" },
        { "{" + time + ",\"x\":\"\xc3\"," + usage + "}", 0, "invalid UTF-8 in a string" },
        { "{" + time + ",\"x\":" + nested(600) + "," + usage + "}", 0, "nesting beyond the parser's depth" },
        { "{" + time + ",\"x\":" + nested(100) + "," + usage + "}", 1, "deep nesting within the depth" },
        { "{" + time + "," + usage + ",}", 0, "a trailing comma" },
        { "{" + time + "," + usage + "}{}", 0, "two values on one line" },
        { "{" + time + "," + usage, 0, "cut before its last brace" },
        { "{" + time + ",\"message\":{\"usage\":{\"input_tokens\":", 0, "cut after a colon" },
        { "{" + time + ",\"message\":{\"id\":\"m", 0, "cut inside a string" },
        { " { \"timestamp\" : \"2026-03-30T10:00:00Z\" ,\t\"message\" : { \"usage\" : { \"input_tokens\" : 3 } } }\r",
            1, "white space around every token" },
        { R"({"isApiErrorMessage":"true","costUSD":"1",)" + time + "," + usage + "}", 1,
            "an error flag or a cost of the wrong type is not one" },
        { R"({"text":"\"usage\"",)" + time + "," + usage + "}", 1, "the key's text inside a string first" },
    };
    TempDir dir;
    UsageLogReader reader;
    for (const auto& c : cases) {
        fs::path path = dir.path() / "-src-app" / "s.jsonl";
        // The line feed is added here, so every case is a finished line, except where the text
        // itself is cut short.
        testing::write_file(path, c.line + "\n");
        NameTable names;
        // The expected side is built with the same NameTable the block read will use, so ids
        // compare.
        RecordBatch expected = batch_of(read_claude_transcript(path), names, AdjacentRepeat::Merge);
        ASSERT_EQ(expected.entries.size(), c.records) << c.why;
        RecordBatch batch;
        ASSERT_TRUE(reader.read_claude(path, 0, "s", std::nullopt, batch, names)) << c.why;
        expect_same_batches(batch, expected, c.why);
    }
}

TEST(UsageLogReader, CodexLinesOfEveryShapeAsTheReaderTakesThem)
{
    const std::string time = R"("timestamp":"2026-03-30T10:00:00Z")";
    const std::string counts = R"("info":{"last_token_usage":{"input_tokens":5,"output_tokens":1}})";
    // The counts sit under payload.info.last_token_usage in an event_msg line. The cases move,
    // duplicate or break these members.
    const std::string payload = R"("payload":{"type":"token_count",)" + counts + "}";
    const LineCase cases[] = {
        { "{" + payload + "," + time + ",\"type\":\"event_msg\"}", 1, "members in another order" },
        { "{\"ty\\u0070e\":\"event_msg\"," + time + "," + payload + "}", 1, "an escaped key is its unescaped name" },
        { "{\"type\":\"event_msg\"," + time + ",\"payload\":\"x\"," + payload + "}", 0, "the first payload counts" },
        { "{\"type\":\"event_msg\"," + time
                + R"(,"payload":{"type":"token_count","last_token_usage":{"input_tokens":5}}})",
            0, "the counts outside info" },
        { "{\"type\":\"event_msg\"," + time
                + R"(,"payload":{"type":"token_count","info":{"last_token_usage":null,"last_token_usage":{"input_tokens":5}}}})",
            0, "the first last_token_usage is null" },
        { "{\"type\":\"event_msg\"," + time
                + R"(,"payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":18446744073709551615,"output_tokens":2}}}})",
            1, "a count beyond int64 counts as 0" },
        { "{\"type\":\"event_msg\"," + time + ",\"x\":1e400," + payload + "}", 0, "a number out of range anywhere" },
        { "{\"type\":\"event_msg\"," + time + ",\"x\":" + nested(600) + "," + payload + "}", 0, "nesting too deep" },
        { "{\"type\":\"event_msg\"," + time + "," + payload, 0, "cut before its last brace" },
        { "{ \"type\" : \"event_msg\" , " + time + " , " + payload + " }", 1, "white space around tokens" },
    };
    TempDir dir;
    UsageLogReader reader;
    for (const auto& c : cases) {
        fs::path path = dir.path() / "rollout-shapes.jsonl";
        testing::write_file(path, c.line + "\n");
        NameTable names;
        RecordBatch expected = batch_of(read_codex_rollout(path), names, AdjacentRepeat::Keep);
        ASSERT_EQ(expected.entries.size(), c.records) << c.why;
        // A fresh state for each case, so tool calls or session data from one case cannot reach
        // the next.
        CodexLogState state = CodexLogState::at_start(path);
        RecordBatch batch;
        ASSERT_TRUE(reader.read_codex(path, 0, state, batch, names)) << c.why;
        expect_same_batches(batch, expected, c.why);
    }
}

TEST(UsageLogReader, CodexFixturesGiveTheReaderRecords)
{
    for (std::size_t block : { usage_read_block, std::size_t { 4096 } }) {
        UsageLogReader reader(block);
        for (const char* name : codex_fixtures) {
            fs::path path = fixture_path(std::string("codex/rollouts/") + name + ".jsonl");
            NameTable names;
            // Codex records use AdjacentRepeat::Keep, so adjacent token counts stay separate
            // entries.
            RecordBatch expected = batch_of(read_codex_rollout(path), names, AdjacentRepeat::Keep);
            RecordBatch batch;
            CodexLogState state = CodexLogState::at_start(path);
            ASSERT_TRUE(reader.read_codex(path, 0, state, batch, names)) << name;
            expect_same_batches(batch, expected, std::string(name) + " block " + std::to_string(block));
        }
    }
}

TEST(UsageLogReader, CodexWindowAsTheTailReaderGivesIt)
{
    UsageLogReader reader;
    int windows = 0;
    for (const char* name : codex_fixtures) {
        fs::path path = fixture_path(std::string("codex/rollouts/") + name + ".jsonl");
        // read_codex_window looks only at the end of the file. Its optional result must equal the
        // tail reader's, including which fixtures have none.
        auto window = reader.read_codex_window(path);
        windows += window ? 1 : 0;
        EXPECT_EQ(window, read_codex_rate_limits(path)) << name;
    }
    // Of the nine fixtures, eight have a window, so the loop checks both the present and absent
    // cases.
    EXPECT_EQ(windows, 8) << "every fixture but the API error has rate limits";
    UtcTime t = *parse_rfc3339("2026-03-30T10:00:00Z");
    auto window_line = [&](double used) {
        nlohmann::json payload = { { "type", "token_count" }, { "info", nullptr },
            { "rate_limits",
                { { "primary",
                    { { "used_percent", used }, { "window_minutes", 300 }, { "resets_at", 1774870000 } } } } } };
        return testing::codex_line("event_msg", t, payload);
    };
    std::string filler
        = testing::codex_line("event_msg", t, { { "type", "agent_message" }, { "message", std::string(1000, 'x') } });
    // A window line followed by at least 200,000 bytes of 1000-character agent messages, so the
    // window lies well before the tail.
    std::string early_only = window_line(10);
    while (early_only.size() < 200000)
        early_only += filler;
    // pop_back drops the final line feed of window_line(30), so the last window is unfinished yet
    // must still win over 20.
    std::string unterminated = filler + window_line(20) + window_line(30);
    unterminated.pop_back();
    TempDir dir;
    const std::pair<const char*, std::string> cases[] = {
        { "a window only in the first 50,000 of 200,000 bytes is not seen", early_only },
        { "the last piece counts without its line feed", unterminated },
        { "a window cut by the start of the tail does not parse", window_line(40).substr(10) + filler },
        { "an empty log", "" },
    };
    for (const auto& [why, text] : cases) {
        fs::path path = dir.path() / "rollout.jsonl";
        testing::write_file(path, text);
        EXPECT_EQ(reader.read_codex_window(path), read_codex_rate_limits(path)) << why;
    }
    EXPECT_FALSE(reader.read_codex_window(dir.path() / "missing.jsonl"));
}

// The window read_codex takes from the lines it reads, against the tail reader, on
// logs whose 128 KiB tail starts in every kind of place.
TEST(UsageLogReader, CodexWindowFromTheLinesReadAsTheTailReaderGivesIt)
{
    UtcTime t = *parse_rfc3339("2026-03-30T10:00:00Z");
    // A line of exactly `size` bytes (line feed included) carrying `value` in a member of that length.
    auto sized = [&](nlohmann::json payload, std::size_t size) {
        payload["note"] = "";
        std::string line = testing::codex_line("event_msg", t, payload);
        if (size > line.size())
            line.insert(line.find("\"note\":\"") + 8, size - line.size(), 'x');
        return line;
    };
    auto window = [&](double used, std::size_t size = 0) {
        nlohmann::json limits = { { "primary", { { "used_percent", used }, { "window_minutes", 300 } } } };
        return sized({ { "type", "token_count" }, { "info", nullptr }, { "rate_limits", limits } }, size);
    };
    // Lines of 4000 bytes while more than 8000 remain, then one line of the rest, which keeps the
    // last line long enough to pad to. For example, 60,000 gives 13 lines of 4000 and one of 8000.
    auto fillers = [&](std::size_t size) { // lines of exactly `size` bytes in all
        std::string text;
        for (; size > 8000; size -= 4000)
            text += sized({ { "type", "agent_message" } }, 4000);
        return size > 0 ? text + sized({ { "type", "agent_message" } }, size) : text;
    };
    // Most in_tail texts are built to be exactly tail bytes long, so the tail begins where
    // before_tail ends.
    const std::size_t tail = codex_rate_limit_tail;
    std::string w = window(20);
    std::string no_feed = fillers(60000);
    no_feed.pop_back();
    struct Case {
        const char* why;
        std::string before_tail;
        std::string in_tail;
        std::optional<double> used;
    };
    // Expected values are a hundredth of used_percent, as 20 gives 0.2 and 60 gives 0.6.
    const Case cases[] = {
        { "the tail starts at the window's line", fillers(60000), w + fillers(tail - w.size()), 0.2 },
        { "the tail starts inside the window's line", fillers(60000) + w.substr(0, 10),
            w.substr(10) + fillers(tail - w.size() + 10), std::nullopt },
        { "the tail starts on a line feed", no_feed, "\n" + w + fillers(tail - w.size() - 1), 0.2 },
        { "the cut end of a line parses on its own", fillers(60000) + R"({"pad":1} )", w + fillers(tail - w.size()),
            0.2 },
        { "an unfinished last line counts", fillers(60000), fillers(tail - w.size() + 1) + w.substr(0, w.size() - 1),
            0.2 },
        { "an unfinished last line begun before the tail", fillers(60000) + R"({"pad":1} )",
            window(60, tail + 1).substr(0, tail), 0.6 },
        { "the later window wins", fillers(60000), w + window(40) + fillers(tail - w.size() - window(40).size()), 0.4 },
        { "a window before the tail is not seen", window(10) + fillers(60000), fillers(tail), std::nullopt },
        { "a short log is all tail", "", window(50) + fillers(500) + w + fillers(500), 0.2 },
        { "an empty log", "", "", std::nullopt },
        // Lines over a cap of 64 KiB (the second reader's): passed over by the line reader, not by the tail's.
        { "the cut end of a line over the cap", fillers(60000) + R"({"pad":")" + std::string(100'000, 'x') + R"("} )",
            w + fillers(tail - w.size()), 0.2 },
        { "a line over the cap that ends in the tail", fillers(60000) + R"({"pad":")" + std::string(100'000, 'x'),
            std::string(5000, 'x') + "\"}\n" + w + fillers(tail - w.size() - 5002), 0.2 },
    };
    TempDir dir;
    fs::path path = dir.path() / "rollout-w.jsonl";
    // The default cap and a 64 KiB cap, each with both block sizes. Under the smaller cap the
    // padded 100,000-byte lines are over-cap lines.
    for (auto [block, cap] :
        { std::pair { usage_read_block, max_log_line_bytes }, std::pair { std::size_t { 4096 }, max_log_line_bytes },
            std::pair { usage_read_block, std::size_t { 65536 } },
            std::pair { std::size_t { 4096 }, std::size_t { 65536 } } }) {
        SCOPED_TRACE(std::to_string(block) + " " + std::to_string(cap));
        UsageLogReader reader(block, {}, cap);
        for (const auto& c : cases) {
            std::string text = c.before_tail + c.in_tail;
            testing::write_file(path, text);
            auto expected = read_codex_rate_limits(path);
            // The tail reader's own answer is asserted first, so each case is known to hold the
            // window it claims.
            ASSERT_EQ(expected ? std::optional<double>(expected->used) : std::nullopt, c.used) << c.why;
            UniqueFd fd = open_log_file(path);
            NameTable names;
            RecordBatch batch;
            CodexLogState state = CodexLogState::at_start(path);
            // found starts as an engaged, empty window. Cases expecting no window therefore
            // require read_codex to clear it, not just leave it unchanged.
            std::optional<RateLimitWindow> found = RateLimitWindow {};
            // This overload takes an open descriptor and the file size. Its return value is not
            // checked here; only the window it reports is.
            reader.read_codex(path, fd.get(), text.size(), 0, state, batch, names, &found);
            EXPECT_EQ(found, expected) << c.why << ", block " << block;
        }
        for (const char* name : codex_fixtures) {
            fs::path fixture = fixture_path(std::string("codex/rollouts/") + name + ".jsonl");
            UniqueFd fd = open_log_file(fixture);
            NameTable names;
            RecordBatch batch;
            CodexLogState state = CodexLogState::at_start(fixture);
            std::optional<RateLimitWindow> found;
            reader.read_codex(fixture, fd.get(), fs::file_size(fixture), 0, state, batch, names, &found);
            EXPECT_EQ(found, read_codex_rate_limits(fixture)) << name;
        }
    }
}

TEST(UsageLogReader, CodexLinesAsTheReaderTakesThem)
{
    // Lines that the rollout reader's rules treat one by one (its steps are repeated on
    // interned names by the block reader): the records, their names and the calls that
    // go with them must agree.
    const char* const lines[] = {
        R"({"timestamp":"2026-03-30T10:00:00Z","type":"session_meta","payload":{"id":"s1","cwd":"/src/one"}})",
        R"({"timestamp":"2026-03-30T10:00:01Z","type":"session_meta","payload":{"id":"","cwd":""}})",
        R"({"timestamp":"2026-03-30T10:00:02Z","type":"turn_context","payload":{"cwd":" /src/two/ ","model":"m2"}})",
        R"({"timestamp":"2026-03-30T10:00:03Z","type":"turn_context","payload":{"model":7,"model":"m3"}})",
        R"({"timestamp":"2026-03-30T10:00:04Z","type":"turn_context","payload":"x"})",
        R"({"timestamp":"2026-03-30T10:00:05Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"git status && make\"}"}})",
        R"({"timestamp":"2026-03-30T10:00:06Z","type":"response_item","payload":{"type":"function_call","name":"write_stdin","arguments":"not json"}})",
        R"({"timestamp":"2026-03-30T10:00:07Z","type":"response_item","payload":{"type":"function_call","name":"apply_patch"}})",
        R"({"timestamp":"2026-03-30T10:00:08Z","type":"response_item","payload":{"type":"function_call","name":"view_image","arguments":"{\"cmd\":\"ls\"}"}})",
        R"({"timestamp":"2026-03-30T10:00:09Z","type":"response_item","payload":{"type":"function_call_output","name":"x"}})",
        R"({"timestamp":"2026-03-30T10:00:10Z","type":"response_item","payload":{"type":"function_call","name":5}})",
        R"({"timestamp":"2026-03-30T10:00:11Z","type":"event_msg","payload":{"type":"patch_apply_end"}})",
        R"({"timestamp":"2026-03-30T10:00:12Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":100,"cached_input_tokens":150,"output_tokens":5}}}})",
        R"({"timestamp":"2026-03-30T10:00:13Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":0,"cached_input_tokens":0,"output_tokens":0}}}})",
        R"({"timestamp":"2026-03-30T10:00:14Z","type":"event_msg","payload":{"type":"token_count","info":null}})",
        R"({"timestamp":"bad","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":3}}}})",
        R"({"timestamp":"2026-03-30T10:00:15Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":-4,"cached_input_tokens":9,"output_tokens":1.5}}}})",
        R"({"timestamp":"2026-03-30T10:00:16Z","type":"event_msg","payload":{"type":"token_count","type":"x","info":{"last_token_usage":{"input_tokens":7,"input_tokens":8}}}})",
        R"({"timestamp":"2026-03-30T10:00:17Z","type":7,"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":9}}}})",
        R"({"timestamp":"2026-03-30T10:00:18Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":99999999999999999999}}}})",
        R"({"timestamp":"2026-03-30T10:00:19Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":11}}}} trailing)",
        R"({"timestamp":"2026-03-30T10:00:20Z","type":"event_msg","payload":{"type":"token\u005fcount","info":{"last_token_usage":{"input_tokens":12}}}})",
        R"({"timestamp":"2026-03-30T10:00:21Z","type":"event_msg","payload":{"type":"token_count","note":"\xff","info":{"last_token_usage":{"input_tokens":13}}}})",
    };
    TempDir dir;
    fs::path path = dir.path() / "rollout-lines.jsonl";
    write_lines(path, lines);
    NameTable names;
    RecordBatch expected = batch_of(read_codex_rollout(path), names, AdjacentRepeat::Keep);
    // The asserted count keeps the case list honest before the block reader is compared.
    ASSERT_EQ(expected.entries.size(), 4u) << "the counted events: 10:00:12, 10:00:15, 10:00:16 and the escaped one";
    UsageLogReader reader;
    CodexLogState state = CodexLogState::at_start(path);
    RecordBatch batch;
    // The batch and names are shared with the expected side, so ids line up.
    ASSERT_TRUE(reader.read_codex(path, 0, state, batch, names));
    expect_same_batches(batch, expected, "rollout lines");
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        EXPECT_EQ(batch.entries[i].output_tokens, expected.entries[i].output_tokens) << i;
        EXPECT_EQ(batch.entries[i].provider, UsageProvider::Codex) << i;
    }
}

TEST(UsageLogReader, CodexLinesSpeltWithEscapes)
{
    // Lines only an escape makes count are read as the rollout reader reads them.
    TempDir dir;
    fs::path path = dir.path() / "rollout-2.jsonl";
    std::string text
        = R"({"timestamp":"2026-03-30T10:00:00Z","type":"session\u005fmeta","payload":{"id":"s-esc","cwd":"/src/esc"}})"
          "\n"
          R"({"timestamp":"2026-03-30T10:00:01Z","type":"response_item","payload":{"type":"function\u005fcall","name":"apply_patch"}})"
          "\n"
          R"({"timestamp":"2026-03-30T10:00:02Z","type":"response_item","payload":{"type":"function_call_output","output":"token_count"}})"
          "\n"
          R"({"timestamp":"2026-03-30T10:00:03Z","type":"event_msg","payload":{"type":"token\u005fcount","info":{"last_token_usage":{"input_tokens":9}}}})"
          "\n";
    testing::write_file(path, text);
    NameTable names;
    RecordBatch expected = batch_of(read_codex_rollout(path), names, AdjacentRepeat::Keep);
    // Only the escaped token_count line counts. The function_call_output line whose output text is
    // token_count does not.
    ASSERT_EQ(expected.entries.size(), 1u);
    UsageLogReader reader;
    CodexLogState state = CodexLogState::at_start(path);
    RecordBatch batch;
    ASSERT_TRUE(reader.read_codex(path, 0, state, batch, names));
    expect_same_batches(batch, expected, "escaped values");
    EXPECT_EQ(names.text(batch.entries[0].session), "s-esc");
    // The escaped function_call with apply_patch is the one tool call carried into the record.
    EXPECT_EQ(batch.entries[0].tool_count, 1u);
}

TEST(UsageLogReader, CodexStateCarriesAcrossReads)
{
    // Every split point: the log read in two parts gives the records of one read.
    fs::path path = fixture_path("codex/rollouts/twotools.jsonl");
    std::string text = testing::read_file(path);
    TempDir dir;
    fs::path copy = dir.path() / "rollout-x.jsonl";
    NameTable names;
    RecordBatch expected = batch_of(read_codex_rollout(path), names, AdjacentRepeat::Keep);
    UsageLogReader reader(4096);
    // Each split falls just after a line feed, starting after the first line. As in the Claude
    // loop, the fixture's final line feed ends the loop.
    for (std::size_t split = text.find('\n') + 1; split < text.size(); split = text.find('\n', split) + 1) {
        // The copy holds only the part before the split, so the first read must stop exactly
        // there.
        testing::write_file(copy, text.substr(0, split));
        CodexLogState state = CodexLogState::at_start(copy);
        RecordBatch batch;
        auto end = reader.read_codex(copy, 0, state, batch, names);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, split);
        testing::append_file(copy, text.substr(split));
        // The second read continues with the same state and adds to the same batch, so together
        // the two reads must equal one whole read.
        end = reader.read_codex(copy, *end, state, batch, names);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, text.size());
        expect_same_batches(batch, expected, "split at " + std::to_string(split));
    }
}

TEST(UsageLogReader, ToolCallsBeforeAnAppendGoToTheNextTokenCount)
{
    TempDir dir;
    fs::path path = dir.path() / "rollout-1.jsonl";
    UtcTime t = *parse_rfc3339("2026-03-30T10:00:00Z");
    testing::write_file(path,
        testing::codex_meta_line("sess", "/src/app", t)
            + testing::codex_line("response_item", t,
                { { "type", "function_call" }, { "name", "exec_command" },
                    { "arguments", R"({"cmd":"git status && make"})" } }));
    UsageLogReader reader;
    NameTable names;
    RecordBatch batch;
    CodexLogState state = CodexLogState::at_start(path);
    // Only the meta line and a tool call exist yet, so no record comes out, but the call is kept
    // in state.
    auto end = reader.read_codex(path, 0, state, batch, names);
    ASSERT_TRUE(end);
    EXPECT_TRUE(batch.entries.empty());
    // exec_command is held as "Shell" until a token count arrives.
    EXPECT_EQ(state.tools, (std::vector<std::string> { "Shell" }));
    testing::append_file(path, testing::codex_token_count_line(t, 100, 40, 7));
    ASSERT_TRUE(reader.read_codex(path, *end, state, batch, names));
    ASSERT_EQ(batch.entries.size(), 1u);
    EXPECT_EQ(names.text(batch.entries[0].session), "sess");
    EXPECT_EQ(names.text(batch.entries[0].project), "app");
    // The tool call pending in state goes to the first token count after it, even across reads.
    EXPECT_EQ(batch.entries[0].tool_count, 1u) << "the call before the append belongs to this record";
    EXPECT_EQ(batch.entries[0].shell_count, 2u);
    // The record takes the pending calls, so state holds none afterwards.
    EXPECT_TRUE(state.tools.empty());
}

} // namespace
} // namespace havrel
