// Tests of the hook command's pieces: arguments, session key, event rules, cache use, summaries, subtitle, socket
// exchange and answer.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process.h"
#include "common/unicode.h"
#include "common/unique_fd.h"
#include "intake/hook_command.h"
#include "intake/socket_server.h"
#include "support/isolation.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TempHome;
using Env = std::map<std::string, std::string>;

// Bounds every wait so that a fault fails a test instead of hanging it.
constexpr int wait_bound_ms = 10000;

// Parses JSON for a test; a parse failure is a non-fatal test failure that shows the error and the
// text, and the caller gets a default Json so the test can go on and report further mismatches.
Json json(std::string_view text)
{
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error() << ": " << text;
    return parsed.ok() ? parsed.release_value() : Json();
}

// Reads a whole file as bytes; a file that cannot be opened gives an empty text, which the cache
// checks below pass on to parse_tool_id_cache.
std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lambda owns the moved map, so the lookup stays valid after the caller's map is gone. An
// absent name gives nullopt, but a name set to "" gives an empty string, and the plan-update check
// relies on that difference.
EnvLookup env_of(Env values)
{
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

// Copies a list of C strings into the argument vector form that parse_hook_source, run_hook and
// hook_message_for take.
std::vector<std::string> args_of(std::initializer_list<const char*> list)
{
    return { list.begin(), list.end() };
}

// A context over private paths, so no test touches the fixed ones in /tmp.
class HookTest : public ::testing::Test {
protected:
    // Each call builds a fresh context, but every call in one test gets the same paths under the
    // test's own folder. The Claude and Codex caches are kept in separate files. An id remembered
    // by one message() call is therefore found by a later one, and the two sources never share
    // ids.
    HookContext context(Env env = {}) const
    {
        HookContext c;
        c.socket_path = m_dir.path() / "island.sock";
        c.claude_cache_path = m_dir.path() / "claude-cache.json";
        c.codex_cache_path = m_dir.path() / "codex-cache.json";
        c.env = env_of(std::move(env));
        c.home = m_dir.path() / "home";
        // The manual clock only moves when a test moves it, so nothing in the hook times out on
        // its own.
        c.clock = &m_clock;
        // Bounds the hook's socket wait so that a listener that never answers fails the test
        // instead of hanging it.
        c.socket_timeout = std::chrono::milliseconds(wait_bound_ms);
        return c;
    }

    // Runs the hook's pipeline as `--source <source>` on the payload without touching the socket;
    // nullopt means the command would send nothing.
    std::optional<IslandEvent> message(std::string_view source, std::string_view payload, Env env = {}) const
    {
        std::vector<std::string> args { "--source", std::string(source) };
        return hook_message_for(args, payload, context(std::move(env)));
    }

    // Private folder for the socket, both caches and the home folder; each test gets its own.
    TempDir m_dir;
    ManualClock m_clock;
};

// --- arguments and guards

TEST(HookSourceTest, LastSourceWinsAndOnlyExactNamesCount)
{
    // One argument vector, the source expected from it (nullopt for none), and the reason shown on
    // a mismatch.
    struct Case {
        std::vector<std::string> args;
        std::optional<HookSource> source;
        const char* why;
    };
    const Case cases[] = {
        { args_of({ "--source", "claude" }), HookSource::Claude, "the plain form" },
        { args_of({ "--source", "codex" }), HookSource::Codex, "the plain form" },
        { args_of({ "--source", "claude", "--source", "codex" }), HookSource::Codex, "the last --source wins" },
        { args_of({ "-v", "--source", "codex", "extra" }), HookSource::Codex, "other arguments are ignored" },
        { args_of({ "--source" }), std::nullopt, "a lone --source gives no source" },
        { args_of({ "--source", "codex", "--source" }), std::nullopt, "a trailing --source clears the source" },
        { args_of({ "--source", "Claude" }), std::nullopt, "names are case-sensitive" },
        { args_of({ "--source", "--source" }), std::nullopt, "--source takes the next argument as the source" },
        { args_of({ "claude" }), std::nullopt, "a source needs --source" },
    };
    // Each case is checked on its own; parse_hook_source keeps no state between calls.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_hook_source(c.args), c.source) << c.why;
    }
}

TEST_F(HookTest, PlanUpdateVariableAndBadInputSendNothing)
{
    // The control case shows that the payload alone would be sent, so the two refusals below come
    // from the variable and not from the payload.
    constexpr std::string_view stop = R"({"hook_event_name":"Stop","session_id":"abc"})";
    ASSERT_TRUE(message("claude", stop)) << "the control case sends";
    // Only the presence of HAVREL_PLAN_UPDATE counts: env_of returns "" here, not nullopt, and the
    // event is still dropped.
    EXPECT_FALSE(message("claude", stop, { { "HAVREL_PLAN_UPDATE", "" } }))
        << "the headless runs of plan-update must not report themselves, even with an empty value";
    EXPECT_FALSE(message("claude", stop, { { "HAVREL_PLAN_UPDATE", "1" } }));

    // Empty, blank, truncated, followed by extra text after the object, and bytes that are no
    // valid JSON text in front of or inside it: each of these must end the command without an
    // event.
    const std::string bad_inputs[]
        = { "", "   ", "{", R"({"session_id":"a"} x)", "{\"cwd\":\"\xff\"}", "\xef\xbb\xbf{}" };
    for (const auto& input : bad_inputs)
        EXPECT_FALSE(message("codex", input)) << "unreadable input ends the command: " << input;

    // "[1]" is well-formed JSON but has no fields, so every field falls back: the session and
    // status become "unknown" and cwd becomes empty.
    auto not_an_object = message("codex", "[1]");
    ASSERT_TRUE(not_an_object) << "valid JSON that is no object has no fields, but is still an event";
    EXPECT_EQ(not_an_object->session_id, "unknown");
    EXPECT_EQ(not_an_object->status, "unknown");
    EXPECT_EQ(not_an_object->cwd, "");
}

