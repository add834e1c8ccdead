// Tests for the Codex rollout log readers.
#include <gtest/gtest.h>

#include "integration/log_fixture.h"
#include "integration/logs/rollouts.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// A fixed instant used as the timestamp of every generated line; the dereference needs the text to
// parse.
const UtcTime t0 = *parse_rfc3339("2026-12-13T14:02:33Z");

// Parses one line as a JSON object and passes it on with fixed session, project and model strings
// and one-entry tool and command lists. A line that is not an object gives no record before
// parse_codex_token_count is reached.
std::optional<UsageRecord> token_count(std::string_view line)
{
    JsonLineParser parser;
    auto object = parser.parse_object(line, LineStorage::Unpadded);
    if (!object)
        return std::nullopt;
    std::vector<std::string> tools { "Shell" };
    std::vector<std::string> commands { "ls" };
    return parse_codex_token_count(*object, "sid", "proj", "model", tools, commands);
}

// The arguments of codex_token_count_line are input, cached and output counts, as the first row
// shows: cached 150 against input 100 gives cache_read 100. All-zero counts give nothing, but a
// cached count alone is enough, even when the bound then cuts cache_read to 0.
TEST(ParseCodexTokenCount, Table)
{
    struct Case {
        std::string line;
        bool yields;
        int64_t input = 0, output = 0, cache_read = 0;
        const char* why;
    };
    const Case cases[] = {
        { testing::codex_token_count_line(t0, 100, 150, 7), true, 100, 7, 100, "cached is bounded by the input" },
        { testing::codex_token_count_line(t0, 9760, 8064, 55), true, 9760, 55, 8064, "input keeps its cached part" },
        { testing::codex_token_count_line(t0, 10, -4, 1), true, 10, 1, 0, "a negative cached count reads 0" },
        { testing::codex_token_count_line(t0, -10, 5, 1), true, -10, 1, 0, "bounded by max(input, 0)" },
        { testing::codex_token_count_line(t0, 0, 0, 0), false, 0, 0, 0, "all zero" },
        { testing::codex_token_count_line(t0, 0, 3, 0), true, 0, 0, 0, "a cached count alone still yields" },
        { R"({"type":"event_msg","timestamp":"2026-12-13T14:02:35Z","payload":{"type":"token_count","info":null}})",
            false, 0, 0, 0, "rate limits only" },
        { R"({"type":"event_msg","timestamp":"2026-12-13T14:02:35Z","payload":{"type":"token_count","info":{}}})",
            false, 0, 0, 0, "no last_token_usage" },
        { R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1}}}})",
            false, 0, 0, 0, "no timestamp" },
        { R"({"type":"other","timestamp":"2026-12-13T14:02:35Z","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1.5,"output_tokens":2}}}})",
            true, 0, 2, 0, "the line's own type is not looked at; 1.5 reads as 0" },
        { R"({"type":"event_msg","timestamp":"2026-12-13T14:02:35Z","payload":{"type":"agent_message","info":{"last_token_usage":{"input_tokens":1}}}})",
            false, 0, 0, 0, "another payload type" },
    };
    for (const Case& c : cases) {
        auto record = token_count(c.line);
        ASSERT_EQ(record.has_value(), c.yields) << c.why;
        if (!record)
            continue;
        EXPECT_EQ(record->input_tokens, c.input) << c.why;
        EXPECT_EQ(record->output_tokens, c.output) << c.why;
        EXPECT_EQ(record->cache_read_tokens, c.cache_read) << c.why;
        // These fields come out the same whatever the row.
        EXPECT_EQ(record->cache_creation_tokens, 0);
        EXPECT_EQ(record->provider, UsageProvider::Codex);
        EXPECT_EQ(record->dedupe_key, std::nullopt);
        EXPECT_EQ(record->cost_usd, std::nullopt);
        EXPECT_EQ(record->tools, std::vector<std::string> { "Shell" }) << "the lists given go to the record";
    }
}

