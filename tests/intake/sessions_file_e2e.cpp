// The real agent over a sessions.json it cannot read (over the 64 MiB read cap, or cut short):
// the file is kept aside, byte for byte, before the first save writes a new one, and that is
// said once on standard error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/json.h"
#include "session/session_file.h"
#include "support/agent_process.h"
#include "support/saved_sessions.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace havrel::testing;

// Eight sessions as the agent writes them.
std::string eight_sessions()
{
    SessionList sessions;
    for (int i = 1; i <= 8; ++i) {
        SessionState s;
        s.id = "kept-" + std::to_string(i);
        s.cwd = "/work/project-" + std::to_string(i);
        s.created_at = s.last_update = utc_from_unix(1'750'000'000 + i);
        sessions.push_back(std::move(s));
    }
    return serialize_sessions(sessions);
}

// The kept files beside sessions.json.
std::vector<fs::path> kept_files(const fs::path& folder)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("sessions.json.unreadable-"))
            found.push_back(entry.path());
    }
    return found;
}

using SessionsFileE2e = HavrelProgramTest;

// The agent refused such a file without a word and its first save replaced it: the eight
// sessions were gone, from the island and from the disk.
TEST_F(SessionsFileE2e, AnUnreadableFileIsKeptAsideWithItsEightSessionsBeforeTheFirstSave)
{
    const std::string eight = eight_sessions();
    struct Case {
        const char* name;
        std::function<std::string()> text;
        const char* problem;
    };
    const Case cases[] = {
        { "over the read cap",
            [&] {
                // The eight sessions and white space after them: valid JSON one byte past 64 MiB.
                return eight + std::string((std::size_t(64) << 20) + 1 - eight.size(), ' ');
            },
            "File too large" },
        { "cut short", [&] { return eight.substr(0, eight.size() - 30); }, "not valid JSON" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        TempDir logs;
        const fs::path file = home.state_dir() / "sessions.json";
        const std::string text = c.text();
        home.write(".havrel/sessions.json", text);

        auto started = AgentProcess::start(home.path(), logs.path() / "agent.err");
        ASSERT_TRUE(started.ok()) << started.error();
        std::unique_ptr<AgentProcess> agent = started.release_value();
        const fs::path log = logs.path() / "agent.err";

        const auto kept = kept_files(home.state_dir());
        ASSERT_EQ(kept.size(), 1u) << slurp(log);
        const std::string said = "Havrel: could not read \"" + file.string() + "\", kept it as \""
            + kept[0].filename().string() + "\": " + c.problem;
        EXPECT_NE(slurp(log).find(said), std::string::npos) << slurp(log);
        EXPECT_EQ(slurp(log).find("could not read", slurp(log).find(said) + said.size()), std::string::npos)
            << "said once";
        EXPECT_FALSE(fs::exists(file));
        struct stat st { };
        ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // A hook brings a new session: the save writes a new file and leaves the kept one alone.
        Command hook = hook_for("claude", home.path(), R"({"session_id":"fresh","cwd":"/","hook_event_name":"Stop"})");
        hook.timeout = 20s;
        auto ran = run_process(hook);
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_TRUE(wait_until([&] { return saved_session_ids(file) == std::set<std::string> { "fresh" }; }))
            << slurp(file) << slurp(log);
        EXPECT_TRUE(slurp(kept[0]) == text) << "kept byte for byte";
        if (text.size() > (std::size_t(64) << 20)) {
            auto records = parse_sessions(text);
            ASSERT_TRUE(records) << records.error();
            EXPECT_EQ(records.value().size(), 8u) << "all eight sessions are in the kept file";
        }
        const auto status = agent->stop();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success()) << slurp(log);
    }
}

} // namespace
} // namespace havrel