// --- session key

TEST(HookSessionKeyTest, TerminalIdComesFirstThenPayloadThenUnknown)
{
    // Terminal variables, the payload's session id (nullopt for absent), the expected key, and the
    // reason for it.
    struct Case {
        Env env;
        std::optional<std::string> payload_session;
        std::string key;
        const char* why;
    };
    // An iTerm2 value has a prefix, a colon and an id. Only the part after the first colon becomes
    // the key.
    const std::string iterm = "w0t1p0:0F1E2D3C-AAAA-BBBB-CCCC-0123456789AB";
    const Case cases[] = {
        { {}, "abc", "abc", "without a terminal the agent's session id is the key" },
        { {}, std::nullopt, "unknown", "nothing at all gives unknown" },
        { { { "ITERM_SESSION_ID", iterm } }, "abc", "0F1E2D3C-AAAA-BBBB-CCCC-0123456789AB",
            "the iTerm2 id is the part after the first colon" },
        { { { "ITERM_SESSION_ID", iterm }, { "WEZTERM_PANE", "7" } }, "abc", "7", "WezTerm wins over iTerm2" },
        { { { "ITERM_SESSION_ID", "a:b:c" } }, "abc", "b:c", "only the first colon splits" },
        { { { "ITERM_SESSION_ID", "SESSION" } }, "abc", "SESSION", "without a colon the whole value counts" },
        { { { "ITERM_SESSION_ID", "w0t0p0:" } }, "abc", "abc", "an empty part after the colon is skipped" },
        { { { "WEZTERM_PANE", "" }, { "ITERM_SESSION_ID", "x:y" } }, "abc", "y", "an empty pane is skipped" },
        { { { "WEZTERM_PANE", "\xff" } }, "abc", "abc", "a pane that is not UTF-8 is skipped" },
        { { { "ITERM_SESSION_ID", "x:\xff" } }, std::nullopt, "unknown", "an iTerm2 id that is not UTF-8 is skipped" },
    };
    // Only session_id is set in the payload, so any other key must come from the environment.
    for (const auto& c : cases) {
        HookPayload payload;
        payload.session_id = c.payload_session;
        EXPECT_EQ(hook_session_key(env_of(c.env), payload), c.key) << c.why;
    }
}

TEST_F(HookTest, EmptyPayloadSessionIdCountsAsAbsent)
{
    // Both session_id and cwd are present but empty.
    auto sent = message("claude", R"({"hook_event_name":"Stop","session_id":"","cwd":""})");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->session_id, "unknown");
    // The empty id is neither the key nor the Claude id: it is treated like an absent one.
    EXPECT_EQ(sent->claude_session_id, std::nullopt) << "an empty text is no session id";
    EXPECT_EQ(sent->cwd, "") << "cwd is always sent";
}

// --- event rules

TEST(HookEventRuleTest, StatusWordsOfBothSources)
{
    // An event name, with the status word each source's rule gives it.
    struct Case {
        std::string_view name;
        std::string_view claude;
        std::string_view codex;
    };
    // Codex knows only PreToolUse, PostToolUse, UserPromptSubmit, Stop, PermissionRequest and
    // SessionStart. Every other name, and any name with a different case, maps to "unknown" for
    // it.
    const Case cases[] = {
        { "PreToolUse", "running_tool", "running_tool" },
        { "PostToolUse", "processing", "processing" },
        { "PostToolUseFailure", "processing", "unknown" },
        { "UserPromptSubmit", "processing", "processing" },
        { "SubagentStart", "processing", "unknown" },
        { "SubagentStop", "processing", "unknown" },
        { "PostCompact", "processing", "unknown" },
        { "PreCompact", "compacting", "unknown" },
        { "Stop", "waiting_for_input", "waiting_for_input" },
        { "StopFailure", "waiting_for_input", "unknown" },
        { "Notification", "waiting_for_input", "unknown" },
        { "PermissionRequest", "waiting_for_approval", "waiting_for_approval" },
        { "SessionStart", "idle", "idle" },
        { "SessionEnd", "ended", "unknown" },
        { "stop", "unknown", "unknown" }, // names are case-sensitive
        { "MessageDisplay", "unknown", "unknown" },
        { "", "unknown", "unknown" },
    };
    // The same name is looked up under both sources, so a rule present for only one of them shows
    // up as a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(hook_event_rule(HookSource::Claude, c.name).status, c.claude) << "claude " << c.name;
        EXPECT_EQ(hook_event_rule(HookSource::Codex, c.name).status, c.codex) << "codex " << c.name;
    }
}

