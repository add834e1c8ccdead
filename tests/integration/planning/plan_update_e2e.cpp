// End-to-end tests of `havrel plan-update`: the real binary with a captured Stop payload, a temporary home with a
// planning root, and fake `claude` and `codex` programs on PATH that record how they were started.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "integration/planning/plan_update.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TempHome;

// Bounds every wait so that a fault fails a test instead of hanging it; no
// assertion depends on how long anything takes.
constexpr auto wait_bound = 10s;

const fs::path fixtures { HAVREL_FIXTURES_DIR };

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error, so a missing record shows up later as an empty field.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates any missing parent folders first, then writes the content byte for byte, replacing
// whatever the file held.
void write_file(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Polls the condition every 2 ms and returns true as soon as it holds. It returns false only once
// a check fails after the deadline has passed, so the condition is checked at least once even when
// the bound is already spent.
template<typename F> bool eventually(F&& condition)
{
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The exact bytes the coding agent wrote on the hook's standard input, with its
// working folder moved to `cwd`.
std::string stop_payload(std::string_view agent, std::string_view run, const std::string& cwd)
{
    // Only the first line of the capture is used. Its JSON record keeps the hook's input under
    // "raw" as one string, which is returned with its bytes untouched apart from the folder.
    std::string line = slurp(fixtures / agent / "hooks-raw" / run / "Stop.jsonl");
    auto record = parse_json(line.substr(0, line.find('\n')));
    EXPECT_TRUE(record.ok()) << record.error();
    if (!record.ok())
        return {};
    std::string raw = record.value().at("raw").get<std::string>();
    const std::string original = "/home/user/project";
    // The search resumes just past the text that was inserted, so a `cwd` that itself contains the
    // original cannot be rescanned. For example, with cwd "/home/user/project/src" the next search
    // starts 22 bytes after the match instead of looping on the same spot.
    for (auto at = raw.find(original); at != std::string::npos; at = raw.find(original, at + cwd.size()))
        raw.replace(at, original.size(), cwd);
    return raw;
}

// A fake coding agent: records its arguments (NUL-terminated), working folder,
// environment, standard input, pid and whether descriptor 3 (the run lock) is
// open, writes a line on each output stream, and then, when FAKE_BLOCK names a
// FIFO, waits for one line from it.
constexpr std::string_view fake_agent = R"(#!/bin/sh
out="$FAKE_RECORD/$(basename "$0").$$"
for a in "$@"; do printf '%s\0' "$a"; done > "$out.argv"
pwd -P > "$out.cwd"
env > "$out.env"
cat > "$out.stdin"
echo $$ > "$out.pid"
if [ -e /proc/$$/fd/3 ]; then echo open; else echo closed; fi > "$out.fd3"
echo "fake $(basename "$0") says hello"
echo "fake $(basename "$0") complains" >&2
: > "$out.started"
if [ -n "$FAKE_BLOCK" ]; then read line < "$FAKE_BLOCK"; fi
)";

// One fake agent run as read back from its record files. Each text field keeps the file's trailing
// line feed, as written by `pwd`, `echo` or `env`. `argv` is split at the NUL marks, so arguments
// holding line feeds survive intact.
struct Recorded {
    std::string name;
    std::vector<std::string> argv;
    std::string cwd;
    std::string env;
    std::string stdin_text;
    std::string pid;
    std::string fd3;
};

class PlanUpdateE2e : public ::testing::Test {
protected:
    // Builds the world the binary sees: a project folder with a plan file, a separate caller
    // folder to run from, an empty record folder, and executable fake `claude` and `codex` in
    // their own bin folder. It also writes planning.json in the state folder, which names the
    // planning root whose projects.toml lists the single project 'shop'.
    PlanUpdateE2e()
    {
        fs::create_directories(m_project);
        fs::create_directories(m_caller.path());
        fs::create_directories(m_record);
        for (const char* name : { "claude", "codex" }) {
            write_file(m_bin / name, fake_agent);
            ::chmod((m_bin / name).c_str(), 0755);
        }
        write_file(m_home.state_dir() / "planning.json", R"({"root": ")" + root() + R"("})");
        // The list begins with a TOML comment line, so the project list loader has to pass over
        // comments to find 'shop'.
        write_file(m_root.path() / "projects.toml",
            "# the user's projects\n[[projects]]\nname = 'shop'\npath = '" + m_project.string() + "'\ntodo_path = '"
                + todo() + "'\n");
        write_file(todo(), "title = 'Shop'\n");
    }

    // Lets a fake agent still waiting on the FIFO finish, so it does not outlive the test's
    // folders.
    ~PlanUpdateE2e() override { release_blocked(); }

    std::string root() const { return m_root.path().string(); }
    std::string todo() const { return (m_project / "TODO.toml").string(); }
    fs::path log_path() const { return m_home.state_dir() / "plan-update.log"; }

    // Runs `havrel plan-update <args>` with the payload on standard input and waits for it.
    ProcessResult havrel(std::vector<std::string> args, std::string payload, std::vector<EnvChange> env = {})
    {
        // The binary under test comes from HAVREL_BIN. Without it the test fails, but the call
        // still goes ahead with the bare name "havrel".
        const char* bin = std::getenv("HAVREL_BIN");
        EXPECT_NE(bin, nullptr) << "HAVREL_BIN names the binary under test";
        Command command;
        command.program = bin ? bin : "havrel";
        command.args = { "plan-update" };
        command.args.insert(command.args.end(), args.begin(), args.end());
        // The command runs from the caller folder, not the project, so the codex test can see that
        // codex inherits this folder.
        command.cwd = m_caller.path();
        // HOME points at the temporary home, where planning.json lives. PATH puts the fake agents
        // ahead of any real ones. FAKE_RECORD tells each fake where to write its record.
        // HAVREL_PLAN_UPDATE is given no value so that one set in the test runner's own
        // environment cannot silence every case.
        command.env = {
            { "HOME", m_home.path().string() },
            { "PATH", m_bin.string() + ":/usr/bin:/bin" },
            { "FAKE_RECORD", m_record.string() },
            { "HAVREL_PLAN_UPDATE", std::nullopt },
        };
        // Only after block_runs are fake agents told to wait on the FIFO; otherwise they exit at
        // once.
        if (m_block)
            command.env.push_back({ "FAKE_BLOCK", m_fifo.string() });
        // The case's own changes come after the defaults. The "no planning root" case depends on
        // its HOME replacing the one above.
        command.env.insert(command.env.end(), env.begin(), env.end());
        command.input = ProcessInput::from_bytes(std::move(payload));
        command.output = ProcessOutput::capture();
        command.error_output = ProcessOutput::capture();
        // The same bound as every other wait, so a command that hangs fails the test instead of
        // stalling it.
        command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wait_bound);
        auto result = run_process(command);
        EXPECT_TRUE(result.ok()) << result.error();
        if (!result.ok())
            return {};
        // Every call must exit successfully and stay silent, including the calls that decide to
        // start nothing.
        EXPECT_TRUE(result.value().status.success());
        EXPECT_EQ(result.value().out, "") << "the command prints nothing";
        EXPECT_EQ(result.value().err, "");
        return result.release_value();
    }

    // Lists the ".started" markers, one per fake run. A fake writes its marker only after all its
    // other record files, so a listed run's record is complete.
    std::vector<fs::path> started() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(m_record)) {
            if (entry.path().extension() == ".started")
                found.push_back(entry.path());
        }
        return found;
    }

    // Waits (bounded) until at least `count` runs have started, then reads back the files of the
    // marker listed last. Returns an empty record when too few runs appear.
    Recorded wait_for_run(std::size_t count = 1)
    {
        EXPECT_TRUE(eventually([&] { return started().size() >= count; })) << "the fake agent never started";
        auto runs = started();
        if (runs.size() < count)
            return {};
        fs::path base = runs.back();
        base.replace_extension();
        auto file = [&](std::string_view ext) { return slurp(base.string() + std::string(ext)); };
        Recorded run;
        run.name = base.filename().string();
        std::string argv = file(".argv");
        // Each argument ends with a NUL, so splitting stops exactly at the end. For "-p\0x\0" the
        // pieces are "-p" (0..2) and "x" (3..4); start then reaches 5, the size.
        for (std::size_t start = 0; start < argv.size();) {
            auto end = argv.find('\0', start);
            run.argv.push_back(argv.substr(start, end - start));
            start = end + 1;
        }
        run.cwd = file(".cwd");
        run.env = file(".env");
        run.stdin_text = file(".stdin");
        run.pid = file(".pid");
        run.fd3 = file(".fd3");
        return run;
    }

    // Creates the FIFO and sets m_block, so that later runs of the fake agent stay alive, still
    // holding the project's lock, until release_blocked.
    void block_runs()
    {
        ASSERT_EQ(::mkfifo(m_fifo.c_str(), 0600), 0);
        m_block = true;
    }

    // Lets the run waiting on the FIFO end: waits (bounded) until it has opened the
    // FIFO, then hands it its line.
    void release_blocked()
    {
        if (!m_block)
            return;
        // Cleared first, so the destructor does not try a second time after an explicit release.
        m_block = false;
        UniqueFd fd;
        bool opened = eventually([&] {
            // A non-blocking write-only open of a FIFO fails until some process has it open for
            // reading. Retrying therefore waits until the fake agent has reached its `read`, and
            // the line written next cannot be lost.
            fd.reset(::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return fd.valid();
        });
        EXPECT_TRUE(opened) << "the blocked run never opened its FIFO";
        if (opened) {
            // One line ends the fake agent's `read`, after which the script exits and its
            // descriptors close.
            EXPECT_EQ(::write(fd.get(), "go\n", 3), 3);
        }
    }

    // Tries a non-blocking exclusive flock on each ".lock" file in the state folder through a
    // fresh descriptor. It returns false if any lock file cannot be opened or is held elsewhere.
    // The test's own lock is dropped again when `fd` closes at the end of each pass, and a state
    // folder with no lock files counts as free.
    bool project_lock_free() const
    {
        for (const auto& entry : fs::directory_iterator(m_home.state_dir())) {
            if (entry.path().extension() != ".lock")
                continue;
            UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
                return false;
        }
        return true;
    }

    // Splits the log into lines without their line feeds. A missing log gives no lines.
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(slurp(log_path()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TempHome m_home;
    TempDir m_root;
    TempDir m_work;
    TempDir m_caller;
    // These paths lie under m_work, which is declared and built before them.
    fs::path m_project = m_work.path() / "shop";
    fs::path m_bin = m_work.path() / "bin";
    fs::path m_record = m_work.path() / "record";
    fs::path m_fifo = m_work.path() / "block";
    bool m_block = false;
};

// The canonical path with a line feed, as `pwd -P` prints it. The temporary folders may sit behind
// symbolic links.
std::string real(const fs::path& path)
{
    return fs::canonical(path).string() + "\n";
}

// The message of a log line "[<unix seconds>] <message>"; none for any other line.
std::optional<std::string> log_message(std::string_view line)
{
    // Accepts only "[digits] message". "[12] a" gives "a", with close 3 and digits "12". "[] a"
    // fails the close < 2 test, and a run's own output such as "fake claude says hello" has no
    // '['.
    if (!line.starts_with('['))
        return std::nullopt;
    auto close = line.find("] ");
    if (close == std::string_view::npos || close < 2)
        return std::nullopt;
    for (char c : line.substr(1, close - 1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return std::string(line.substr(close + 2));
}

// Checks a log of exactly four lines. The first must be the firing line. The other three are
// sorted, then split into the one timestamped line, which must be the spawn line, and the two
// untimestamped output lines. Sorted, "complains" comes before "says hello", which is the order
// `expected` lists them in.
void expect_log(
    const std::vector<std::string>& lines, const std::string& fired, const std::string& spawned, std::string_view agent)
{
    ASSERT_EQ(lines.size(), 4u) << "fired, spawned and the run's two output lines";
    EXPECT_EQ(log_message(lines[0]), fired) << "the firing line comes before the run starts";
    std::vector<std::string> rest(lines.begin() + 1, lines.end());
    std::sort(rest.begin(), rest.end());
    // The run's output may come before or after the "spawned" line.
    std::vector<std::string> expected { "fake " + std::string(agent) + " complains",
        "fake " + std::string(agent) + " says hello" };
    std::optional<std::string> spawned_line;
    std::vector<std::string> output;
    for (const auto& line : rest) {
        if (auto message = log_message(line))
            spawned_line = message;
        else
            output.push_back(line);
    }
    EXPECT_EQ(spawned_line, spawned);
    EXPECT_EQ(output, expected) << "the run's standard output and error go to the log";
}

TEST_F(PlanUpdateE2e, ClaudeStopStartsAHeadlessClaudeInTheProject)
{
    // The payload's folder is a subfolder of the project, so the match must cover folders below a
    // project's path.
    havrel({ "--source", "claude" }, stop_payload("claude", "allowed", (m_project / "src").string()));
    auto run = wait_for_run();
    EXPECT_TRUE(run.name.starts_with("claude."));
    ProjectEntry project { "shop", m_project.string(), todo() };
    EXPECT_EQ(run.argv,
        (std::vector<std::string> { "-p", plan_update_prompt(project), "--dangerously-skip-permissions", "--add-dir",
            root(), "--add-dir", m_project.string() }));
    EXPECT_TRUE(run.argv.at(1).starts_with("You are updating the plan file for the `shop` project.\n\nProject root: "))
        << "the prompt arrives byte for byte, line feeds included";
    // The project folder is compared in canonical form because the fake records its folder with
    // `pwd -P`.
    EXPECT_EQ(run.cwd, real(m_project));
    EXPECT_NE(run.env.find("\nHAVREL_PLAN_UPDATE=1\n"), std::string::npos) << "so the run's own hooks do nothing";
    EXPECT_EQ(run.stdin_text, "");
    EXPECT_EQ(run.fd3, "open\n") << "the run holds the project's lock";
    // The run's output reaches the log after the command has already returned, so the test waits
    // for all four lines.
    ASSERT_TRUE(eventually([&] { return log_lines().size() >= 4; }));
    expect_log(log_lines(), "fired: source=claude project=shop cwd_match=" + m_project.string() + " todo=" + todo(),
        "spawned pid=" + run.pid.substr(0, run.pid.size() - 1) + " for project=shop", "claude");
}

TEST_F(PlanUpdateE2e, CodexStopStartsAHeadlessCodexWithTheFolderAsOption)
{
    havrel({ "--source", "codex" }, stop_payload("codex", "basic", m_project.string()));
    auto run = wait_for_run();
    EXPECT_TRUE(run.name.starts_with("codex."));
    ProjectEntry project { "shop", m_project.string(), todo() };
    EXPECT_EQ(run.argv,
        (std::vector<std::string> { "exec", "--dangerously-bypass-approvals-and-sandbox", "-C", m_project.string(),
            plan_update_prompt(project) }));
    // For codex the project folder travels as the -C option, so the run's working folder stays the
    // caller's.
    EXPECT_EQ(run.cwd, real(m_caller.path())) << "codex runs in the command's own folder";
    EXPECT_NE(run.env.find("\nHAVREL_PLAN_UPDATE=1\n"), std::string::npos);
    EXPECT_EQ(run.stdin_text, "");
    ASSERT_TRUE(eventually([&] { return log_lines().size() >= 4; }));
    expect_log(log_lines(), "fired: source=codex project=shop cwd_match=" + m_project.string() + " todo=" + todo(),
        "spawned pid=" + run.pid.substr(0, run.pid.size() - 1) + " for project=shop", "codex");
    struct stat info { };
    ASSERT_EQ(::stat(log_path().c_str(), &info), 0);
    // The log is created readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(PlanUpdateE2e, NothingRunsWithoutAMatchingProjectOrInsideAPlanUpdate)
{
    // The payload's folder is the project root itself.
    std::string inside = stop_payload("claude", "allowed", m_project.string());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string payload;
        std::vector<EnvChange> env;
    };
    // Every case runs in the same fixture. The log's absence after each one therefore also shows
    // that no earlier case started anything. The "no planning root" case points HOME at the caller
    // folder, which holds no planning.json.
    const Case cases[] = {
        { "cwd outside every project", { "--source", "claude" }, stop_payload("claude", "allowed", "/elsewhere"), {} },
        { "HAVREL_PLAN_UPDATE set", { "--source", "claude" }, inside, { { "HAVREL_PLAN_UPDATE", "1" } } },
        { "HAVREL_PLAN_UPDATE empty", { "--source", "codex" }, inside, { { "HAVREL_PLAN_UPDATE", "" } } },
        { "another event", { "--source", "claude" }, slurp(fixtures / "claude" / "hooks" / "PreToolUse.json"), {} },
        { "unknown source", { "--source", "gemini" }, inside, {} },
        { "no source", {}, inside, {} },
        { "no planning root", { "--source", "claude" }, inside, { { "HOME", m_caller.path().string() } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        havrel(c.args, c.payload, c.env);
        EXPECT_FALSE(fs::exists(log_path())) << "no log line: nothing was started";
        EXPECT_TRUE(started().empty());
    }
}

TEST_F(PlanUpdateE2e, ASecondUpdateOfARunningProjectIsSkipped)
{
    // The first run is kept alive on the FIFO so it still holds the project's lock when the second
    // call comes.
    block_runs();
    std::string payload = stop_payload("claude", "allowed", m_project.string());
    havrel({ "--source", "claude" }, payload);
    // Waiting for the first run to start ensures its lock is held before the second call is made.
    wait_for_run();
    // A different source for the same project is still refused, so the lock belongs to the
    // project, not to the agent.
    havrel({ "--source", "codex" }, payload);
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(log_message(lines.back()), "skipped: a plan update is still running for project=shop");
    EXPECT_EQ(started().size(), 1u);

    release_blocked();
    // The lock ends only when the released run's process exits and its descriptor 3 closes, so the
    // test waits for that before trying again.
    ASSERT_TRUE(eventually([&] { return project_lock_free(); })) << "the lock ends with the run";
    havrel({ "--source", "codex" }, payload);
    // Waits for a second marker; only after that can the count be checked.
    wait_for_run(2);
    EXPECT_EQ(started().size(), 2u);
}

} // namespace
} // namespace havrel
