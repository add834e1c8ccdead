// End-to-end tests of held permission requests with the real agent and the real hook command on
// captured payloads: a request is answerable from the island only while its hook command waits.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "common/json.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "intake/http_server.h"
#include "support/agent_process.h"
#include "support/isolation.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace havrel::testing;

const fs::path fixtures { HAVREL_FIXTURES_DIR };

// Session id -> resolvable, for every saved session that waits for approval.
std::map<std::string, bool> saved_requests(const fs::path& sessions_file)
{
    std::map<std::string, bool> requests;
    auto parsed = parse_json(slurp(sessions_file));
    if (!parsed.ok() || !parsed.value().is_array())
        return requests;
    for (const Json& session : parsed.value()) {
        const Json& phase = session["phase"];
        if (phase["kind"] == "waitingForApproval")
            requests[session["id"].get<std::string>()] = phase["ctx"]["resolvable"].get<bool>();
    }
    return requests;
}

class ApprovalE2e : public HavrelProgramTest {
protected:
    void start_agent()
    {
        auto started = AgentProcess::start(m_home.path(), m_logs.path() / "agent.err");
        ASSERT_TRUE(started.ok()) << started.error();
        m_agent = started.release_value();
    }

    Command hook(const fs::path& payload) const { return hook_with(slurp(fixtures / payload)); }
    Command hook_with(std::string payload) const
    {
        Command command = hook_for("claude", m_home.path(), std::move(payload));
        command.timeout = event_wait_bound;
        return command;
    }

    std::map<std::string, bool> requests() const { return saved_requests(m_home.state_dir() / "sessions.json"); }

    // A permission request whose hook command waits for its answer, as the coding agent's hook
    // does (its payload comes from a file that stands in for the coding agent's pipe), once it is
    // saved as answerable from the island.
    void hold_request(std::optional<Child>& waiting)
    {
        ASSERT_TRUE(run_process(hook("claude/hooks-by-scenario/perm-allow/04-PreToolUse.json")).ok());
        Command request = hook("claude/hooks-by-scenario/perm-allow/05-PermissionRequest.json");
        auto spawned = spawn_with_input(request, request.input.bytes, m_logs.path());
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        waiting = spawned.value();
        ASSERT_TRUE(wait_until([&] { return requests().size() == 1 && requests().begin()->second; }))
            << "the held request is saved as answerable from the island: "
            << slurp(m_home.state_dir() / "sessions.json");
    }

    // The coding agent ends the hook command; false when it has not ended in time.
    static bool end(Child& waiting)
    {
        ::kill(waiting.pid(), SIGKILL);
        return wait_until([&] {
            auto polled = waiting.try_wait();
            return !polled.ok() || polled.value().has_value();
        });
    }

    TempHome m_home;
    TempDir m_logs;
    std::unique_ptr<AgentProcess> m_agent;
};

TEST_F(ApprovalE2e, RequestWhoseHookIsKilledIsAnswerableOnlyInTheTerminal)
{
    start_agent();
    std::optional<Child> waiting;
    ASSERT_NO_FATAL_FAILURE(hold_request(waiting));

    // The user answers in the terminal: the coding agent ends its hook command.
    ASSERT_TRUE(end(*waiting));
    EXPECT_TRUE(wait_until([&] { return requests().size() == 1 && !requests().begin()->second; }))
        << "the island can no longer answer a request nobody waits for: "
        << slurp(m_home.state_dir() / "sessions.json");
}

// A request the island held was dropped, unanswered, once 20 newer sessions existed: the prune
// removed its session, its hook command ended printing nothing and the session left the island
// and sessions.json while the request was still open.
TEST_F(ApprovalE2e, AHeldRequestOutlastsTwentyNewerSessions)
{
    start_agent();
    std::optional<Child> waiting;
    ASSERT_NO_FATAL_FAILURE(hold_request(waiting));
    const std::string waiting_id = requests().begin()->first;

    for (int i = 1; i <= 20; ++i) {
        const std::string id = "newer-" + std::to_string(i);
        ASSERT_TRUE(run_process(hook_with(R"({"session_id":")" + id
                                    + R"(","cwd":"/tmp","hook_event_name":"SessionStart","source":"startup"})"))
                        .ok());
    }
    ASSERT_TRUE(wait_until([&] {
        return slurp(m_home.state_dir() / "sessions.json").find("newer-20") != std::string::npos;
    })) << slurp(m_home.state_dir() / "sessions.json");
    auto polled = waiting->try_wait();
    ASSERT_TRUE(polled.ok());
    EXPECT_FALSE(polled.value().has_value()) << "the hook command still waits for the island's answer";
    EXPECT_EQ(requests().count(waiting_id), 1u) << "the waiting session is kept and saved with the 20 newer ones";
    EXPECT_TRUE(requests().count(waiting_id) && requests().at(waiting_id)) << "still answerable from the island";

    end(*waiting);
}

TEST_F(ApprovalE2e, ClearingTheSessionsEndsTheirHeldHookAtOnce)
{
    start_agent();
    ASSERT_TRUE(run_process(hook("claude/hooks-by-scenario/perm-allow/04-PreToolUse.json")).ok());
    Command request = hook("claude/hooks-by-scenario/perm-allow/05-PermissionRequest.json");
    request.output = ProcessOutput::capture();
    request.timeout = std::chrono::seconds(60); // the hook's own wait is 300 s
    auto waiting = std::async(std::launch::async, [&] { return run_process(request); });
    ASSERT_TRUE(wait_until([&] { return requests().size() == 1 && requests().begin()->second; }))
        << slurp(m_home.state_dir() / "sessions.json");

    auto clear = http_exchange(default_http_port, http_request("POST", "/settings/clear-sessions", "localhost:18484"));
    ASSERT_TRUE(clear.reply.parsed);
    // Released, the hook command ends without a decision, and the coding agent asks in its
    // terminal at once.
    ASSERT_EQ(waiting.wait_for(event_wait_bound), std::future_status::ready)
        << "the held hook still waits: " << slurp(m_logs.path() / "agent.err");
    auto ended = waiting.get();
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_FALSE(ended.value().timed_out);
    EXPECT_TRUE(ended.value().status.success());
    EXPECT_EQ(ended.value().out, "") << "no decision";
}

TEST_F(ApprovalE2e, ARestartLeavesNoAnswerableRequest)
{
    // Saved by an agent that ended while a hook command waited.
    m_home.write(".havrel/sessions.json", slurp(fs::path(HAVREL_TEST_DATA_DIR) / "sessions/golden.json"));
    ASSERT_EQ(requests().count("B1C2D3E4-0000-4A5B-8C9D-0123456789AB"), 1u);
    ASSERT_TRUE(requests().at("B1C2D3E4-0000-4A5B-8C9D-0123456789AB"));
    start_agent();
    EXPECT_TRUE(wait_until([&] {
        auto saved = requests();
        return !saved.empty() && std::none_of(saved.begin(), saved.end(), [](const auto& r) { return r.second; });
    })) << "no connection survives a restart: "
        << slurp(m_home.state_dir() / "sessions.json");
}

} // namespace
} // namespace havrel