// The facts that let the agent find the terminal later: read from the environment and the
// process tree only, so a Linux terminal without a pane variable is still found.
TEST_F(HookTest, TerminalFactsComeFromTheEnvironmentAndTheParentChain)
{
    // Every terminal variable is set at once. The expected facts below show that TMUX is cut at
    // its first comma and that WINDOWID is read as a decimal number.
    HookContext with_env = context({ { "WINDOWID", "4194310" }, { "TMUX", "/tmp/tmux-0/default,4242,0" },
        { "TMUX_PANE", "%3" }, { "KITTY_WINDOW_ID", "2" }, { "KITTY_LISTEN_ON", "unix:/tmp/kitty-1" },
        { "WEZTERM_UNIX_SOCKET", "/run/user/0/wezterm/sock" },
        { "GNOME_TERMINAL_SCREEN", "/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69" },
        { "GNOME_TERMINAL_SERVICE", ":1.2" } });
    // Injected chain of two ancestors. The second has no readable start time, so it checks how a
    // gap is filled.
    with_env.ancestors = [] {
        return std::vector<ProcessAncestor> { { .pid = 812, .start = 4711 }, { .pid = 790, .start = std::nullopt } };
    };
    // Injected boot id, so the expected facts do not depend on the machine the test runs on.
    with_env.boot_id = [] { return std::optional<std::string>("b0"); };
    const std::vector<std::string> args { "--source", "claude" };
    auto sent = hook_message_for(args, R"({"hook_event_name":"PreToolUse","session_id":"abc"})", with_env);
    ASSERT_TRUE(sent);
    // The ancestors and their start times are two parallel lists: the missing start time becomes
    // 0, not a dropped entry.
    EXPECT_EQ(sent->terminal,
        (TerminalFacts { .window_id = 4194310,
            .ancestors = { 812, 790 },
            .ancestor_starts = { 4711, 0 },
            .boot_id = "b0",
            .tmux_socket = "/tmp/tmux-0/default",
            .tmux_pane = "%3",
            .kitty_window_id = "2",
            .kitty_listen_on = "unix:/tmp/kitty-1",
            .wezterm_socket = "/run/user/0/wezterm/sock",
            .gnome_terminal_screen = "/org/gnome/Terminal/screen/361281af_aa29_4fe0_8afd_4c97dbf19d69",
            .gnome_terminal_service = ":1.2" }))
        << "a start time that cannot be read is 0, so the list still pairs with the ancestors";
    EXPECT_EQ(sent->session_id, "abc") << "the facts do not change the session key";

    // The plain test context has no terminal variables, and this message is expected to carry no
    // terminal facts at all.
    auto bare = message("claude", R"({"hook_event_name":"Stop","session_id":"abc"})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->terminal) << "nothing recorded, nothing sent";

    // The environment, the facts expected from it alone, and the reason.
    struct Case {
        Env env;
        TerminalFacts facts;
        const char* why;
    };
    const Case cases[] = {
        { { { "WINDOWID", "0x400006" } }, {}, "WINDOWID is decimal" },
        { { { "WINDOWID", "0" } }, {}, "0 names no window" },
        { { { "WINDOWID", "" } }, {}, "an empty value is no fact" },
        { { { "TMUX_PANE", "%1" } }, {}, "a pane without TMUX is no tmux pane" },
        { { { "TMUX", "/s,1,0" } }, { .tmux_socket = "/s" }, "the socket is TMUX up to its first comma" },
        { { { "TMUX", ",1,0" }, { "TMUX_PANE", "%1" } }, { .tmux_pane = "%1" }, "an empty socket is left out" },
        { { { "WEZTERM_PANE", "7" } }, { .wezterm_pane = "7" }, "WezTerm's pane" },
        { { { "KITTY_WINDOW_ID", "\xff" } }, {}, "invalid UTF-8 is no fact" },
    };
    // terminal_facts gets an empty second argument, so each case checks the environment rules by
    // themselves; an empty expected value means no facts.
    for (const auto& c : cases)
        EXPECT_EQ(terminal_facts(env_of(c.env), {}), c.facts) << c.why;
}

// The real context reads the chain from /proc: the command's parent first.
TEST(HookContextTest, FromProcessRecordsTheParentChain)
{
    // Reads the real process chain of the test binary through the production context.
    const auto chain = HookContext::from_process().ancestors();
    // Under init there is no parent chain to compare with, so the checks below would mean nothing.
    if (::getppid() <= 1)
        GTEST_SKIP() << "the test runs directly under init";
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front().pid, ::getppid());
    EXPECT_LE(chain.size(), max_terminal_ancestors);
    // Walking stops at init, so pid 1 never appears in the chain.
    EXPECT_EQ(std::count_if(chain.begin(), chain.end(), [](const ProcessAncestor& a) { return a.pid == 1; }), 0)
        << "init ends the chain";
    // A second context is built to check that reading the chain twice gives the same start time
    // for the parent.
    const HookContext real = HookContext::from_process();
    EXPECT_TRUE(chain.front().start.has_value()) << "the parent's start time is read";
    EXPECT_EQ(real.ancestors().front().start, chain.front().start) << "and stays the same";
    EXPECT_EQ(process_start_time(::getppid()), chain.front().start) << "as its own stat says";
    auto boot = real.boot_id();
    ASSERT_TRUE(boot);
    // A boot id is expected as 36 characters, the length of a hyphenated UUID in text.
    EXPECT_EQ(boot->size(), 36u) << *boot;
}

