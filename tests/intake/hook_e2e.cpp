// End-to-end tests of `havrel hook`: the real binary against the real socket server at the fixed path, with the
// captured payloads.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/json.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "intake/hook_payload.h"
#include "intake/socket_server.h"
#include "intake/tool_id_cache.h"
#include "session/apply_events.h"
#include "session/store_fields.h"
#include "support/agent_process.h"
#include "support/isolation.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using testing::HavrelProgramTest;
using testing::other_user_unavailable;
using testing::TempDir;

// Bounds every wait so that a fault fails a test instead of hanging it; no
// assertion depends on how long anything takes.
constexpr auto wait_bound = 10s;
const std::string allow_line
    = R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
      "\n";

std::string deny_line(std::string_view message)
{
    return R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":")" + std::string(message)
        + R"("},"hookEventName":"PermissionRequest"}})"
          "\n";
}

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Json json(std::string_view text)
{
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? parsed.release_value() : Json();
}

const std::filesystem::path fixtures { HAVREL_FIXTURES_DIR };

// The exact bytes a coding agent wrote on the hook's standard input.
std::string fixture_payload(std::string_view relative)
{
    return slurp(fixtures / relative);
}

std::string with_member(std::string_view payload, std::string_view key, const Json& value)
{
    Json object = json(payload);
    object[std::string(key)] = value;
    return object.dump();
}

