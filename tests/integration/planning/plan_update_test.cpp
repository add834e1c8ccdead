// The plan-update steps: source and target selection, the prompt, the detached run's command, its lock, and the log.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"
#include "common/unique_fd.h"
#include "integration/planning/plan_update.h"
#include "support/fake_runner.h"
#include "support/isolation.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::TempDir;
using testing::TempHome;

// Creates any missing parent folders, then writes the content as raw bytes over any existing file.
void write_file(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PlanUpdatePrompt, IsExact)
{
    // Tilde paths are used so the expected text shows that the prompt quotes paths exactly as
    // written, without expanding them.
    ProjectEntry project { "shop", "~/w/shop", "~/w/shop/TODO.toml" };
    EXPECT_EQ(plan_update_prompt(project),
        "You are updating the plan file for the `shop` project.\n"
        "\n"
        "Project root: ~/w/shop\n"
        "Plan file:    ~/w/shop/TODO.toml\n"
        "\n"
        "Reconcile the plan file with the current state of the project:\n"
        "1. Read ~/w/shop/TODO.toml to see the current plan.\n"
        "2. Skim recent git log and the project tree at ~/w/shop to see what's been done.\n"
        "3. Update ~/w/shop/TODO.toml in place:\n"
        "   - Mark items complete that have clearly been finished.\n"
        "   - Add new items for work that emerged but isn't listed.\n"
        "   - Remove items that are obsolete.\n"
        "\n"
        "Preserve the existing TOML structure and voice. Keep edits focused \xe2\x80\x94 don't rewrite sections "
        "that don't need to change, and don't create any new files. Edit ~/w/shop/TODO.toml directly, then stop.");
}

TEST(PlanUpdateSource, TheLastSourceWithAValueWins)
{
    using Args = std::vector<std::string>;
    // The value after a --source is taken as written, even when it is another --source. So
    // "--source --source claude" names no source rather than claude. A trailing --source with no
    // value leaves the earlier choice in place. Matching is case sensitive, and a bare word
    // without --source counts for nothing.
    const std::pair<Args, std::optional<PlanSource>> cases[] = {
        { { "--source", "claude" }, PlanSource::Claude },
        { { "--source", "codex" }, PlanSource::Codex },
        { { "--source", "codex", "--source", "claude" }, PlanSource::Claude },
        { { "--source", "codex", "--source" }, PlanSource::Codex },
        { { "--source", "Claude" }, std::nullopt },
        { { "--source" }, std::nullopt },
        { { "--source", "--source", "claude" }, std::nullopt },
        { { "claude" }, std::nullopt },
        { {}, std::nullopt },
    };
    for (const auto& [args, source] : cases) {
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        EXPECT_EQ(plan_update_source(args), source) << joined;
    }
}