// Each pipe-separated part of a string cmd contributes its first word, so "cargo test | tail"
// gives cargo and tail. An array cmd, text that is not JSON, or a command key instead of cmd gives
// nothing.
TEST(CodexCommandFromArguments, Cases)
{
    EXPECT_EQ(codex_command_from_arguments(R"({"cmd":"cargo test | tail","yield_time_ms":10000})"),
        (std::vector<std::string> { "cargo", "tail" }));
    EXPECT_TRUE(codex_command_from_arguments(R"({"cmd":["bash","-lc","ls"]})").empty()) << "cmd as an array";
    EXPECT_TRUE(codex_command_from_arguments("not json").empty());
    EXPECT_TRUE(codex_command_from_arguments(R"({"command":"ls"})").empty());
}

TEST(CodexFixtures, BasicRolloutRecords)
{
    // basic.jsonl yields two records. The session id, project and model come from its session_meta
    // and turn_context lines and apply to both.
    auto records = read_codex_rollout(testing::fixture_path("codex/rollouts/basic.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.session_id, "01a26fb6-6133-7ca1-8b52-096933b2a044") << "the session_meta id";
        EXPECT_EQ(record.project, "project");
        EXPECT_EQ(record.model, "gpt-5.1-codex") << "from turn_context";
    }
    EXPECT_EQ(records[0].timestamp, *parse_rfc3339("2026-12-13T14:02:35.283Z"));
    EXPECT_EQ(records[0].input_tokens, 9120);
    EXPECT_EQ(records[0].cache_read_tokens, 0);
    EXPECT_EQ(records[0].output_tokens, 55);
    // Only the first record has the Shell tool and the echo command, since the pending lists are
    // cleared once a record takes them.
    EXPECT_EQ(records[0].tools, std::vector<std::string> { "Shell" });
    EXPECT_EQ(records[0].shell_commands, std::vector<std::string> { "echo" });
    EXPECT_EQ(records[1].timestamp, *parse_rfc3339("2026-12-13T14:02:35.322Z"));
    EXPECT_EQ(records[1].input_tokens, 9760);
    EXPECT_EQ(records[1].cache_read_tokens, 8064);
    EXPECT_EQ(records[1].output_tokens, 55);
    EXPECT_TRUE(records[1].tools.empty()) << "the pending lists start empty after each record";
}

TEST(CodexFixtures, BasicRateLimitWindow)
{
    auto window = read_codex_rate_limits(testing::fixture_path("codex/rollouts/basic.jsonl"));
    ASSERT_TRUE(window);
    // used is a fraction: a used_percent of 50 reads as 0.5 in RateLimitEdgeCases. 18000 s is a
    // 300-minute window, and 7,200 s into it gives progress 7200 / 18000 = 0.4.
    EXPECT_DOUBLE_EQ(window->used, 0.125);
    EXPECT_EQ(window->window_seconds, 18000);
    EXPECT_EQ(window->resets_at, utc_from_unix(1797181355)) << "the last token_count's primary window";
    EXPECT_EQ(window->timestamp, *parse_rfc3339("2026-12-13T14:02:35.322Z"));
    EXPECT_DOUBLE_EQ(window->progress, 0.4) << "7,200 whole seconds into a 5-hour window";
}

TEST(CodexFixtures, SessionMetaOfEveryRollout)
{
    // The real session_meta line is about 22 KB: two thirds of the old 32 KiB window.
    auto meta = read_codex_session_meta(testing::fixture_path("codex/rollouts/basic.jsonl"));
    ASSERT_TRUE(meta);
    // The third member comes from the fixture's session_meta. The line built in the next test
    // lacks that field, and there it reads as empty.
    EXPECT_EQ(*meta, (CodexSessionMeta { "01a26fb6-6133-7ca1-8b52-096933b2a044", "/home/user/project", "codex_exec" }));
    // Every other fixture rollout must also give a nonempty id from its head.
    for (const char* name :
        { "apierror", "esc-noanswer", "fail", "resume", "tui-compact", "tui-esc-deny", "tui-escalate", "twotools" }) {
        auto other = read_codex_session_meta(testing::fixture_path(std::string("codex/rollouts/") + name + ".jsonl"));
        EXPECT_TRUE(other && !other->id.empty()) << name;
    }
}

// The file name's stem is the session id for records met before any session_meta.
class RolloutFileTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir.path() / "rollout-2026-12-13T14-02-33-stem.jsonl";
};