bool listener_answers(const std::string& path)
{
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// True when every folder on the way allows search and the file execution to others.
bool others_can_run(const std::filesystem::path& file)
{
    struct stat info { };
    if (::stat(file.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
        return false;
    for (auto dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (::stat(dir.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
            return false;
        if (dir == dir.root_path())
            break;
    }
    return true;
}

class HookE2e : public HavrelProgramTest {
protected:
    void SetUp() override
    {
        HavrelProgramTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_FALSE(listener_answers(socket_path())) << "the private /tmp holds a live socket";
        remove_cache_files();
    }

    void TearDown() override
    {
        // The accept thread of this test's server cannot be stopped; without its
        // file no later test or hook can reach it.
        if (m_started)
            ::unlink(socket_path().c_str());
        remove_cache_files();
    }

    static std::string socket_path() { return default_island_socket_path().string(); }

    static void remove_cache_files()
    {
        std::error_code ignored;
        std::filesystem::remove(tool_id_cache_path(HookSource::Claude), ignored);
        std::filesystem::remove(tool_id_cache_path(HookSource::Codex), ignored);
    }

    void start_agent()
    {
        ::testing::internal::CaptureStderr();
        auto started = start_socket_server(StatusEventSender(m_queue), m_approvals);
        std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started.ok()) << started.error() << " (is another user's socket file at the fixed path?)";
        m_started = true;
        EXPECT_EQ(log, "Island: listening at " + socket_path() + "\n");
    }

    Command hook_command(std::string_view source, std::string payload, std::vector<EnvChange> env = {}) const
    {
        Command command = hook_for(source, m_home.path(), std::move(payload));
        command.env.insert(command.env.end(), env.begin(), env.end());
        command.output = ProcessOutput::capture();
        command.error_output = ProcessOutput::capture();
        command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wait_bound);
        return command;
    }

    // setpriv, to run hooks as user 65534; an error says why this host cannot.
    Result<std::string> setpriv_for_another_user() const
    {
        if (auto missing = other_user_unavailable(); !missing.empty())
            return make_error("runs a hook as another user, which it cannot here: " + missing);
        auto setpriv = find_program("setpriv", std::getenv("PATH") ? std::getenv("PATH") : "");
        if (!setpriv.ok())
            return make_error("setpriv is missing");
        if (!others_can_run(m_bin))
            return make_error(m_bin + " cannot be run by another user");
        return setpriv;
    }
    // The hook command run as user 65534.
    Command as_another_user(Command command, const std::string& setpriv) const
    {
        command.args.insert(command.args.begin(), { "--reuid=65534", "--regid=65534", "--clear-groups", m_bin });
        command.program = setpriv;
        return command;
    }

    static ProcessResult run(const Command& command)
    {
        auto result = run_process(command);
        EXPECT_TRUE(result.ok()) << result.error();
        if (!result.ok())
            return {};
        const ProcessResult& done = result.value();
        EXPECT_FALSE(done.timed_out) << "the hook command hung";
        EXPECT_TRUE(done.status.success()) << "the hook command always ends with status 0";
        EXPECT_EQ(done.err, "") << "the hook command never writes to standard error";
        return result.release_value();
    }

    ProcessResult run_hook(std::string_view source, std::string payload, std::vector<EnvChange> env = {}) const
    {
        return run(hook_command(source, std::move(payload), std::move(env)));
    }

    // A hook that waits for its answer, run beside the test, which plays the main thread.
    std::future<ProcessResult> start_hook(std::string_view source, std::string payload) const
    {
        return std::async(
            std::launch::async, [command = hook_command(source, std::move(payload))] { return run(command); });
    }

    // The next queued event, once it arrives.
    std::optional<IslandEvent> next_event()
    {
        auto deadline = std::chrono::steady_clock::now() + wait_bound;
        for (;;) {
            if (auto event = m_queue->try_recv())
                return event;
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
    }

    // Takes the next event and applies it as the idle tick does.
    std::optional<IslandEvent> apply_next(SessionStore& store)
    {
        auto event = next_event();
        if (event)
            apply_status_event(store, *event, m_clock.utc_now());
        return event;
    }

    static std::optional<SessionState> session(SessionStore& store, const std::string& id)
    {
        return with_store_fields(store, [&](StoreFields& fields) -> std::optional<SessionState> {
            auto it = fields.sessions.find(id);
            if (it == fields.sessions.end())
                return std::nullopt;
            return it->second;
        });
    }

    // Proves that nothing earlier is queued: a harmless event sent now must be
    // the next one out.
    void expect_nothing_queued_before_a_sentinel(const char* why)
    {
        run_hook("claude", R"({"hook_event_name":"SessionStart","session_id":"sentinel"})");
        auto event = next_event();
        ASSERT_TRUE(event) << "the sentinel must arrive";
        EXPECT_EQ(event->session_id, "sentinel") << why;
        EXPECT_TRUE(m_queue->empty());
    }

    bool m_started = false;
    TempDir m_home;
    ManualClock m_clock;
    std::shared_ptr<StatusEventQueue> m_queue = std::make_shared<StatusEventQueue>();
    std::shared_ptr<PendingApprovals> m_approvals = std::make_shared<PendingApprovals>();
};

// --- every captured payload

struct Capture {
    std::string received_at;
    std::string raw;
};

// The payloads of one captured run, in arrival order.
std::vector<Capture> scenario_payloads(const std::filesystem::path& dir)
{
    std::vector<Capture> captures;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        std::istringstream lines(slurp(file.path()));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty())
                continue;
            Json record = json(line);
            captures.push_back({ record["received_at"].get<std::string>(), record["raw"].get<std::string>() });
        }
    }
    std::stable_sort(captures.begin(), captures.end(),
        [](const Capture& a, const Capture& b) { return a.received_at < b.received_at; });
    return captures;
}

// The status each hook event is sent with, and the phase it gives.
std::string_view expected_status(std::string_view source, std::string_view name)
{
    static const std::map<std::string_view, std::string_view> shared {
        { "PreToolUse", "running_tool" },
        { "PostToolUse", "processing" },
        { "UserPromptSubmit", "processing" },
        { "Stop", "waiting_for_input" },
        { "PermissionRequest", "waiting_for_approval" },
        { "SessionStart", "idle" },
    };
    static const std::map<std::string_view, std::string_view> claude_only {
        { "PostToolUseFailure", "processing" },
        { "SubagentStart", "processing" },
        { "SubagentStop", "processing" },
        { "PostCompact", "processing" },
        { "PreCompact", "compacting" },
        { "StopFailure", "waiting_for_input" },
        { "Notification", "waiting_for_input" },
        { "SessionEnd", "ended" },
    };
    if (auto it = shared.find(name); it != shared.end())
        return it->second;
    if (source == "claude") {
        if (auto it = claude_only.find(name); it != claude_only.end())
            return it->second;
    }
    return "unknown";
}

std::optional<PhaseKind> phase_of(std::string_view status)
{
    if (status == "running_tool" || status == "processing")
        return PhaseKind::Processing;
    if (status == "compacting")
        return PhaseKind::Compacting;
    if (status == "idle")
        return PhaseKind::Idle;
    if (status == "ended")
        return PhaseKind::Ended;
    if (status == "waiting_for_input")
        return PhaseKind::WaitingForInput;
    if (status == "waiting_for_approval")
        return PhaseKind::WaitingForApproval;
    return std::nullopt; // the phase stays
}

std::optional<std::string> text_of(const Json& payload, const char* key)
{
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

TEST_F(HookE2e, EveryCapturedPayloadLandsInTheStore)
{
    start_agent();
    std::size_t hooks = 0;
    std::size_t answered = 0;
    for (std::string_view source : { "claude", "codex" }) {
        std::vector<std::filesystem::path> scenarios;
        for (const auto& entry : std::filesystem::directory_iterator(fixtures / source / "hooks-raw"))
            scenarios.push_back(entry.path());
        std::sort(scenarios.begin(), scenarios.end());
        for (const auto& scenario : scenarios) {
            const std::string name = scenario.filename().string();
            SessionStore store(m_clock);
            std::map<std::string, PhaseKind> phases; // what each session's phase must be
            std::map<std::string, std::string> last_tool;
            std::map<std::string, std::string> pre_tool_ids; // tool name -> id of its last PreToolUse
            for (const auto& capture : scenario_payloads(scenario)) {
                ++hooks;
                const Json payload = json(capture.raw);
                const std::string event_name = text_of(payload, "hook_event_name").value_or("");
                const std::string sid = *text_of(payload, "session_id");
                const auto tool = text_of(payload, "tool_name");
                SCOPED_TRACE(std::string(source) + "/" + name + " " + event_name);

                if (source == "claude" && event_name == "Notification"
                    && text_of(payload, "notification_type") == "permission_prompt") {
                    auto result = run_hook(source, capture.raw);
                    EXPECT_EQ(result.out, "");
                    continue; // sends nothing; the next event's check shows it
                }

                std::optional<IslandEvent> event;
                std::string status(expected_status(source, event_name));
                if (event_name == "PermissionRequest") {
                    auto hook = start_hook(source, capture.raw);
                    event = apply_next(store);
                    ASSERT_TRUE(event);
                    ASSERT_TRUE(tool && pre_tool_ids.count(*tool));
                    EXPECT_EQ(event->tool_use_id, pre_tool_ids[*tool])
                        << "the request finds the id of the PreToolUse of the same call";
                    auto waiting = session(store, sid);
                    ASSERT_TRUE(waiting && waiting->phase.approval());
                    EXPECT_EQ(*waiting->phase.approval(),
                        (PermissionContext { pre_tool_ids[*tool], *tool, event->tool_summary, true }));
                    EXPECT_TRUE(event->tool_summary && !event->tool_summary->empty());
                    bool deny = name.find("deny") != std::string::npos;
                    reply_permission_decision(
                        *m_approvals, *event->tool_use_id, deny ? PermissionDecision::Deny : PermissionDecision::Allow);
                    EXPECT_EQ(hook.get().out, deny ? deny_line("Denied via havrel") : allow_line);
                    ++answered;
                } else {
                    run_hook(source, capture.raw);
                    event = apply_next(store);
                    ASSERT_TRUE(event) << "every other event reaches the agent";
                }

                EXPECT_EQ(event->session_id, sid);
                EXPECT_EQ(event->status, status);
                EXPECT_EQ(event->cwd, text_of(payload, "cwd").value_or(""));
                EXPECT_EQ(event->tool, tool);
                EXPECT_EQ(source == "claude" ? event->claude_session_id : event->codex_session_id, sid);
                if (auto id = text_of(payload, "tool_use_id")) {
                    EXPECT_EQ(event->tool_use_id, id);
                }
                if (event_name == "PreToolUse" && tool)
                    pre_tool_ids[*tool] = *text_of(payload, "tool_use_id");

                if (auto phase = phase_of(status))
                    phases[sid] = *phase;
                if (tool)
                    last_tool[sid] = *tool;
                auto stored = session(store, sid);
                ASSERT_TRUE(stored) << "the session is filed under its agent id";
                EXPECT_EQ(stored->phase.kind(), phases.count(sid) ? phases[sid] : PhaseKind::Idle)
                    << "status " << status;
                EXPECT_EQ(stored->cwd, event->cwd);
                EXPECT_EQ(source == "claude" ? stored->claude_session_id : stored->codex_session_id, sid);
                EXPECT_EQ(stored->last_tool, last_tool.count(sid) ? std::optional(last_tool[sid]) : std::nullopt);
            }
            EXPECT_TRUE(m_queue->empty()) << name << ": nothing more than one event per hook";
        }
    }
    EXPECT_EQ(answered, 12u) << "the captures hold eight Claude and four Codex permission requests";
    EXPECT_GT(hooks, 300u);
}

// --- held permission requests

struct RealPair {
    const char* source;
    const char* pre_tool_use;
    const char* permission_request;
};
const RealPair real_pairs[] = {
    { "claude", "claude/hooks-by-scenario/perm-allow/04-PreToolUse.json",
        "claude/hooks-by-scenario/perm-allow/05-PermissionRequest.json" },
    { "codex", "codex/hooks-by-scenario/tui-escalate/03-PreToolUse.json",
        "codex/hooks-by-scenario/tui-escalate/04-PermissionRequest.json" },
};

TEST_F(HookE2e, RequestWithoutIdIsHeldAndAnswered)
{
    start_agent();
    for (const auto& pair : real_pairs) {
        SCOPED_TRACE(pair.source);
        const std::string pre = fixture_payload(pair.pre_tool_use);
        const std::string request = fixture_payload(pair.permission_request);
        const std::string id = *text_of(json(pre), "tool_use_id");
        const std::string sid = *text_of(json(pre), "session_id");
        ASSERT_FALSE(text_of(json(request), "tool_use_id")) << "the real request carries no id";

        struct Round {
            PermissionDecision decision;
            std::optional<std::string_view> reason;
            std::string line;
        };
        const Round rounds[] = {
            { PermissionDecision::Allow, std::nullopt, allow_line },
            { PermissionDecision::Deny, std::nullopt, deny_line("Denied via havrel") },
            { PermissionDecision::Deny, "Not on main", deny_line("Not on main") },
        };
        for (const auto& round : rounds) {
            SessionStore store(m_clock);
            run_hook(pair.source, pre);
            ASSERT_TRUE(apply_next(store));
            auto hook = start_hook(pair.source, request);
            auto event = apply_next(store);
            ASSERT_TRUE(event);
            EXPECT_EQ(event->tool_use_id, id);
            EXPECT_TRUE(m_approvals->contains(id)) << "the connection is held under the id";
            auto waiting = session(store, sid);
            ASSERT_TRUE(waiting && waiting->phase.approval());
            EXPECT_EQ(waiting->phase.approval()->tool_use_id, id);

            reply_permission_decision(*m_approvals, id, round.decision, round.reason);
            EXPECT_EQ(hook.get().out, round.line) << "the exact answer line for the coding agent";
        }
        EXPECT_EQ(m_approvals->size(), 0u);
    }
}

TEST_F(HookE2e, ReplacedRequestEndsWithoutAnswer)
{
    start_agent();
    const auto& pair = real_pairs[0];
    const std::string pre = fixture_payload(pair.pre_tool_use);
    const std::string request = fixture_payload(pair.permission_request);
    const std::string id = *text_of(json(pre), "tool_use_id");
    // The same command run twice queues its id twice; both requests find it.
    run_hook(pair.source, pre);
    run_hook(pair.source, pre);
    ASSERT_TRUE(next_event() && next_event());

    auto older = start_hook(pair.source, request);
    ASSERT_TRUE(next_event());
    auto newer = start_hook(pair.source, request);
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->tool_use_id, id);

    EXPECT_EQ(older.get().out, "") << "the replaced request's hook ends quietly, and its coding agent asks itself";
    reply_permission_decision(*m_approvals, id, PermissionDecision::Allow);
    EXPECT_EQ(newer.get().out, allow_line);
}

TEST_F(HookE2e, RequestThatCannotBeHeldEndsWithoutAnswer)
{
    start_agent();
    // No PreToolUse before it: no id, so the agent queues it and closes at once.
    auto result = run_hook("claude", fixture_payload(real_pairs[0].permission_request));
    EXPECT_EQ(result.out, "");
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, "waiting_for_approval");
    EXPECT_EQ(event->tool_use_id, std::nullopt);
}