class PlanUpdate : public ::testing::Test {
protected:
    PlanUpdate()
    {
        // The clock is fixed at unix second 1700000000, so every log line starts with
        // "[1700000000]".
        m_clock.set_utc(utc_from_unix(1'700'000'000));
        fs::create_directories(m_project);
        write_file(m_home.state_dir() / "planning.json", R"({"root": ")" + root() + R"("})");
        write_file(m_root.path() / "projects.toml",
            "[[projects]]\nname = 'shop'\npath = '" + m_project.string() + "'\ntodo_path = '" + todo()
                + "'\n[[projects]]\nname = 'bare'\npath = '" + (m_work.path() / "bare").string() + "'\n");
    }

    std::string root() const { return m_root.path().string(); }
    std::string todo() const { return (m_project / "TODO.toml").string(); }
    ProjectEntry project() const { return { "shop", m_project.string(), todo() }; }
    std::string log() const { return slurp(m_home.state_dir() / "plan-update.log"); }

    // Gives each call the fixed clock and the shared fake runner, so no process is really started
    // and every command is recorded.
    PlanUpdateOptions options()
    {
        PlanUpdateOptions options;
        options.clock = &m_clock;
        options.runner = m_runner;
        return options;
    }

    // Builds a minimal hook payload. `cwd` is a Json so that cases can pass a non-string value.
    static std::string payload(std::string_view event, const Json& cwd)
    {
        Json object = { { "hook_event_name", event }, { "cwd", cwd }, { "session_id", "x" } };
        return object.dump();
    }

    TempHome m_home;
    TempDir m_root;
    TempDir m_work;
    fs::path m_project = m_work.path() / "shop";
    ManualClock m_clock;
    std::shared_ptr<FakeRunner> m_runner = std::make_shared<FakeRunner>();
};

TEST_F(PlanUpdate, TargetsOnlyAStopInAProjectWithAPlan)
{
    PlanUpdateTarget shop { root(), project() };
    // Stop and StopFailure in the project or below it are targets. Another event, a folder outside
    // every project, a project without a plan, an empty or non-string cwd, a missing event name, a
    // repeated key (even with the same value), a non-object and invalid JSON all give no target.
    const std::pair<std::string, std::optional<PlanUpdateTarget>> cases[] = {
        { payload("Stop", m_project.string()), shop },
        { payload("StopFailure", (m_project / "sub").string()), shop },
        { payload("PreToolUse", m_project.string()), std::nullopt },
        { payload("Stop", "/elsewhere"), std::nullopt },
        { payload("Stop", (m_work.path() / "bare").string()), std::nullopt },
        { payload("Stop", ""), std::nullopt },
        { payload("Stop", 3), std::nullopt },
        { R"({"cwd": "/x"})", std::nullopt },
        { R"({"hook_event_name": "Stop", "hook_event_name": "Stop", "cwd": ")" + m_project.string() + R"("})",
            std::nullopt },
        { "[]", std::nullopt },
        { "not json", std::nullopt },
    };
    for (const auto& [text, target] : cases)
        EXPECT_EQ(plan_update_target(text), target) << text;
    // Without planning.json there is no root, so even a payload that matched above gives no
    // target.
    fs::remove(m_home.state_dir() / "planning.json");
    EXPECT_EQ(plan_update_target(payload("Stop", m_project.string())), std::nullopt) << "no planning root";
}

TEST_F(PlanUpdate, ClaudeRunsInTheProjectWithBothFolders)
{
    // The fake spawn succeeds with pid 4242, which the log's spawn line must carry.
    m_runner->on_spawn = [](const Command&) -> Result<pid_t> { return pid_t(4242); };
    spawn_plan_update(PlanSource::Claude, root(), project(), options());
    auto calls = m_runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    const Command& command = calls[0].command;
    EXPECT_EQ(calls[0].kind, FakeRunner::Kind::Spawn) << "never waited for";
    EXPECT_EQ(command.program, "claude");
    EXPECT_EQ(command.args,
        (std::vector<std::string> { "-p", plan_update_prompt(project()), "--dangerously-skip-permissions", "--add-dir",
            root(), "--add-dir", m_project.string() }));
    EXPECT_EQ(command.cwd, m_project);
    // Exactly one environment change is made: the marker that makes hooks inside the run do
    // nothing.
    ASSERT_EQ(command.env.size(), 1u);
    EXPECT_EQ(command.env[0].name, "HAVREL_PLAN_UPDATE");
    EXPECT_EQ(command.env[0].value, "1");
    // Standard input comes from nothing, which is why the fake agent records an empty stdin end to
    // end.
    EXPECT_EQ(command.input.kind, ProcessInput::Kind::Null);
    EXPECT_EQ(command.output.kind, ProcessOutput::Kind::Fd);
    EXPECT_EQ(command.error_output.kind, ProcessOutput::Kind::Fd);
    EXPECT_EQ(command.output.fd, command.error_output.fd) << "both streams share the log's descriptor";
    // The lock's descriptor is passed past the three standard streams; the fake agent end to end
    // finds it as descriptor 3.
    EXPECT_GT(command.pass_fd, 2) << "the run holds its project's lock";
    EXPECT_EQ(log(),
        "[1700000000] fired: source=claude project=shop cwd_match=" + m_project.string() + " todo=" + todo()
            + "\n[1700000000] spawned pid=4242 for project=shop\n");
}

TEST_F(PlanUpdate, APathThatIsNoFolderAsWrittenFallsBackToTheRoot)
{
    ProjectEntry tilde { "t", "~/w/a", "~/w/a/TODO.toml" };
    fs::create_directories(m_home.path() / "w" / "a");
    // No on_spawn is set, so both spawns fail in the fake. The calls are still recorded, and only
    // their commands are checked here.
    spawn_plan_update(PlanSource::Claude, root(), tilde, options());
    spawn_plan_update(PlanSource::Codex, root(), tilde, options());
    auto calls = m_runner->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command.args,
        (std::vector<std::string> {
            "-p", plan_update_prompt(tilde), "--dangerously-skip-permissions", "--add-dir", root() }));
    // "~/w/a" exists under the home folder but not as written. So claude runs in the planning root
    // and gets no --add-dir for the project.
    EXPECT_EQ(calls[0].command.cwd, fs::path(root()));
    EXPECT_EQ(calls[1].command.program, "codex");
    EXPECT_EQ(calls[1].command.args,
        (std::vector<std::string> {
            "exec", "--dangerously-bypass-approvals-and-sandbox", "-C", root(), plan_update_prompt(tilde) }));
    EXPECT_EQ(calls[1].command.cwd, std::nullopt) << "codex inherits the command's folder";
    EXPECT_EQ(calls[1].command.env.at(0).value, "1");
}

// The root "-root" becomes "./-root" in both commands so the agent cannot take it for an option.
// For codex it sits after -C at index 3; for claude it sits after --add-dir at index 4.
TEST_F(PlanUpdate, FoldersThatLookLikeOptionsCannotBeReadAsOnes)
{
    ProjectEntry dashed { "d", "-p", "-p/TODO.toml" };
    spawn_plan_update(PlanSource::Codex, "-root", dashed, options());
    spawn_plan_update(PlanSource::Claude, "-root", dashed, options());
    auto calls = m_runner->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command.args.at(3), "./-root");
    EXPECT_EQ(calls[1].command.args.at(4), "./-root");
    EXPECT_EQ(calls[1].command.args.at(1), plan_update_prompt(dashed)) << "the prompt keeps the paths as written";
}