TEST_F(RolloutFileTest, SessionMetaLineLongerThanTheOldWindow)
{
    json meta = { { "timestamp", "2026-12-13T14:02:33Z" }, { "type", "session_meta" },
        { "payload", { { "base_instructions", std::string(100000, 'i') }, { "id", "long-id" }, { "cwd", "/w" } } } };
    // A 100,000-byte field makes the first line far longer than 32 KiB. A token_count line follows
    // it, so the head read has more beyond the line end.
    testing::write_file(path, meta.dump() + "\n" + testing::codex_token_count_line(t0, 1, 0, 1));
    EXPECT_EQ(read_codex_session_meta(path), (CodexSessionMeta { "long-id", "/w", "" }))
        << "the head read goes on to the first line end";

    json huge = meta;
    // A field of codex_head_limit bytes alone pushes the line past the limit, so no line end is
    // found within it and nothing is returned.
    huge["payload"]["base_instructions"] = std::string(codex_head_limit, 'i');
    testing::write_file(path, huge.dump() + "\n");
    EXPECT_EQ(read_codex_session_meta(path), std::nullopt) << "bounded at 1 MiB";
}

TEST_F(RolloutFileTest, SessionMetaSearchRules)
{
    struct Case {
        std::string content;
        std::optional<CodexSessionMeta> meta;
        const char* why;
    };
    // Lines are searched in order. A session_meta without payload stops the search with nothing,
    // while an empty id or a payload that is not an object is passed over.
    const Case cases[] = {
        { testing::codex_line("turn_context", t0) + testing::codex_meta_line("a", "", t0),
            CodexSessionMeta { "a", "", "codex_exec" }, "a later session_meta line, empty cwd" },
        { R"({"type":"session_meta"})"
          "\n" + testing::codex_meta_line("a", "/w", t0),
            std::nullopt, "a session_meta without payload ends the search" },
        { R"({"type":"session_meta","payload":{"id":""}})"
          "\n" + testing::codex_meta_line("b", "/w", t0),
            CodexSessionMeta { "b", "/w", "codex_exec" }, "an empty id goes on searching" },
        { R"({"type":"session_meta","payload":"x"})"
          "\n" + testing::codex_meta_line("c", "/w", t0),
            CodexSessionMeta { "c", "/w", "codex_exec" }, "a payload that is no object goes on searching" },
        { testing::codex_token_count_line(t0, 1, 0, 1), std::nullopt, "no session_meta" },
        { "", std::nullopt, "empty" },
    };
    for (const Case& c : cases) {
        testing::write_file(path, c.content);
        EXPECT_EQ(read_codex_session_meta(path), c.meta) << c.why;
    }
    // A missing file gives nothing, as an empty file does.
    EXPECT_EQ(read_codex_session_meta(dir.path() / "missing.jsonl"), std::nullopt);
}

TEST_F(RolloutFileTest, ToolsGoToTheNextTokenCount)
{
    // exec_command becomes the Shell tool and its cmd gives npm and git. apply_patch becomes Edit,
    // and a call name with no mapping, such as web_search, is kept as is.
    json exec = { { "type", "function_call" }, { "name", "exec_command" },
        { "arguments", R"({"cmd":"npm test && git diff"})" } };
    json patch = { { "type", "function_call" }, { "name", "apply_patch" }, { "arguments", "{}" } };
    json other = { { "type", "function_call" }, { "name", "web_search" } };
    // Records: the first token_count (input 5) comes before any session_meta or turn_context. The
    // second (10) takes the three calls above it. The third (20) follows the turn_context, the
    // patch_apply_end and a token_count whose info is null.
    testing::write_file(path,
        testing::codex_token_count_line(t0, 5, 0, 1) // before any session_meta or turn_context
            + testing::codex_line("response_item", t0, exec) + testing::codex_event_line("agent_message", t0)
            + testing::codex_line("response_item", t0, patch) + testing::codex_line("response_item", t0, other)
            + testing::codex_token_count_line(t0, 10, 0, 2)
            + testing::codex_line("turn_context", t0, { { "cwd", "/w/app" }, { "model", "gpt-x" } })
            + testing::codex_event_line("patch_apply_end", t0)
            + testing::codex_line("event_msg", t0, { { "type", "token_count" }, { "info", nullptr } })
            + testing::codex_token_count_line(t0, 20, 0, 3));
    auto records = read_codex_rollout(path);
    ASSERT_EQ(records.size(), 3u);
    // With no session_meta yet, the session id is the file stem, and project and model both read
    // Codex.
    EXPECT_EQ(records[0].session_id, "rollout-2026-12-13T14-02-33-stem") << "the file stem before a session_meta";
    EXPECT_EQ(records[0].project, "Codex");
    EXPECT_EQ(records[0].model, "Codex");
    EXPECT_TRUE(records[0].tools.empty());
    EXPECT_EQ(records[1].tools, (std::vector<std::string> { "Shell", "Edit", "web_search" }));
    EXPECT_EQ(records[1].shell_commands, (std::vector<std::string> { "npm", "git" }));
    // The turn_context's cwd /w/app gives project app, its last path part, and its model gives
    // gpt-x.
    EXPECT_EQ(records[2].project, "app");
    EXPECT_EQ(records[2].model, "gpt-x");
    EXPECT_EQ(records[2].tools, std::vector<std::string> { "Edit" })
        << "patch_apply_end adds Edit; a token_count without a record keeps the pending list";
}