TEST_F(HookTest, StopExampleCarriesIdsCwdAndFolderSubtitle)
{
    auto sent = message("claude", R"({"hook_event_name":"Stop","session_id":"abc","cwd":"/tmp"})");
    ASSERT_TRUE(sent);
    // The exact compact encoding: the key and the Claude id are both "abc", the status comes from
    // the Stop rule, and the subtitle is the folder, because /tmp is neither a repository nor
    // under the home folder.
    EXPECT_EQ(encode_island_event(*sent),
        R"({"session_id":"abc","claude_session_id":"abc","cwd":"/tmp","status":"waiting_for_input","subtitle":"/tmp"})")
        << "/tmp is no repository and not under home, so the folder itself is the subtitle";

    // The same payload under Codex must fill codex_session_id and leave the Claude field empty.
    auto codex = message("codex", R"({"hook_event_name":"Stop","session_id":"abc","cwd":"/tmp"})");
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->codex_session_id, "abc");
    EXPECT_EQ(codex->claude_session_id, std::nullopt) << "the id goes in the source's own field";
}

TEST_F(HookTest, OnlyTheEventsThatNeedItGetASubtitle)
{
    // Events that wait on the user get the folder as subtitle; no session_id is given, which does
    // not stop it.
    for (std::string_view name : { "Stop", "StopFailure", "Notification", "PermissionRequest" }) {
        auto sent = message("claude", R"({"hook_event_name":")" + std::string(name) + R"(","cwd":"/tmp"})");
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->subtitle, "/tmp") << name;
    }
    // Frequent events get no subtitle, since working one out may run git.
    for (std::string_view name : { "PreToolUse", "PostToolUse", "SessionStart", "UserPromptSubmit" }) {
        auto sent = message("claude", R"({"hook_event_name":")" + std::string(name) + R"(","cwd":"/tmp"})");
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->subtitle, std::nullopt) << name << " would run git at every tool call";
    }
}

TEST_F(HookTest, PermissionPromptNotificationSendsNothing)
{
    // A captured Claude notification of the permission_prompt type, loaded from the fixtures.
    auto prompt
        = json(slurp(std::filesystem::path(HAVREL_FIXTURES_DIR) / "claude/hooks/Notification.permission_prompt.json"));
    EXPECT_FALSE(message("claude", prompt.dump()))
        << "the permission request itself already reported this; a second event would hide the approval";
    // The same payload with another notification type is sent, and as waiting_for_input, so only
    // permission_prompt is dropped.
    prompt["notification_type"] = "idle_prompt";
    auto idle = message("claude", prompt.dump());
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->status, "waiting_for_input");
    // Under Codex the permission_prompt notification is still sent, because the drop rule exists
    // only for Claude.
    prompt["hook_event_name"] = "Notification";
    prompt["notification_type"] = "permission_prompt";
    EXPECT_TRUE(message("codex", prompt.dump())) << "Codex has no such rule: the event is sent as unknown";
}

// --- tool-use-id cache

TEST_F(HookTest, PermissionRequestFindsTheIdOfItsPreToolUseOnce)
{
    // The PreToolUse carries the tool use id; its input has command before description.
    constexpr std::string_view pre
        = R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls","description":"d"},"tool_use_id":"toolu_1"})";
    // The matching request has no tool_use_id, and its input lists the same keys in the other
    // order.
    constexpr std::string_view request
        = R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{"description":"d","command":"ls"}})";
    // The first call stores the id in the Claude cache and also sends it; the Bash summary is the
    // command.
    auto first = message("claude", pre);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tool_use_id, "toolu_1");
    EXPECT_EQ(first->tool_summary, "ls");

    auto held = message("claude", request);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->tool_use_id, "toolu_1") << "key order of the tool input does not matter";
    EXPECT_EQ(held->status, "waiting_for_approval");
    // The second identical request finds nothing, because a lookup removes the entry it matches.
    auto again = message("claude", request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tool_use_id, std::nullopt) << "an id is taken once";

    // A PreToolUse stored with WEZTERM_PANE=3 is filed under the session key "3", not under "s".
    ASSERT_TRUE(message("claude", pre, { { "WEZTERM_PANE", "3" } }));
    EXPECT_EQ(message("claude", request)->tool_use_id, std::nullopt)
        << "the fingerprint holds the session key: a pane's id is not found under the agent's id";
    // The same request with the same pane finds the id again, which shows it was stored and not
    // lost.
    EXPECT_EQ(message("claude", request, { { "WEZTERM_PANE", "3" } })->tool_use_id, "toolu_1");
}

TEST_F(HookTest, RememberNeedsAToolInputForClaudeButNotForCodex)
{
    // A PreToolUse with a tool name and an id but no tool_input.
    constexpr std::string_view pre
        = R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"T","tool_use_id":"id_1"})";
    constexpr std::string_view request = R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"T"})";

    auto claude = message("claude", pre);
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->tool_use_id, "id_1") << "the event is still sent with its id";
    // The Claude cache file stays without entries: nothing is remembered for an input that is
    // missing.
    EXPECT_EQ(parse_tool_id_cache(slurp(context().claude_cache_path)).size(), 0u)
        << "Claude always sends a tool input; without one there is nothing to match";

    // The same payload under Codex is remembered, with the missing input treated as null, and the
    // request without an input then matches it.
    ASSERT_TRUE(message("codex", pre));
    EXPECT_EQ(parse_tool_id_cache(slurp(context().codex_cache_path)).size(), 1u)
        << "a missing Codex input counts as null";
    EXPECT_EQ(message("codex", request)->tool_use_id, "id_1");
}