// --- no agent, other users, quiet cases

TEST_F(HookE2e, WithoutAgentTheHookEndsQuietly)
{
    // SetUp found no live listener.
    auto result = run_hook("claude", fixture_payload(real_pairs[0].permission_request));
    EXPECT_EQ(result.out, "");
    result = run_hook("codex", with_member(fixture_payload(real_pairs[1].permission_request), "tool_use_id", "call_x"));
    EXPECT_EQ(result.out, "") << "a request that would be held, with nobody to hold it";
}

TEST_F(HookE2e, HookOfAnotherUserIsRefused)
{
    const auto setpriv = setpriv_for_another_user();
    if (!setpriv.ok())
        GTEST_SKIP() << setpriv.error();
    start_agent();
    const std::string request
        = with_member(fixture_payload(real_pairs[0].permission_request), "tool_use_id", "toolu_foreign");

    // The other user's hook looks in its own folder (~/.havrel/run, as XDG_RUNTIME_DIR is
    // not its own); pointed at ours, it still cannot pass our private folder.
    // (Taken once: opening the runtime folder below makes it no runtime folder.)
    const std::string socket = socket_path();
    const std::filesystem::path folder = std::filesystem::path(socket).parent_path();
    const std::filesystem::path nobody_home = "/tmp/nobody-home";
    const std::filesystem::path nobody_run = nobody_home / ".havrel" / "run";
    std::filesystem::create_directories(nobody_home / ".havrel");
    ASSERT_EQ(::symlink(folder.c_str(), nobody_run.c_str()), 0);
    const Command as_nobody
        = as_another_user(hook_command("claude", request, { { "HOME", nobody_home.string() } }), setpriv.value());
    EXPECT_EQ(run(as_nobody).out, "") << "the socket's folder is private: another user cannot even connect";

    // Opened up, and reached through folders of the other user's own (the hook goes through
    // no folder that is not its user's), only the peer checks stand in the way: a second
    // name of our socket in its runtime folder.
    std::filesystem::remove(nobody_run);
    std::filesystem::create_directory(nobody_run);
    for (const auto& own : { nobody_home, nobody_home / ".havrel", nobody_run })
        ASSERT_EQ(::chown(own.c_str(), testing::other_user, testing::other_user), 0);
    ASSERT_EQ(::chmod(nobody_run.c_str(), 0700), 0);
    ASSERT_EQ(::link(socket.c_str(), (nobody_run / "island.sock").c_str()), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    EXPECT_EQ(run(as_nobody).out, "");
    EXPECT_EQ(m_approvals->size(), 0u) << "nothing of another user is held";
    std::filesystem::remove_all(nobody_home);
    expect_nothing_queued_before_a_sentinel("nothing of another user is queued");
}

// The tool-use-id caches were one file each in /tmp for every user: the first user to run a hook
// owned them, and every other user's hooks refused them as someone else's, so their permission
// requests (which carry no tool-use id) never reached the island. No attacker needed: another
// user who simply uses Claude Code or Codex first. Each user's caches now lie in their own runtime
// folder, beside the hook socket.
TEST_F(HookE2e, AnotherUsersHooksDoNotTakeOurToolIdCache)
{
    const auto setpriv = setpriv_for_another_user();
    if (!setpriv.ok())
        GTEST_SKIP() << setpriv.error();
    // The other user's home, and a session without a runtime folder (ssh, su).
    TempDir other;
    ASSERT_EQ(::chmod(other.path().c_str(), 0711), 0);
    const std::filesystem::path other_home = other.path() / "home";
    std::filesystem::create_directory(other_home);
    ASSERT_EQ(::chown(other_home.c_str(), 65534, 65534), 0);
    start_agent();
    for (const auto& pair : real_pairs) {
        SCOPED_TRACE(pair.source);
        const std::string pre = fixture_payload(pair.pre_tool_use);
        const std::string request = fixture_payload(pair.permission_request);
        const std::string id = *text_of(json(pre), "tool_use_id");

        run(as_another_user(hook_command(pair.source, with_member(pre, "session_id", "other-user-session"),
                                { { "HOME", other_home.string() }, { "XDG_RUNTIME_DIR", std::nullopt } }),
            setpriv.value()));

        run_hook(pair.source, pre);
        ASSERT_TRUE(next_event());
        auto hook = start_hook(pair.source, request);
        auto event = next_event();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->tool_use_id, id) << "our request finds the id our PreToolUse left in our own cache";
        EXPECT_TRUE(m_approvals->contains(id)) << "and is held for the island's answer";
        reply_permission_decision(*m_approvals, id, PermissionDecision::Allow);
        EXPECT_EQ(hook.get().out, allow_line);
    }
    expect_nothing_queued_before_a_sentinel("the other user's hooks reach no agent of ours");
}

