// End-to-end tests of the real agent's hook intake at its edges: started without a runtime folder
// beside what another user made in /tmp, and ended (SIGTERM, the X server gone) right after the
// last hook commands handed their events over.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.h"
#include "common/process.h"
#include "common/runtime_dir.h"
#include "common/unique_fd.h"
#include "common/unix_socket.h"
#include "intake/http_server.h"
#include "session/island_event.h"
#include "support/agent_process.h"
#include "support/foreign_socket.h"
#include "support/isolation.h"
#include "support/saved_sessions.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace havrel::testing;

const fs::path fixtures { HAVREL_FIXTURES_DIR };

// Whether a saved session waits on a request the island can answer.
bool answerable(const Json& session)
{
    const Json& phase = session["phase"];
    return phase["kind"] == "waitingForApproval" && phase["ctx"]["resolvable"].get<bool>();
}

// Unsets an environment variable while the object lives (the agents a test starts inherit it).
class UnsetEnv {
public:
    explicit UnsetEnv(const char* name)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::unsetenv(name);
    }
    ~UnsetEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
    }
    UnsetEnv(const UnsetEnv&) = delete;
    UnsetEnv& operator=(const UnsetEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A listener of user 65534 at `path` in a child process that counts the connections that reach it
// until `report` is called.
class ForeignListener {
public:
    explicit ForeignListener(const std::string& path)
    {
        int ready[2];
        int hold[2];
        int count[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(count, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only system calls from here on: the parent has other threads.
            ::close(ready[0]);
            ::close(hold[1]);
            ::close(count[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0
                || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
                || ::chmod(path.c_str(), 0777) != 0 || ::listen(listener, 64) != 0)
                ::_exit(2);
            (void)!::write(ready[1], "r", 1);
            char byte;
            (void)!::read(hold[0], &byte, 1);
            unsigned char connections = 0;
            while (::accept(listener, nullptr, nullptr) >= 0)
                ++connections;
            (void)!::write(count[1], &connections, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        ::close(count[1]);
        UniqueFd ready_in(ready[0]);
        m_hold = UniqueFd(hold[1]);
        m_count = UniqueFd(count[0]);
        char byte;
        m_listening = m_pid > 0 && ::read(ready_in.get(), &byte, 1) == 1;
    }
    ~ForeignListener() { report(); }

    bool listening() const { return m_listening; }

    // How many connections reached it; ends the child.
    int report()
    {
        if (m_pid <= 0)
            return -1;
        m_hold.reset();
        unsigned char connections = 0;
        pollfd answer { m_count.get(), POLLIN, 0 };
        const bool read = ::poll(&answer, 1, 10'000) == 1 && ::read(m_count.get(), &connections, 1) == 1;
        if (!read)
            ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return read ? connections : -1;
    }

private:
    pid_t m_pid = -1;
    UniqueFd m_hold;
    UniqueFd m_count;
    bool m_listening = false;
};

class AgentIntakeE2e : public HavrelProgramTest {
protected:
    void start_agent()
    {
        auto started = AgentProcess::start(m_home.path(), log_path());
        ASSERT_TRUE(started.ok()) << started.error();
        m_agent = started.release_value();
    }

    fs::path log_path() const { return m_logs.path() / "agent.err"; }
    fs::path sessions_file() const { return m_home.state_dir() / "sessions.json"; }

    Command hook(std::string payload) const
    {
        Command command = hook_for("claude", m_home.path(), std::move(payload));
        command.output = ProcessOutput::capture();
        command.timeout = 20s;
        return command;
    }

    static std::string stop_payload(const std::string& id)
    {
        return R"({"session_id":")" + id + R"(","cwd":"/","hook_event_name":"Stop"})";
    }

    // The last hooks of several coding agents at once, each run to its end.
    void run_hooks_at_once(const std::vector<std::string>& ids) const
    {
        std::vector<std::future<Result<ProcessResult>>> runs;
        for (const std::string& id : ids)
            runs.push_back(std::async(std::launch::async, [&, id] { return run_process(hook(stop_payload(id))); }));
        for (auto& run : runs) {
            auto ended = run.get();
            ASSERT_TRUE(ended.ok()) << ended.error();
            ASSERT_TRUE(ended.value().status.success());
        }
    }

    TempHome m_home;
    TempDir m_logs;
    std::unique_ptr<AgentProcess> m_agent;
};

// Without XDG_RUNTIME_DIR (ssh, su, containers) the socket's folder was /tmp/havrel-<uid>, which
// another user could make first: the agent then ran on without hook intake, said so in one line on
// standard error, and every hook ended at once (a permission request was asked in the terminal).
// The folder is now made in the user's own state folder, which no one else can take.
TEST_F(AgentIntakeE2e, WithoutARuntimeFolderWhatOthersMakeInTmpLeavesHookIntakeOn)
{
    const UnsetEnv no_runtime_folder("XDG_RUNTIME_DIR");
    const fs::path old_folder = old_tmp_runtime_folder();
    const fs::path folder = m_home.state_dir() / "run";
    EXPECT_EQ(default_island_socket_path(), folder / "island.sock") << "the agent and the hook agree on it";
    // As another user would take it, with their listener in the folder where it is theirs.
    ASSERT_NO_FATAL_FAILURE(take_as_another_user(old_folder));
    std::optional<ForeignListener> foreign;
    if (other_user_unavailable().empty()) {
        foreign.emplace((old_folder / "island.sock").string());
        ASSERT_TRUE(foreign->listening());
    }

    start_agent();
    EXPECT_NE(
        slurp(log_path()).find("Island: listening at " + (folder / "island.sock").string() + "\n"), std::string::npos)
        << slurp(log_path());
    struct stat info { };
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A permission request is held for the island's answer, its id found in the user's own cache.
    ASSERT_TRUE(run_process(hook(slurp(fixtures / "claude/hooks-by-scenario/perm-allow/04-PreToolUse.json"))).ok());
    Command request = hook(slurp(fixtures / "claude/hooks-by-scenario/perm-allow/05-PermissionRequest.json"));
    request.output = ProcessOutput::inherit();
    auto spawned = spawn_with_input(request, request.input.bytes, m_logs.path());
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    Child waiting = spawned.value();
    EXPECT_TRUE(wait_until([&] { return saved_session_ids(sessions_file(), answerable).size() == 1; }))
        << slurp(sessions_file());
    auto polled = waiting.try_wait();
    ASSERT_TRUE(polled.ok());
    EXPECT_FALSE(polled.value().has_value()) << "the hook command waits for the answer";
    if (foreign) {
        EXPECT_EQ(foreign->report(), 0) << "no hook command connected to the other user's listener";
    }

    ::kill(waiting.pid(), SIGKILL);
    wait_until([&] {
        auto ended = waiting.try_wait();
        return !ended.ok() || ended.value().has_value();
    });
    std::error_code ignored;
    fs::remove_all(old_folder, ignored);
}

// ~/.havrel itself a symbolic link to another user's folder that anyone may write to: only the last
// folder, run, was checked, so the agent put its lock, its hook socket and sessions.json there, the
// hook commands their tool-use-id cache, and every hook talked to the socket there. Each folder is
// now checked before anything is written or listened on: the agent says why it has no lock and no
// hook socket and runs on without them, saving nothing; the hook commands end at once, quietly.
TEST_F(AgentIntakeE2e, ALinkedStateFolderIsRefusedWithItsMessage)
{
    const UnsetEnv no_runtime_folder("XDG_RUNTIME_DIR");
    TempDir other;
    const fs::path theirs = other.path() / "open";
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
    // Another user's where the test can act as one; the link is refused whoever owns its target.
    if (other_user_unavailable().empty()) {
        ASSERT_EQ(::chown(theirs.c_str(), other_user, other_user), 0);
    }
    fs::create_directory_symlink(theirs, m_home.state_dir());

    const std::string refused = m_home.state_dir().string() + " is no folder of its own (a symbolic link or a file)";
    auto started = AgentProcess::start(m_home.path(), log_path(), {}, "Island: bind failed: " + refused + "\n");
    ASSERT_TRUE(started.ok()) << started.error();
    m_agent = started.release_value();
    EXPECT_NE(slurp(log_path())
                  .find("Havrel: could not open lockfile \"" + (m_home.state_dir() / "havrel.lock").string()
                      + "\": " + refused + "\n"),
        std::string::npos)
        << slurp(log_path());

    // A permission request with the hooks around it: each hook command ends by itself, at once, and
    // says nothing.
    for (const char* name : { "04-PreToolUse.json", "05-PermissionRequest.json", "09-Stop.json" }) {
        Command command = hook(slurp(fixtures / "claude/hooks-by-scenario/perm-allow" / name));
        command.error_output = ProcessOutput::capture();
        command.timeout = 10s;
        auto ran = run_process(command);
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_FALSE(ran.value().timed_out) << name << " waited on a socket in the other user's folder";
        EXPECT_TRUE(ran.value().status.success()) << name;
        EXPECT_EQ(ran.value().out + ran.value().err, "") << name;
    }
    // A session that reaches the agent over HTTP, and the final save at SIGTERM.
    Command notify;
    notify.program = m_bin;
    notify.args = { "notify", "--sid", "linked", "--status", "Stopped", "--msg", "m" };
    notify.env = { { "HOME", m_home.path().string() } };
    notify.timeout = 10s;
    auto notified = run_process(notify);
    ASSERT_TRUE(notified.ok() && notified.value().status.success()) << (notified.ok() ? "" : notified.error());
    m_agent->terminate();
    const auto status = m_agent->wait_for_exit();
    ASSERT_TRUE(status) << slurp(log_path());
    EXPECT_EQ(status->kind, ExitStatus::Kind::Exited) << "the agent ends by itself, it does not crash";

    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(theirs))
        written.push_back(entry.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_TRUE(written.empty()) << written.size() << " entries written into the other user's folder: "
                                 << ::testing::PrintToString(written);
    EXPECT_TRUE(fs::is_symlink(m_home.state_dir())) << "the user's link stays as it is";
}

// Behind a linked ~/.havrel, a listener of the other user's in its run folder: the hook commands
// connected to it (only the peer check kept the event from it). They now go through no folder that
// is not the user's own, so they connect to nothing there.
TEST_F(AgentIntakeE2e, HookCommandsTalkToNoSocketBehindALinkedStateFolder)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    const UnsetEnv no_runtime_folder("XDG_RUNTIME_DIR");
    TempDir other;
    ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
    const fs::path theirs = other.path() / "open";
    for (const fs::path& folder : { theirs, theirs / "run" })
        ASSERT_NO_FATAL_FAILURE(make_other_users_folder(folder, 0777));
    ForeignListener foreign((theirs / "run" / "island.sock").string());
    ASSERT_TRUE(foreign.listening());
    fs::create_directory_symlink(theirs, m_home.state_dir());

    for (const char* name : { "04-PreToolUse.json", "05-PermissionRequest.json" }) {
        Command command = hook(slurp(fixtures / "claude/hooks-by-scenario/perm-allow" / name));
        command.timeout = 10s;
        auto ran = run_process(command);
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_FALSE(ran.value().timed_out) << name;
        EXPECT_TRUE(ran.value().status.success()) << name;
        EXPECT_EQ(ran.value().out, "") << name;
    }
    EXPECT_EQ(foreign.report(), 0) << "hook commands connected to the other user's listener";
}

// At a logout the coding agents' last hooks and the agent's SIGTERM come together: events the hook
// socket had already accepted (read or not yet read, queued or not yet applied) were missing from
// the final save (0 to 4 of 5 sessions saved within about 50 ms of the last hook).
TEST_F(AgentIntakeE2e, EveryEventHandedOverBeforeASigtermIsSaved)
{
    // Each round a new agent; how much the old end lost depended on where its loop stood.
    for (const std::string round : { "a", "b", "c" }) {
        SCOPED_TRACE(round);
        start_agent();
        // The island's first frame applied (GET /window-frame has it): the agent then waits, as
        // it mostly does, for its next tick.
        ASSERT_TRUE(wait_until([] {
            return http_exchange(default_http_port, http_request("GET", "/window-frame", "127.0.0.1:18484"))
                       .reply.body.find("\"ok\":true")
                != std::string::npos;
        })) << slurp(log_path());
        std::vector<std::string> ids;
        for (int i = 1; i <= 5; ++i)
            ids.push_back(round + std::to_string(i));
        run_hooks_at_once(ids);
        m_agent->terminate();
        const auto status = m_agent->wait_for_exit();
        ASSERT_TRUE(status) << slurp(log_path());
        EXPECT_TRUE(status->success()) << slurp(log_path());
        const std::set<std::string> saved = saved_session_ids(sessions_file());
        for (const std::string& id : ids)
            EXPECT_TRUE(saved.contains(id)) << id << " is missing from " << slurp(sessions_file());
        m_agent.reset();
    }
}

// The X server going away (a crash, a logout that ends it first) ended the agent with status 1 at
// once and nothing saved. It now ends through the same final save as a quit.
TEST_F(AgentIntakeE2e, TheXServerGoingAwayEndsTheAgentThroughTheFinalSave)
{
    start_agent();
    run_hooks_at_once({ "s1", "s2", "s3", "s4", "s5" });
    m_agent->end_display();
    const auto status = m_agent->wait_for_exit();
    ASSERT_TRUE(status) << "the agent ends with its X server: " << slurp(log_path());
    EXPECT_TRUE(status->success()) << (status->kind == ExitStatus::Kind::Signaled ? "signal " : "status ")
                                   << status->code << "\n"
                                   << slurp(log_path());
    const std::set<std::string> saved = saved_session_ids(sessions_file());
    for (const char* id : { "s1", "s2", "s3", "s4", "s5" })
        EXPECT_TRUE(saved.contains(id)) << id << " is missing from " << slurp(sessions_file());
    EXPECT_NE(slurp(log_path()).find("Havrel: lost the connection to the X server"), std::string::npos)
        << slurp(log_path());
}

} // namespace
} // namespace havrel