TEST_F(HookTest, PayloadIdIsKeptAndNoIdIsTakenWithoutAToolName)
{
    constexpr std::string_view pre
        = R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"},"tool_use_id":"toolu_1"})";
    ASSERT_TRUE(message("claude", pre));
    // A request carrying its own tool_use_id keeps it, and the lookup does not consume the cached
    // toolu_1.
    auto own = message("claude",
        R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"},"tool_use_id":"toolu_own"})");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->tool_use_id, "toolu_own") << "a payload id is used as it is";
    // A request without tool_name does no cache lookup, so it gets no id and consumes nothing.
    auto nameless = message(
        "claude", R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_input":{"command":"ls"}})");
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->tool_use_id, std::nullopt);
    // The cached id is still there for the first complete request, which shows that neither
    // request above touched it.
    EXPECT_EQ(
        message("claude",
            R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"}})")
            ->tool_use_id,
        "toolu_1")
        << "neither request above used up the cached id";
}

TEST_F(HookTest, RealCodexPairFindsItsId)
{
    // A real Codex PreToolUse and PermissionRequest pair. The request's input has a description
    // that the PreToolUse input lacks.
    const auto dir = std::filesystem::path(HAVREL_FIXTURES_DIR) / "codex/hooks-by-scenario/tui-escalate";
    auto pre = message("codex", slurp(dir / "03-PreToolUse.json"));
    auto request = message("codex", slurp(dir / "04-PermissionRequest.json"));
    ASSERT_TRUE(pre && request);
    // The ids match only if the Codex fingerprint uses the command and ignores the added
    // description.
    EXPECT_EQ(request->tool_use_id, pre->tool_use_id)
        << "Codex adds a description to the request's input; the command alone must still match";
    EXPECT_EQ(request->tool_summary, "echo hello > /home/user/outside/escalated.txt");
}

// --- summaries

TEST(HookSummaryTest, ClaudeAndCodexSummaries)
{
    // A long command keeps its start and its end: what it runs last, or the file it writes, is
    // often what must be judged.
    const std::string long_command = std::string(100, 'a') + std::string(100, 'z');
    // A command of 127 characters, where the part to judge (rm -rf) sits at the end and survives
    // the cut.
    const std::string mkdir_command
        = "mkdir -p /home/ann/src/acme/shop-alpha/build/reports/final-run && cp out/summary.json "
          "build/reports/final-run/ && rm -rf ~/work";
    // One character that is two bytes in UTF-8, so byte and character counts differ.
    const std::string e_acute = "\u00e9";
    struct Case {
        HookSource source;
        std::optional<std::string_view> tool;
        std::string input;
        std::optional<std::string> summary;
        const char* why;
    };
    // Worked cut: 58 e, 2 é, 60 f, é and 59 g make 180 characters. The first 59 are the 58 e and
    // one é. The last 60 are é and 59 g. All the f fall in the middle, and both é stay whole.
    const Case cases[] = {
        { HookSource::Claude, "Bash", R"({"command":")" + long_command + R"("})",
            std::string(59, 'a') + "\u2026" + std::string(60, 'z'),
            "a 200-character command keeps its first 59 and its last 60 characters around one mark" },
        { HookSource::Claude, "Bash", R"({"command":")" + mkdir_command + R"("})",
            mkdir_command.substr(0, 59) + "\u2026" + mkdir_command.substr(mkdir_command.size() - 60),
            "the end of a 127-character command stays" },
        { HookSource::Claude, "Bash", R"({"command":")" + std::string(120, 'y') + R"("})", std::string(120, 'y'),
            "120 characters are kept whole" },
        { HookSource::Claude, "Bash", R"({"command":")" + std::string(121, 'y') + R"("})",
            std::string(59, 'y') + "\u2026" + std::string(60, 'y'), "121 are cut to 120, the mark included" },
        { HookSource::Claude, "Bash", R"({"command":")" + std::string(118, 'e') + e_acute + e_acute + e_acute + R"("})",
            std::string(59, 'e') + "\u2026" + std::string(57, 'e') + e_acute + e_acute + e_acute,
            "characters, not bytes, are counted" },
        { HookSource::Claude, "Bash",
            R"({"command":")" + std::string(58, 'e') + e_acute + e_acute + std::string(60, 'f') + e_acute
                + std::string(59, 'g') + R"("})",
            std::string(58, 'e') + e_acute + "\u2026" + e_acute + std::string(59, 'g'),
            "a cut never splits a character" },
        { HookSource::Claude, "Read", R"({"file_path":"/a/b/c.txt"})", "c.txt", "Read shows the file name" },
        { HookSource::Claude, "Edit", R"({"file_path":")" + std::string(130, 'd') + R"(/f"})", "f",
            "the file name is not cut" },
        { HookSource::Claude, "Write", R"({"file_path":"/","path":"/x/y"})", "y",
            "a file path without a name falls back to the name in path" },
        { HookSource::Claude, "Write", R"({"file_path":"/"})", "/", "then to the first present field" },
        { HookSource::Claude, "Read", R"({"file_path":7,"path":"/x/y"})", "/x/y",
            "path's name is used only when file_path is a string" },
        { HookSource::Claude, "Grep", R"({"pattern":"foo","path":"/src"})", "/src", "path comes before pattern" },
        { HookSource::Claude, "Grep", R"({"pattern":"foo"})", "foo", "Grep shows its pattern" },
        { HookSource::Claude, "WebFetch", R"({"url":"https://x","prompt":"p"})", "https://x", "the last field" },
        { HookSource::Claude, "Bash", R"({"command":["ls"],"description":"d"})", std::nullopt,
            "a field that is not a string counts as absent; description is not a Claude field" },
        { HookSource::Claude, "Bash", R"("ls")", std::nullopt, "an input that is no object gives nothing" },
        { HookSource::Codex, "Bash", R"({"description":"Write a file"})", "Write a file", "Codex shows a description" },
        { HookSource::Codex, "Bash", R"({"description":"d","command":"ls"})", "ls", "but a command first" },
        { HookSource::Codex, "apply_patch", R"({"file_path":"/a/b/c.txt"})", "/a/b/c.txt",
            "Codex does not shorten paths" },
        { HookSource::Codex, std::nullopt, R"(null)", std::nullopt, "no input, no summary" },
    };
    // Each input is parsed first; the source chooses the summarizer, and the tool name may be
    // absent.
    for (const auto& c : cases) {
        Json input = json(c.input);
        auto summary
            = c.source == HookSource::Claude ? claude_tool_summary(c.tool, input) : codex_tool_summary(c.tool, input);
        EXPECT_EQ(summary, c.summary) << c.why;
    }
}