TEST_F(PlanUpdate, AFailedStartIsLogged)
{
    // With no on_spawn set, the fake's spawn fails. The error text is logged after the firing
    // line, in place of a spawn line.
    spawn_plan_update(PlanSource::Codex, root(), project(), options());
    EXPECT_EQ(log(),
        "[1700000000] fired: source=codex project=shop cwd_match=" + m_project.string() + " todo=" + todo()
            + "\n[1700000000] spawn failed for project=shop: No such file or directory\n");
}

TEST_F(PlanUpdate, ARunningUpdateOfTheSameProjectIsSkipped)
{
    // Like the real child, the fake keeps the lock descriptor it was given.
    std::vector<UniqueFd> held;
    // Each spawn keeps a duplicate of the lock descriptor and answers with pids 101, 102 and so
    // on. The lock therefore stays held until `held` is cleared.
    m_runner->on_spawn = [&](const Command& command) -> Result<pid_t> {
        held.emplace_back(::dup(command.pass_fd));
        return pid_t(100 + int(held.size()));
    };
    spawn_plan_update(PlanSource::Claude, root(), project(), options());
    // The same project is still locked by the first run, so nothing reaches the runner, even
    // though the source differs.
    spawn_plan_update(PlanSource::Codex, root(), project(), options());
    EXPECT_EQ(m_runner->calls().size(), 1u) << "the second run would edit the same plan file at once";
    EXPECT_NE(log().find("[1700000000] skipped: a plan update is still running for project=shop\n"), std::string::npos)
        << log();

    // A project with its own path and an empty plan path takes a different lock, so it starts
    // despite 'shop' being busy.
    ProjectEntry other { "other", m_work.path().string(), "" };
    spawn_plan_update(PlanSource::Claude, root(), other, options());
    EXPECT_EQ(m_runner->calls().size(), 2u) << "another project is not blocked";

    // Closing the duplicates releases both locks, so 'shop' can start again.
    held.clear(); // both runs end
    spawn_plan_update(PlanSource::Claude, root(), project(), options());
    EXPECT_EQ(m_runner->calls().size(), 3u);
}