// Roots are walked in the order given. Within a, the 12 December file comes before the 13th and
// r1's two lines keep their order, giving 1, 11, 2, 3.
TEST(CodexSessionEvents, WalksRootsInOrderWithCutoff)
{
    TempDir a, b;
    UtcTime now = testing::real_now();
    testing::write_file(a.path() / "2026/12/13/r2.jsonl", testing::codex_token_count_line(t0, 2, 0, 0));
    testing::write_file(a.path() / "2026/12/12/r1.jsonl",
        testing::codex_token_count_line(t0, 1, 0, 0) + testing::codex_token_count_line(t0, 11, 0, 0));
    testing::write_file(a.path() / "2026/12/01/old.jsonl", testing::codex_token_count_line(t0, 99, 0, 0));
    // old.jsonl was last modified 48 hours ago, before the one-hour cutoff, so its input of 99
    // never appears. The other files were just written and are newer.
    testing::set_mtime(a.path() / "2026/12/01/old.jsonl", now - std::chrono::hours(48));
    testing::write_file(b.path() / "r3.jsonl", testing::codex_token_count_line(t0, 3, 0, 0));
    CodexSessionEvents events({ a.path(), b.path() }, now - std::chrono::hours(1));
    std::vector<int64_t> inputs;
    while (auto record = events.next())
        inputs.push_back(record->input_tokens);
    EXPECT_EQ(inputs, (std::vector<int64_t> { 1, 11, 2, 3 }));
}