// --- subtitle

ProcessResult run_git(std::vector<std::string> args)
{
    // Runs git with both outputs captured and a 10 s bound. A failure to start it, or a non-zero
    // status, is a non-fatal failure that shows git's error output, and the caller then gets an
    // empty result.
    Command command;
    command.program = "git";
    command.args = std::move(args);
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = 10s;
    auto result = run_process(command);
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result.ok() && result.value().status.success()) << (result.ok() ? result.value().err : "");
    return result.ok() ? result.release_value() : ProcessResult {};
}

TEST(HookSubtitleTest, RepositoryFolderAndBranch)
{
    // A fresh home means no user git configuration changes the branch name or the other results.
    TempHome home; // no global git configuration of the user
    const auto repo = home.path() / "work" / "repo";
    const auto sub = repo / "sub" / "deeper";
    std::filesystem::create_directories(sub);
    // The first branch is named explicitly, so the subtitle does not depend on git's default
    // branch name.
    run_git({ "init", "-q", "-b", "feature/x", repo.string() });

    // Worked: the repository name, the path from its top folder, " · " and the branch give
    // "repo/sub/deeper · feature/x".
    EXPECT_EQ(session_subtitle(sub.string(), home.path()), "repo/sub/deeper \u00b7 feature/x")
        << "a repository beats the home folder: name, the folder inside it and the branch";
    EXPECT_EQ(session_subtitle(repo.string(), home.path()), "repo \u00b7 feature/x");
    EXPECT_EQ(session_subtitle(repo.string() + "/", home.path()), "repo \u00b7 feature/x")
        << "the separator after the top folder is dropped";

    // The name and email are passed with -c because the fresh home has no git identity, so the
    // commit would fail without them.
    run_git({ "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
        "--allow-empty", "-m", "init" });
    std::string head = std::string(trim_unicode_whitespace(run_git({ "-C", repo.string(), "rev-parse", "HEAD" }).out));
    // Writing the bare commit hash into .git/HEAD detaches HEAD without running checkout.
    std::ofstream(repo / ".git" / "HEAD", std::ios::trunc) << head << "\n"; // a detached HEAD
    // The expected short hash is taken from git itself, since its length depends on the
    // repository.
    std::string short_head
        = std::string(trim_unicode_whitespace(run_git({ "-C", repo.string(), "rev-parse", "--short", "HEAD" }).out));
    EXPECT_EQ(session_subtitle(repo.string(), home.path()), "repo \u00b7 " + short_head)
        << "a detached HEAD shows its short commit";
}

TEST(HookSubtitleTest, FoldersOutsideRepositories)
{
    TempHome home;
    const auto inside = home.path() / "notes" / "today";
    std::filesystem::create_directories(inside);
    // A folder whose path starts with the home path's text but lies next to it, not inside it.
    const std::string sibling = home.path().string() + "-other";
    std::filesystem::create_directories(sibling);

    EXPECT_EQ(session_subtitle(inside.string(), home.path()), "~/notes/today");
    EXPECT_EQ(session_subtitle(home.path().string(), home.path()), "~");
    EXPECT_EQ(session_subtitle(inside.string(), std::filesystem::path(home.path().string() + "/")), "~/notes/today")
        << "a home folder written with a trailing slash";
    // The home prefix must end at a path separator, so "<home>-other" is not shown as "~-other".
    EXPECT_EQ(session_subtitle(sibling, home.path()), sibling)
        << "a folder whose name only starts with the home folder's is not inside it";
    EXPECT_EQ(session_subtitle("/tmp", home.path()), "/tmp");
    EXPECT_EQ(session_subtitle(inside.string(), std::nullopt), inside.string()) << "no home folder";
    // An empty cwd, a missing folder and a plain file each give no subtitle at all, not a
    // fallback.
    EXPECT_EQ(session_subtitle("", home.path()), std::nullopt);
    EXPECT_EQ(session_subtitle((home.path() / "missing").string(), home.path()), std::nullopt);
    std::ofstream(home.path() / "file") << "x";
    EXPECT_EQ(session_subtitle((home.path() / "file").string(), home.path()), std::nullopt) << "a file is no folder";
    // The sibling lies outside TempHome, so the test removes it itself.
    std::filesystem::remove_all(sibling);
}