// Whatever another user left at the old fixed names in /tmp (here links, which no user's hook
// would follow) no longer keeps a request from the id its PreToolUse left.
TEST_F(HookE2e, WhatOthersLeftAtTheOldCacheNamesInTmpDoesNotMatter)
{
    for (const char* old_name : { "/tmp/havrel-toolid-cache.json", "/tmp/havrel-codex-toolid-cache.json" }) {
        ::unlink(old_name);
        ASSERT_EQ(::symlink("/tmp/elsewhere", old_name), 0);
    }
    start_agent();
    for (const auto& pair : real_pairs) {
        SCOPED_TRACE(pair.source);
        const std::string pre = fixture_payload(pair.pre_tool_use);
        const std::string id = *text_of(json(pre), "tool_use_id");
        run_hook(pair.source, pre);
        ASSERT_TRUE(next_event());
        auto hook = start_hook(pair.source, fixture_payload(pair.permission_request));
        auto event = next_event();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->tool_use_id, id);
        reply_permission_decision(*m_approvals, id, PermissionDecision::Deny);
        EXPECT_EQ(hook.get().out, deny_line("Denied via havrel"));
    }
    for (const char* old_name : { "/tmp/havrel-toolid-cache.json", "/tmp/havrel-codex-toolid-cache.json" })
        ::unlink(old_name);
}

