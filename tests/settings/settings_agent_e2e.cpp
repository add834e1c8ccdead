// The settings model against the real agent, started with the same temporary home under
// Xvfb in private namespaces (the agent binds its fixed socket and port on a /tmp and a
// loopback of their own): the requests it sends reach the agent and the agent acts on the
// files both read.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/settings_model.h"
#include "settings/qt_support.h"
#include "support/agent_process.h"
#include "support/temp_home.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;

class SettingsAgentE2E : public HavrelProgramTest {
protected:
    void SetUp() override
    {
        // The model's requests to 127.0.0.1:18484 reach the agent started here and no other.
        HavrelProgramTest::SetUp();
        if (IsSkipped())
            return;
        auto started = AgentProcess::start(m_home.path(), m_log_path);
        ASSERT_TRUE(started.ok()) << started.error();
        m_agent = started.release_value();
        ASSERT_TRUE(wait_until([&] { return bool(connect_loopback(AgentBridge::agentPort)); }))
            << "the agent did not start its HTTP interface: " << slurp(m_log_path);
    }

    void notify(const std::string& sid)
    {
        Command command;
        command.program = m_bin;
        command.args = { "notify", "--sid", sid, "--status", "Stopped", "--msg", "m" };
        command.env = { { "HOME", m_home.path().string() } };
        command.timeout = event_wait_bound;
        auto ran = run_process(command);
        ASSERT_TRUE(ran.ok() && ran.value().status.success()) << (ran.ok() ? "" : ran.error());
    }

    std::filesystem::path sessions_file() const { return m_home.state_dir() / "sessions.json"; }

    TempHome m_home; // HOME of this process too, so the model reads the agent's files
    TempDir m_logs;
    std::filesystem::path m_log_path = m_logs.path() / "agent.err";
    std::unique_ptr<AgentProcess> m_agent;
};

TEST_F(SettingsAgentE2E, ClearingSessionsEmptiesTheAgentsStore)
{
    notify("first");
    notify("second");
    ASSERT_TRUE(wait_until([&] {
        std::string saved = slurp(sessions_file());
        return saved.find("\"first\"") != std::string::npos && saved.find("\"second\"") != std::string::npos;
    })) << "the agent did not save the notified sessions: "
        << slurp(sessions_file());

    // The program's own model: the agent at 127.0.0.1:18484, launch at login at its own place.
    SettingsModel model;
    EXPECT_EQ(model.sessionsCount(), 2);
    model.clearSessions();
    EXPECT_EQ(model.sessionsCount(), 0);
    ASSERT_TRUE(wait_until([&] {
        QCoreApplication::processEvents();
        return !std::filesystem::exists(sessions_file());
    })) << "clear-sessions deletes sessions.json";

    // The store itself was emptied: the next save holds only the session that came after.
    notify("third");
    ASSERT_TRUE(wait_until([&] { return slurp(sessions_file()).find("\"third\"") != std::string::npos; }));
    std::string saved = slurp(sessions_file());
    EXPECT_EQ(saved.find("\"first\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"second\""), std::string::npos) << saved;

    auto status = m_agent->stop();
    ASSERT_TRUE(status.has_value()) << "the agent ends on SIGTERM";
    EXPECT_TRUE(status->success());
}

} // namespace
} // namespace havrel::settings