TEST(HookSubtitleTest, GitOutputIsTrimmedAndFailuresGiveNothing)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "r");
    run_git({ "init", "-q", "-b", "main", (dir.path() / "r").string() });
    // The git arguments that print the short branch name.
    const std::string_view branch[] = { "symbolic-ref", "--short", "HEAD" };
    // git prints a line feed after the name; git_output drops it.
    EXPECT_EQ(git_output(dir.path() / "r", branch), "main") << "the line feed is trimmed";
    EXPECT_EQ(git_output(dir.path(), branch), std::nullopt) << "git fails outside a repository";
    EXPECT_EQ(git_output(dir.path() / "missing", branch), std::nullopt);
}

// --- the answer

TEST(PermissionDecisionOutputTest, AnswerLines)
{
    // The exact allow line; an allow carries no message field, whatever reason came with it.
    const std::string allow
        = R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";
    // Builds the expected deny line around a message that is already escaped.
    auto deny = [](std::string_view message) {
        return R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":")" + std::string(message)
            + R"("},"hookEventName":"PermissionRequest"}})";
    };
    struct Case {
        std::string reply;
        std::optional<std::string> answer;
        const char* why;
    };
    // A reply and the answer line expected from it; nullopt means nothing is printed, which leaves
    // the decision to the terminal.
    const Case cases[] = {
        { R"({"decision":"allow"})", allow, "allow" },
        { R"({"decision":"allow","reason":"ok"})", allow, "an allow never carries a message" },
        { R"({"decision":"deny"})", deny("Denied via havrel"), "deny without reason" },
        { R"({"decision":"deny","reason":"not \"now\""})", deny(R"(not \"now\")"), "the reason, escaped" },
        { R"({"decision":"deny","reason":""})", deny("Denied via havrel"), "an empty reason is no reason" },
        { R"({"decision":"deny","reason":5})", deny("Denied via havrel"), "a reason that is no text" },
        { R"({"decision":"ask"})", std::nullopt, "only allow and deny are answers" },
        { R"({"decision":"Allow"})", std::nullopt, "decisions are case-sensitive" },
        { R"({})", std::nullopt, "an empty object" },
        { R"({"decision":"allow","decision":"deny"})", std::nullopt, "a repeated decision is no decision" },
        { R"(["allow"])", std::nullopt, "not an object" },
        { R"("allow")", std::nullopt, "not an object" },
    };
    // The reply goes through json() first, so every case is valid JSON and only the decision rules
    // are under test.
    for (const auto& c : cases)
        EXPECT_EQ(permission_decision_output(json(c.reply)), c.answer) << c.why;
}

// --- the socket exchange

// One listener that accepts one connection, reads one event and answers with
// scripted bytes (or closes without an answer).
class FakeAgent {
public:
    // Binds and listens before the serving thread starts, so a hook that connects right after
    // construction finds the listener. Bind or listen failures are non-fatal expectations.
    FakeAgent(const std::filesystem::path& path, std::optional<std::string> reply)
    {
        m_listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_listener.get(), 4), 0);
        // The thread gets its own copy of the reply, so the caller's value may end before the
        // exchange does.
        m_thread = std::thread([this, reply = std::move(reply)] { serve(reply); });
    }
    // Joins the serving thread, which ends within wait_bound_ms even when no one connects, so the
    // thread never outlives the members it uses.
    ~FakeAgent()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // Waits until the exchange is over and returns the bytes received.
    std::string received()
    {
        // After the join the thread no longer writes m_received, so reading it here does not race.
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }

private:
    void serve(const std::optional<std::string>& reply)
    {
        // Waits at most wait_bound_ms for a connection; a hook that never connects leaves nothing
        // received.
        pollfd entry { m_listener.get(), POLLIN, 0 };
        if (::poll(&entry, 1, wait_bound_ms) != 1)
            return;
        UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char chunk[4096];
        // Reads until the bytes so far parse as a whole event, so the hook does not need to close
        // its side or send a line feed to end its message.
        while (!parse_island_event(m_received).ok()) {
            pollfd in { connection.get(), POLLIN, 0 };
            if (::poll(&in, 1, wait_bound_ms) != 1)
                return;
            ssize_t n = ::recv(connection.get(), chunk, sizeof chunk, 0);
            // A closed connection or a read error ends the exchange without a reply.
            if (n <= 0)
                return;
            m_received.append(chunk, static_cast<std::size_t>(n));
        }
        // MSG_NOSIGNAL keeps a hook that has already hung up from raising SIGPIPE in the test
        // process. With no reply scripted, the connection just closes when serve returns.
        if (reply)
            ::send(connection.get(), reply->data(), reply->size(), MSG_NOSIGNAL);
    }

    UniqueFd m_listener;
    // Started last in the constructor, after the listener is ready.
    std::thread m_thread;
    // Written only by the serving thread, and read only after it has been joined.
    std::string m_received;
};

// A held Bash request of session "s", the kind of event for which the hook waits for an answer.
IslandEvent approval(std::string tool_use_id = "toolu_1")
{
    return {
        .session_id = "s", .status = "waiting_for_approval", .tool_use_id = std::move(tool_use_id), .tool = "Bash"
    };
}

TEST_F(HookTest, RequestGetsTheParsedReplyAndSendsNoLineFeed)
{
    // The scripted deny reply is given as JSON text, so the hook has to parse it into a Json.
    FakeAgent agent(context().socket_path, R"({"decision":"deny","reason":"r"})");
    auto reply = send_hook_event(approval(), context());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json(R"({"decision":"deny","reason":"r"})"));
    // The fake agent stops reading at the first complete event, so any trailing byte would have to
    // arrive in the same read to show up here.
    EXPECT_EQ(agent.received(), encode_island_event(approval())) << "exactly the compact event, nothing after it";
}