// A listening socket bound at path by another user, in a child that lives until the
// returned descriptor is closed; none when it cannot be made.
struct ForeignListener {
    pid_t pid = -1;
    UniqueFd hold; // closing it ends the child
};

ForeignListener foreign_listener(const std::string& path)
{
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
        return {};
    pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent has other threads.
        ::close(ready[0]);
        ::close(hold[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0
            || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 4) != 0)
            ::_exit(2);
        (void)!::write(ready[1], "r", 1);
        char byte;
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    UniqueFd ready_in(ready[0]);
    ForeignListener listener { child, UniqueFd(hold[1]) };
    char byte;
    if (child < 0 || ::read(ready_in.get(), &byte, 1) != 1)
        return {};
    return listener;
}

TEST_F(HookE2e, WhatOthersPutInTheSharedTmpDoesNotKeepTheAgentFromItsSocket)
{
    // The path in the shared /tmp where the socket used to be, taken as another user
    // would take it: a file, a link, a live socket of theirs.
    const std::string old_path = "/tmp/havrel-island.sock";
    enum class Taken { File, Link, ForeignSocket };
    const std::string no_other_user = other_user_unavailable();
    for (Taken taken : { Taken::File, Taken::Link, Taken::ForeignSocket }) {
        ForeignListener foreign;
        switch (taken) {
        case Taken::File:
            std::ofstream(old_path) << "x";
            break;
        case Taken::Link:
            ASSERT_EQ(::symlink("/tmp/elsewhere", old_path.c_str()), 0);
            break;
        case Taken::ForeignSocket:
            if (!no_other_user.empty())
                continue; // said below
            foreign = foreign_listener(old_path);
            ASSERT_GT(foreign.pid, 0) << "the other user's listener could not start";
            break;
        }
        if (m_started)
            ::unlink(socket_path().c_str()); // the previous case's server
        start_agent();
        const auto folder = std::filesystem::path(socket_path()).parent_path();
        EXPECT_EQ(folder, "/tmp/runtime/havrel") << "the socket lies in the user's runtime folder";
        struct stat info { };
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << "only the user may enter the socket's folder";
        EXPECT_EQ(info.st_uid, ::geteuid());
        expect_nothing_queued_before_a_sentinel("the real hook command reaches the agent's own socket");

        foreign.hold.reset();
        if (foreign.pid > 0)
            ::waitpid(foreign.pid, nullptr, 0);
        ::unlink(old_path.c_str());
    }
    if (!no_other_user.empty())
        GTEST_SKIP() << "the case of another user's socket acts as another user, which it cannot here: "
                     << no_other_user;
}