class PlanUpdateLog : public ::testing::Test {
protected:
    fs::path path() const { return m_home.state_dir() / "plan-update.log"; }
    TempHome m_home;
    ManualClock m_clock;
};

TEST_F(PlanUpdateLog, IsPrivateInAPrivateFolder)
{
    // The log lives in the state folder under the fixed name plan-update.log.
    EXPECT_EQ(plan_update_log_path(), path());
    fs::create_directories(m_home.state_dir());
    // The state folder is widened to 0755 first, so the later check shows that appending tightens
    // it to 0700.
    fs::permissions(m_home.state_dir(), fs::perms(0755));
    // A time 5 s before the epoch is logged as second 0.
    m_clock.set_utc(utc_from_unix(-5));
    append_plan_update_log("hello", m_clock);
    EXPECT_EQ(slurp(path()), "[0] hello\n") << "a clock before the epoch writes 0";
    struct stat info { };
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(m_home.state_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(PlanUpdateLog, RefusesAnythingButItsOwnRegularFile)
{
    fs::create_directories(m_home.state_dir());
    auto target = m_home.path() / "target";
    write_file(target, "keep");

    // Each of the three cases below leaves a name that is not the caller's own regular file at the
    // log path. The append must write nothing through it, and it must return.
    fs::create_symlink(target, path());
    append_plan_update_log("via link", m_clock);
    EXPECT_EQ(slurp(target), "keep") << "a symbolic link is never followed";
    fs::remove(path());

    // The hard link is the same file under a second name; its link count of two is what sets it
    // apart from a plain log.
    fs::create_hard_link(target, path());
    append_plan_update_log("via hard link", m_clock);
    EXPECT_EQ(slurp(target), "keep") << "a second name of another file is refused";
    fs::remove(path());

    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    append_plan_update_log("into a fifo", m_clock); // must return instead of blocking
    fs::remove(path());
}

TEST_F(PlanUpdateLog, RefusesAnotherUsersFile)
{
    // Handing a file to another user needs the privileges that HAVREL_SKIP_WITHOUT_OTHER_USER
    // checks for.
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    fs::create_directories(m_home.state_dir());
    write_file(path(), "");
    ASSERT_EQ(::chown(path().c_str(), testing::other_user, testing::other_user), 0);
    append_plan_update_log("into a stranger's file", m_clock);
    EXPECT_EQ(slurp(path()), "") << "another user's file is refused";
}

TEST_F(PlanUpdateLog, ALogPastTheLimitIsRotated)
{
    write_file(path(), "old\n");
    // Extends the log with zeros to one byte over the limit, the smallest size that must be
    // rotated.
    ASSERT_EQ(::truncate(path().c_str(), off_t(plan_update_log_limit) + 1), 0);
    m_clock.set_utc(utc_from_unix(7));
    append_plan_update_log("fresh", m_clock);
    EXPECT_EQ(slurp(path()), "[7] fresh\n");
    // The rotated log keeps its full size under the ".1" name, while the new log holds only the
    // fresh line.
    fs::path old = path();
    old += ".1";
    EXPECT_EQ(fs::file_size(old), plan_update_log_limit + 1);
    append_plan_update_log("again", m_clock);
    EXPECT_EQ(slurp(path()), "[7] fresh\n[7] again\n") << "a log within the limit is appended to";
}

} // namespace
} // namespace havrel