TEST_F(HookTest, UnusableRepliesGiveNothing)
{
    // Closed without a reply, an empty reply, a truncated object, and two objects one after the
    // other.
    const std::optional<std::string> replies[]
        = { std::nullopt, std::string(""), std::string("{\"decision\":"), std::string("{} {}") };
    for (const auto& bytes : replies) {
        // bind fails on a path that already exists, so the previous round's socket file is removed
        // first.
        std::filesystem::remove(context().socket_path);
        FakeAgent agent(context().socket_path, bytes);
        EXPECT_EQ(send_hook_event(approval(), context()), std::nullopt) << bytes.value_or("(closed unanswered)");
    }
}

TEST_F(HookTest, NoListenerGivesNothing)
{
    // With nothing listening, neither the exchange nor the whole hook gives any output.
    EXPECT_EQ(send_hook_event(approval(), context()), std::nullopt);
    EXPECT_EQ(run_hook(args_of({ "--source", "claude" }),
                  R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{}})",
                  context()),
        std::nullopt);
}

TEST_F(HookTest, RunHookPrintsTheAnswerOfTheRealServer)
{
    // The real server's event queue and its table of held approvals, which the test inspects
    // directly.
    auto queue = std::make_shared<StatusEventQueue>();
    auto approvals = std::make_shared<PendingApprovals>();
    ::testing::internal::CaptureStderr();
    // The server's startup message goes to standard error; it is captured so the test output stays
    // clean.
    auto started = start_socket_server(StatusEventSender(queue), approvals, { context().socket_path });
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << started.error();

    std::optional<std::string> line;
    // run_hook blocks until the held request is answered, so it runs on its own thread.
    std::thread hook([&] {
        line = run_hook(args_of({ "--source", "codex" }),
            R"({"hook_event_name":"PermissionRequest","session_id":"S","tool_name":"Bash","tool_use_id":"CALL_1","tool_input":{"command":"ls"}})",
            context());
    });
    // Waits for the approval under "call_1": the payload's CALL_1 is expected to be stored
    // lowercased, as is the session "S" checked below.
    for (int waited = 0; !approvals->contains("call_1") && waited < wait_bound_ms; ++waited)
        std::this_thread::sleep_for(1ms);
    // An allow from the island's side, which releases the waiting hook.
    reply_permission_decision(*approvals, "call_1", PermissionDecision::Allow);
    hook.join();
    // The printed answer is the allow line followed by one line feed.
    EXPECT_EQ(line,
        R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
        "\n");
    // The server holds the connection before it queues the event: the answer can
    // come back first.
    std::vector<IslandEvent> events;
    // Polls the queue for up to wait_bound_ms, about 1 ms per round, because the event can be
    // queued after the answer has been printed.
    for (int waited = 0; events.empty() && waited < wait_bound_ms; ++waited) {
        events = queue->drain();
        if (events.empty())
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].codex_session_id, "s");
    EXPECT_EQ(events[0].tool_summary, "ls");
}

TEST_F(HookTest, ListenerOfAnotherUserLearnsNothing)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    // The other user id that the child process switches to.
    constexpr uid_t nobody = havrel::testing::other_user;
    // The other user must be able to create the socket in the test's private folder.
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0777), 0);
    const std::string path = context().socket_path.string();

    // ready tells the parent that the listener is bound; report carries the number of bytes the
    // listener received.
    int ready[2];
    int report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The groups are dropped first and the gid is set before the uid, because after setresuid the
    // process may no longer change its groups or gid.
    if (child == 0) {
        // Only system calls from here on: the parent has other threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
            || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(3);
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The zeroed address keeps sun_path terminated, as long as the path is shorter than the
        // field.
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 4) != 0)
            ::_exit(2);
        ::chmod(path.c_str(), 0666);
        (void)!::write(ready[1], "r", 1);
        // Exits with status 1 if no connection arrives within wait_bound_ms, which fails the
        // status check at the end.
        pollfd entry { listener, POLLIN, 0 };
        if (::poll(&entry, 1, wait_bound_ms) != 1)
            ::_exit(1);
        int connection = ::accept(listener, nullptr, nullptr);
        long total = 0;
        char chunk[256];
        // Counts every byte until the hook closes its side; a silent hook that keeps the
        // connection open makes the child exit with status 1.
        for (;;) {
            pollfd in { connection, POLLIN, 0 };
            if (::poll(&in, 1, wait_bound_ms) != 1)
                ::_exit(1);
            ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            total += n;
        }
        (void)!::write(report[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    // Waits until the child listens, so the hook's connect cannot come before the bind.
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the listener could not start";

    // Nothing the foreign listener does may turn into an answer.
    EXPECT_EQ(send_hook_event(approval(), context()), std::nullopt)
        << "a foreign listener's answer must never be printed";
    // The read blocks until the child writes its count, which it does only after the hook side is
    // closed.
    long received = -1;
    EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0) << "not a byte of the event reaches another user";
    int status = 0;
    // Reaps the child and checks that it ended through the normal path, not through an early
    // _exit.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(ready[0]);
    ::close(report[0]);
}

} // namespace
} // namespace havrel