TEST_F(HookE2e, QuietCasesSendNothing)
{
    start_agent();
    const std::string stop = fixture_payload("claude/hooks/Stop.json");
    EXPECT_EQ(run_hook("claude", stop, { { "HAVREL_PLAN_UPDATE", "" } }).out, "");
    EXPECT_EQ(run_hook("Claude", stop).out, "");
    EXPECT_EQ(run(hook_command("claude", "{\"session_id\":")).out, "");
    EXPECT_EQ(run_hook("claude", fixture_payload("claude/hooks/Notification.permission_prompt.json")).out, "");
    expect_nothing_queued_before_a_sentinel(
        "plan-update runs, an unknown source, invalid input and a permission prompt send nothing");
}

// The hook command run on a payload file, as a coding agent runs it: its peak resident
// set in KiB (from wait4), or 0 when it could not be run.
long hook_peak_kib(const std::string& bin, const std::filesystem::path& payload, const std::filesystem::path& home)
{
    pid_t child = ::fork();
    if (child == 0) {
        int in = ::open(payload.c_str(), O_RDONLY | O_CLOEXEC);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (in < 0 || null < 0 || ::dup2(in, 0) < 0 || ::dup2(null, 1) < 0)
            ::_exit(127);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("WEZTERM_PANE");
        ::unsetenv("ITERM_SESSION_ID");
        ::unsetenv("HAVREL_PLAN_UPDATE");
        ::execl(bin.c_str(), bin.c_str(), "hook", "--source", "claude", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0)
        return 0;
    int status = 0;
    rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return usage.ru_maxrss;
}

TEST_F(HookE2e, APayloadOverTheCapCostsNoMoreThanTheCap)
{
    // A payload whose last value is one long text: under the cap it is sent, over it the
    // command ends without sending, and either way it holds no more than the cap, whether
    // the text is one it passes over (a tool response) or one it keeps (the tool input).
    start_agent();
    TempDir dir;
    struct Case {
        const char* why;
        const char* member;
        std::size_t text_bytes;
        bool sent;
        std::size_t most_kib; // what the text may cost beyond a small payload's run
    };
    const std::size_t cap_kib = max_hook_payload_bytes / 1024;
    const Case cases[] = {
        { "a small payload", "tool_response", 10, true, 0 },
        { "a tool response under the cap", "tool_response", 60'000'000, true, 4096 },
        { "a tool response over the cap", "tool_response", 70'000'000, false, 4096 },
        { "a kept tool input over the cap", "tool_input", 70'000'000, false, cap_kib + 1024 },
    };
    long small_kib = 0;
    const std::string chunk(std::size_t(1) << 20, 'y');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto path = dir.path() / "payload.json";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << R"({"session_id":"s","cwd":"/tmp","hook_event_name":"PostToolUse","tool_name":"Bash",)"
                << (std::string_view(c.member) == "tool_input" ? "" : R"("tool_input":{"command":"ls"},)") << '"'
                << c.member << R"(":")";
            for (std::size_t left = c.text_bytes; left > 0; left -= std::min(left, chunk.size()))
                out.write(chunk.data(), static_cast<std::streamsize>(std::min(left, chunk.size())));
            out << R"("})";
        }
        const long peak_kib = hook_peak_kib(m_bin, path, m_home.path());
        ASSERT_GT(peak_kib, 0) << "the hook command ran and ended with status 0";
        if (c.text_bytes == 10)
            small_kib = peak_kib;
        else
            EXPECT_LE(peak_kib - small_kib, static_cast<long>(c.most_kib)) << "peak " << peak_kib << " KiB";
        if (c.sent) {
            auto event = next_event();
            ASSERT_TRUE(event);
            EXPECT_EQ(event->session_id, "s");
        }
    }
    expect_nothing_queued_before_a_sentinel("a payload over the cap sends nothing");
}

TEST_F(HookE2e, TerminalKeyAndGitSubtitle)
{
    start_agent();
    const auto repo = m_home.path() / "code" / "repo";
    std::filesystem::create_directories(repo / "sub");
    Command init;
    init.program = "git";
    init.args = { "init", "-q", "-b", "main", repo.string() };
    init.env = { { "HOME", m_home.path().string() } };
    init.timeout = 10s;
    auto initialised = run_process(init);
    ASSERT_TRUE(initialised.ok() && initialised.value().status.success());

    const std::string stop = with_member(fixture_payload("codex/hooks/Stop.json"), "cwd", (repo / "sub").string());
    run_hook("codex", stop, { { "ITERM_SESSION_ID", "w0t0p0:0F1E2D3C-AAAA-BBBB-CCCC-0123456789AB" } });
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->session_id, "0F1E2D3C-AAAA-BBBB-CCCC-0123456789AB") << "the terminal key comes first";
    EXPECT_EQ(event->codex_session_id, *text_of(json(stop), "session_id"));
    EXPECT_EQ(event->subtitle, "repo/sub \u00b7 main") << "git found over PATH, run in the session's folder";
}

} // namespace
} // namespace havrel