TEST_F(RolloutFileTest, RateLimitEdgeCases)
{
    // Builds a token_count event with null info and only a primary rate-limit window, stamped with
    // the timestamp given.
    auto limits_line = [](std::string_view ts, json primary) {
        json line = { { "timestamp", ts }, { "type", "event_msg" },
            { "payload",
                { { "type", "token_count" }, { "info", nullptr }, { "rate_limits", { { "primary", primary } } } } } };
        return line.dump() + "\n";
    };
    // resets_at 1,000,000 s after the epoch; the event at 999,000 s.
    const std::string event_ts = format_rfc3339(utc_from_unix(999'000));
    struct Case {
        json primary;
        std::optional<int64_t> window_seconds;
        double progress;
        const char* why;
    };
    // The window starts at resets_at minus its length. For 60 minutes that is 1,000,000 - 3,600 =
    // 996,400, and the event at 999,000 lies 2,600 s in. A window of 0 or -5 minutes reads as 60
    // s, so its start, 999,940, is after the event and progress is 0. A 10-minute window ending at
    // 998,000 ends before the event, so progress is 1.0.
    const Case cases[] = {
        { { { "used_percent", 50 }, { "window_minutes", 0 }, { "resets_at", 1'000'000 } }, 60, 0.0,
            "window_minutes 0 gives 60 s; the event lies before the window" },
        { { { "used_percent", 50 }, { "window_minutes", -5 }, { "resets_at", 1'000'000 } }, 60, 0.0, "-5 too" },
        { { { "used_percent", 50 }, { "window_minutes", 60 }, { "resets_at", 1'000'000 } }, 3600, 2600.0 / 3600,
            "whole seconds into the window" },
        { { { "used_percent", 50 }, { "window_minutes", 10 }, { "resets_at", 998'000 } }, 600, 1.0,
            "a reset more than one window before the event gives 1.0" },
        { { { "used_percent", 50 }, { "window_minutes", 10 } }, 600, 0.0, "no reset time gives 0" },
        { { { "used_percent", 50 }, { "window_minutes", 10 }, { "resets_at", 1.5 } }, 600, 0.0,
            "a fractional reset time is absent" },
        { { { "used_percent", 50 }, { "window_minutes", 10.5 } }, std::nullopt, 0, "a fractional window disqualifies" },
        { { { "used_percent", "50" }, { "window_minutes", 10 } }, std::nullopt, 0, "used_percent must be a number" },
        { { { "window_minutes", 10 } }, std::nullopt, 0, "no used_percent" },
    };
    for (const Case& c : cases) {
        testing::write_file(path, limits_line(event_ts, c.primary));
        auto window = read_codex_rate_limits(path);
        ASSERT_EQ(window.has_value(), c.window_seconds.has_value()) << c.why;
        if (!window)
            continue;
        EXPECT_EQ(window->window_seconds, *c.window_seconds) << c.why;
        EXPECT_DOUBLE_EQ(window->progress, c.progress) << c.why;
        // A used_percent of 50 reads as 0.5 in every row that yields.
        EXPECT_DOUBLE_EQ(window->used, 0.5) << c.why;
    }
}

TEST_F(RolloutFileTest, RateLimitOnlyInTheTail)
{
    json primary = { { "used_percent", 10.0 }, { "window_minutes", 300 }, { "resets_at", 1'800'000'000 } };
    json line = { { "timestamp", "2026-12-13T14:02:35Z" }, { "type", "event_msg" },
        { "payload", { { "type", "token_count" }, { "rate_limits", { { "primary", primary } } } } } };
    std::string content = line.dump() + "\n";
    std::string filler_line = testing::codex_event_line("agent_message", t0);
    // Filler agent_message lines grow the file to at least 200,000 bytes. The rate-limit line at
    // the start then lies more than 131,072 bytes from the end.
    while (content.size() < 200000)
        content += filler_line;
    testing::write_file(path, content);
    EXPECT_EQ(read_codex_rate_limits(path), std::nullopt) << "the window lies before the last 131,072 bytes";
    // The same line appended near the end falls inside the tail that is searched.
    testing::append_file(path, line.dump() + "\n" + filler_line);
    EXPECT_TRUE(read_codex_rate_limits(path));
    // An empty file has no tail to search.
    testing::write_file(path, "");
    EXPECT_EQ(read_codex_rate_limits(path), std::nullopt);
}

TEST(RateLimitScan, LatestTimestampWinsAcrossFiles)
{
    TempDir root;
    auto write = [&](const char* name, const char* ts, double used) {
        json primary = { { "used_percent", used }, { "window_minutes", 300 } };
        json line = { { "timestamp", ts }, { "type", "event_msg" },
            { "payload", { { "type", "token_count" }, { "rate_limits", { { "primary", primary } } } } } };
        testing::write_file(root.path() / name, line.dump() + "\n");
    };
    // The timestamps 10:00, 12:00, 11:00 and 12:00 tie b and d at the latest. d's used_percent of
    // 40 wins, read as 0.4.
    write("a/1.jsonl", "2026-12-13T10:00:00Z", 10);
    write("b/2.jsonl", "2026-12-13T12:00:00Z", 20);
    write("c/3.jsonl", "2026-12-13T11:00:00Z", 30);
    write("d/4.jsonl", "2026-12-13T12:00:00Z", 40);
    // A file with no rate-limit line is passed over, so a root holding only that file yields
    // nothing.
    testing::write_file(root.path() / "e/none.jsonl", "{}\n");
    auto window = newest_rate_limit_window(root.path());
    ASSERT_TRUE(window);
    EXPECT_DOUBLE_EQ(window->used, 0.4) << "the latest timestamp; on a tie the file met later";
    EXPECT_EQ(newest_rate_limit_window(root.path() / "e"), std::nullopt);
}

} // namespace
} // namespace havrel
