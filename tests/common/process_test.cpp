// Tests for the process runner: lookup, streams, environment, deadlines, detached starts.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process.h"
#include "common/unique_fd.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Builds a Command with stdout captured, so tests that read result.out get the text back; every
// other field stays at its default.
Command command(std::string program, std::vector<std::string> args = {})
{
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.output = ProcessOutput::capture();
    return c;
}

// Records a test failure with the error text when the start fails, and returns an empty
// ProcessResult so the caller can still run its own checks.
ProcessResult run_ok(const Command& c)
{
    auto result = run_process(c);
    EXPECT_TRUE(result.ok()) << c.program << ": " << result.error();
    return result.ok() ? result.release_value() : ProcessResult {};
}

// The mode parameter lets the fixture make a file that exists but is not executable (0644), which
// the EACCES case needs.
void write_executable(const std::filesystem::path& path, std::string_view text, mode_t mode = 0755)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Reads until end-of-file, retrying on EINTR and stopping on any other error; end-of-file only
// comes once every write end of the pipe is closed.
std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, std::size_t(n));
    }
    return text;
}

TEST(ProcessRun, ExitStatusIsReportedAsCodeOrSignal)
{
    struct Case {
        std::vector<std::string> args;
        ExitStatus::Kind kind;
        int code;
    };
    // exit 255 is the largest exit code; "kill -TERM $$" makes the shell signal itself, so code
    // then holds the signal number instead of an exit code.
    const Case cases[] = {
        { { "-c", "exit 0" }, ExitStatus::Kind::Exited, 0 },
        { { "-c", "exit 3" }, ExitStatus::Kind::Exited, 3 },
        { { "-c", "exit 255" }, ExitStatus::Kind::Exited, 255 },
        { { "-c", "kill -TERM $$" }, ExitStatus::Kind::Signaled, SIGTERM },
    };
    for (const auto& c : cases) {
        auto result = run_ok(command("/bin/sh", c.args));
        EXPECT_EQ(result.status.kind, c.kind) << c.args[1];
        EXPECT_EQ(result.status.code, c.code) << c.args[1] << ": callers tell failure from success by this";
        EXPECT_EQ(result.status.success(), c.kind == ExitStatus::Kind::Exited && c.code == 0);
    }
}

TEST(ProcessRun, CapturesStdoutAndStderrSeparately)
{
    // The output ends in two spaces and has no final line feed, so any trimming of the captured
    // text would show.
    auto c = command("/bin/sh", { "-c", "printf 'out\\n  two'; printf err >&2" });
    c.error_output = ProcessOutput::capture();
    auto result = run_ok(c);
    EXPECT_EQ(result.out, "out\n  two") << "output must come back byte for byte, untrimmed";
    EXPECT_EQ(result.err, "err");
    EXPECT_FALSE(result.out_truncated);
}

TEST(ProcessRun, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
    // The format "%s|" is reused for each of the five arguments, so five bars come out; "$HOME"
    // stays literal and the empty last argument still yields a bar.
    auto result = run_ok(command("/usr/bin/printf", { "%s|", "$HOME", "a b", "`x`;*", "" }));
    EXPECT_EQ(result.out, "$HOME|a b|`x`;*||") << "no expansion, splitting or globbing may happen";
}

TEST(ProcessRun, CaptureIsBoundedAndTheChildIsNotBlocked)
{
    // head writes 1,000,000 bytes against a limit of 1000: only the first 1000 are kept, and the
    // rest must still be read off the pipe so head can exit normally.
    auto c = command("/usr/bin/head", { "-c", "1000000", "/dev/zero" });
    c.max_capture = 1000;
    auto result = run_ok(c);
    EXPECT_EQ(result.out.size(), 1000u) << "a chatty child must not grow our memory without bound";
    EXPECT_TRUE(result.out_truncated);
    EXPECT_TRUE(result.status.success()) << "the rest is drained so the child can finish";
}

TEST(ProcessRun, StdinBytesAreFedInFullBeyondThePipeBuffer)
{
    // A letter every 997 bytes in 1 MiB of 'x' makes a lost or reordered chunk change the content,
    // not only the size; the input is far larger than a pipe buffer holds.
    std::string input(1 << 20, 'x');
    for (std::size_t i = 0; i < input.size(); i += 997)
        input[i] = char('a' + i % 26);
    auto c = command("/bin/cat");
    c.input = ProcessInput::from_bytes(input);
    // The limit is raised to the input size so the echoed bytes come back whole instead of
    // truncated.
    c.max_capture = input.size();
    auto result = run_ok(c);
    EXPECT_EQ(result.out.size(), input.size());
    EXPECT_TRUE(result.out == input) << "writing and reading must interleave or both sides stall";
}

TEST(ProcessRun, StdinBytesForAChildThatNeverReadsDoNotKillUs)
{
    // SIGPIPE stays at its default in this test process: a careless write ends it.
    auto c = command("/bin/true");
    // /bin/true exits without reading, so writes into its stdin pipe hit a closed reader; the test
    // passes only if the runner survives that and still reports the exit.
    c.input = ProcessInput::from_bytes(std::string(1 << 20, 'y'));
    auto result = run_ok(c);
    EXPECT_TRUE(result.status.success());
}

TEST(ProcessRun, StdinDefaultsToTheNullDevice)
{
    // With no input set, cat reads the null device, ends at once and prints nothing.
    auto result = run_ok(command("/bin/cat"));
    EXPECT_EQ(result.out, "") << "a child must never read the caller's own input (a hook's payload)";
    EXPECT_TRUE(result.status.success());
}

TEST(ProcessRun, RunsInTheGivenWorkingDirectory)
{
    TempDir dir;
    auto c = command("/bin/pwd", { "-P" });
    c.cwd = dir.path();
    auto result = run_ok(c);
    // pwd -P prints the physical path, so the expected text uses the canonical form in case the
    // temporary folder lies behind a symbolic link.
    EXPECT_EQ(result.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessRun, MissingWorkingDirectoryFailsTheStart)
{
    auto c = command("/bin/true");
    // The folder change happens in the child; its failure must come back as run_process's error,
    // carrying ENOENT's system text.
    c.cwd = "/nonexistent-havrel-dir";
    auto result = run_process(c);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::strerror(ENOENT));
}

TEST(ProcessRun, EnvironmentChangesApplyOverOurs)
{
    setenv("HAVREL_TEST_REMOVED", "gone", 1);
    setenv("HAVREL_TEST_KEPT", "kept", 1);
    auto c = command("/usr/bin/env");
    // An entry with a value adds or replaces a variable; std::nullopt removes an inherited one.
    c.env = {
        { "HAVREL_PLAN_UPDATE", "1" },
        { "GIT_OPTIONAL_LOCKS", "0" },
        { "HAVREL_TEST_REMOVED", std::nullopt },
        { "HAVREL_TEST_KEPT", "changed" },
    };
    auto result = run_ok(c);
    // Unset right after the run so that later tests see none of these variables.
    unsetenv("HAVREL_TEST_REMOVED");
    unsetenv("HAVREL_TEST_KEPT");
    std::istringstream lines(result.out);
    std::vector<std::string> env;
    for (std::string line; std::getline(lines, line);)
        env.push_back(line);
    auto has = [&](std::string_view entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    EXPECT_TRUE(has("HAVREL_PLAN_UPDATE=1")) << "headless runs must see the marker that silences their hooks";
    EXPECT_TRUE(has("GIT_OPTIONAL_LOCKS=0"));
    EXPECT_TRUE(has("HAVREL_TEST_KEPT=changed"));
    EXPECT_FALSE(has("HAVREL_TEST_KEPT=kept")) << "a changed variable must appear once";
    for (const auto& entry : env)
        EXPECT_FALSE(entry.starts_with("HAVREL_TEST_REMOVED=")) << entry;
    // Variables not named in env pass through unchanged, checked here with PATH.
    EXPECT_TRUE(has(std::string("PATH=") + getenv("PATH"))) << "the rest is inherited";
}

TEST(ProcessRun, MalformedEnvironmentNamesAreRefused)
{
    // An empty name and a name holding '=' are both refused before any child starts.
    for (const char* name : { "", "A=B" }) {
        auto c = command("/bin/true");
        c.env = { { name, "x" } };
        EXPECT_FALSE(run_process(c).ok()) << "'" << name << "' would forge another variable";
    }
}

TEST(ProcessRun, SignalsStartAtTheirDefaults)
{
    // The agent ignores SIGPIPE; a child must not inherit that (a `git log` into
    // a closed pipe would spin instead of ending).
    auto old = signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored here only for the length of this run and restored on the next line; the
    // child must still start with it at its default.
    auto result = run_ok(command("/bin/grep", { "^SigIgn:", "/proc/self/status" }));
    signal(SIGPIPE, old);
    ASSERT_TRUE(result.out.starts_with("SigIgn:\t")) << result.out;
    // The SigIgn field of /proc status is a hexadecimal mask of ignored signals, with bit n-1
    // standing for signal n.
    uint64_t ignored = std::stoull(result.out.substr(8), nullptr, 16);
    // Signals 32 and 33 are the C library's own, which it sets up in every program.
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << result.out;
}

TEST(ProcessRun, OnlyTheStandardStreamsAreInherited)
{
    UniqueFd leaky(open("/dev/null", O_RDONLY)); // deliberately without O_CLOEXEC
    ASSERT_TRUE(leaky.valid());
    // test -e exits 1 when that descriptor number is not open in the child and 0 when it leaked
    // in.
    auto script = "test -e /proc/self/fd/" + std::to_string(leaky.get());
    auto result = run_ok(command("/bin/sh", { "-c", script }));
    EXPECT_EQ(result.status.code, 1) << "descriptor " << leaky.get() << " leaked into the child";
}

TEST(ProcessRun, OutputCanBeAppendedToAnOpenDescriptor)
{
    TempDir dir;
    auto log = dir.path() / "log";
    std::ofstream(log) << "first\n";
    // O_CLOEXEC is set so the final check can show that the runner left the caller's descriptor
    // flags as they were.
    UniqueFd fd(open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto c = command("/bin/sh", { "-c", "echo out; echo err >&2" });
    // Both streams share one append-mode descriptor, so "out" and "err" land after "first" in the
    // order the shell writes them.
    c.output = ProcessOutput::to_fd(fd.get());
    c.error_output = ProcessOutput::to_fd(fd.get());
    auto result = run_ok(c);
    EXPECT_TRUE(result.status.success());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "first\nout\nerr\n") << "the log keeps growing, both streams in it";
    EXPECT_EQ(fcntl(fd.get(), F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open and as it was";
}

TEST(ProcessRun, TimeoutKillsAndReapsTheChild)
{
    // One run has a capture pipe to watch and one has none, so the deadline is enforced on both
    // paths through the runner.
    for (auto output : { ProcessOutput::capture(), ProcessOutput::null_device() }) {
        auto c = command("/bin/sleep", { "30" });
        c.output = output;
        // 50ms against a 30s sleep: the child is killed with SIGKILL and reported as signaled with
        // that number.
        c.timeout = 50ms;
        auto result = run_ok(c);
        EXPECT_TRUE(result.timed_out) << "with and without pipes to watch";
        EXPECT_EQ(result.status.kind, ExitStatus::Kind::Signaled);
        EXPECT_EQ(result.status.code, SIGKILL);
    }
    int status;
    // waitpid(-1, WNOHANG) fails with ECHILD only when this process has no children at all, so
    // both killed children must already have been reaped.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child may be left to reap";
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRun, ChildEndingBeforeTheTimeoutIsNotKilled)
{
    auto c = command("/bin/sh", { "-c", "echo done; exit 2" });
    // A deadline the child easily beats: exit code 2 and the output arrive intact and timed_out
    // stays false.
    c.timeout = 60s;
    auto result = run_ok(c);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status.code, 2);
    EXPECT_EQ(result.out, "done\n");
}

TEST(ProcessRun, MissingProgramIsAnErrorWithTheSystemText)
{
    // A bare name searched on PATH, an absolute path that does not exist and an empty name all
    // fail with ENOENT's system text.
    for (const char* program : { "havrel-no-such-program", "/nonexistent/havrel-program", "" }) {
        auto result = run_process(command(program));
        ASSERT_FALSE(result.ok()) << program;
        EXPECT_EQ(result.error(), std::strerror(ENOENT)) << program;
    }
}

// bin holds an executable script, plain holds a file of the same name without execute bits, and
// other holds a directory of that name.
class ProgramSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_dir.path() / "bin");
        std::filesystem::create_directories(m_dir.path() / "plain");
        std::filesystem::create_directories(m_dir.path() / "other" / "havrel-fake-tool");
        write_executable(tool(), "#!/bin/sh\necho fake tool ran\n");
        write_executable(m_dir.path() / "plain" / "havrel-fake-tool", "", 0644);
    }
    std::filesystem::path tool() const { return m_dir.path() / "bin" / "havrel-fake-tool"; }
    std::string dir() const { return m_dir.path().string(); }

    TempDir m_dir;
};

TEST_F(ProgramSearch, OnlyAbsoluteEntriesAreSearched)
{
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::string> found; // none: ENOENT
    };
    // Only absolute PATH entries are searched; a trailing slash still yields the single-slash
    // path, relative and empty entries find nothing, a directory match is skipped while the search
    // goes on, and a name containing a slash is returned as given.
    const Case cases[] = {
        { "havrel-fake-tool", dir() + "/bin", tool().string() },
        { "havrel-fake-tool", "/nonexistent:" + dir() + "/bin/", tool().string() },
        { "havrel-fake-tool", "bin", std::nullopt },
        { "havrel-fake-tool", "./bin:", std::nullopt },
        { "havrel-fake-tool", ":bin::", std::nullopt },
        { "havrel-fake-tool", "", std::nullopt },
        { "havrel-fake-tool", dir() + "/other", std::nullopt }, // a directory of that name
        { "havrel-fake-tool", dir() + "/other:" + dir() + "/bin", tool().string() },
        { "./bin/havrel-fake-tool", "", "./bin/havrel-fake-tool" },
        { "/usr/bin/env", "", "/usr/bin/env" },
    };
    for (const auto& c : cases) {
        auto found = find_program(c.name, c.path);
        if (c.found) {
            ASSERT_TRUE(found.ok()) << c.name << " over '" << c.path << "': " << found.error();
            EXPECT_EQ(found.value(), *c.found) << c.path;
        } else {
            ASSERT_FALSE(found.ok()) << c.name << " over '" << c.path << "' found " << found.value();
            EXPECT_EQ(found.error(), std::strerror(ENOENT));
        }
    }
}

TEST_F(ProgramSearch, MatchThatIsNotExecutableIsReportedAsSuch)
{
    // A match without execute permission reports EACCES instead of ENOENT, but only when no later
    // entry holds an executable match.
    auto found = find_program("havrel-fake-tool", dir() + "/plain");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), std::strerror(EACCES));
    auto later = find_program("havrel-fake-tool", dir() + "/plain:" + dir() + "/bin");
    ASSERT_TRUE(later.ok()) << "a later executable match still wins";
    EXPECT_EQ(later.value(), tool().string());
}

TEST_F(ProgramSearch, ARepositoryCannotSupplyItsOwnProgram)
{
    // The working directory holds bin/havrel-fake-tool, and PATH names it only
    // relatively or through an empty entry: the fake must not run.
    for (const char* path : { "bin", "bin:", ":", "./bin:/nonexistent" }) {
        // The working directory is the fixture folder, so relative or empty PATH entries would
        // reach bin/havrel-fake-tool; every one of these runs must fail.
        auto c = command("havrel-fake-tool");
        c.cwd = m_dir.path();
        c.env = { { "PATH", path } };
        auto result = run_process(c);
        EXPECT_FALSE(result.ok()) << "PATH '" << path << "' ran " << (result.ok() ? result.value().out : "");
    }
    auto c = command("havrel-fake-tool");
    // The PATH given in env is the one searched, not this test process's own PATH.
    c.env = { { "PATH", dir() + "/bin" } };
    auto result = run_ok(c);
    EXPECT_EQ(result.out, "fake tool ran\n") << "the child's PATH is the one searched";
}

TEST(ProcessSpawn, PipesAreRefusedForUnwaitedChildren)
{
    // with_capture pipes stdout through command(), and with_input pipes stdin bytes while sending
    // stdout to the null device; both would need a pipe.
    auto with_capture = command("/bin/true");
    auto with_input = command("/bin/true");
    with_input.output = ProcessOutput::null_device();
    with_input.input = ProcessInput::from_bytes("x");
    // Both spawn_child and spawn_detached reject each command with EINVAL's text.
    for (const auto& c : { with_capture, with_input }) {
        auto child = spawn_child(c);
        ASSERT_FALSE(child.ok()) << "nobody would drain or feed the pipe";
        EXPECT_EQ(child.error(), std::strerror(EINVAL));
        auto detached = spawn_detached(c);
        ASSERT_FALSE(detached.ok());
        EXPECT_EQ(detached.error(), std::strerror(EINVAL));
    }
}

TEST(ProcessSpawn, ChildIsPolledWithoutBlocking)
{
    // Built directly instead of with command(), so stdout is not captured and spawn_child accepts
    // it.
    Command c;
    c.program = "/bin/sleep";
    c.args = { "30" };
    auto started = spawn_child(c);
    ASSERT_TRUE(started.ok()) << started.error();
    Child child = started.release_value();
    auto running = child.try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running.value().has_value()) << "a running child reports nothing yet";

    kill(child.pid(), SIGKILL);
    siginfo_t info;
    // WNOWAIT waits until the child has ended without reaping it, so the next try_wait is sure to
    // see an ended child and does the reaping itself.
    ASSERT_EQ(waitid(P_PID, id_t(child.pid()), &info, WEXITED | WNOWAIT), 0); // ended, not reaped
    auto ended = child.try_wait();
    ASSERT_TRUE(ended.ok());
    ASSERT_TRUE(ended.value().has_value());
    EXPECT_EQ(ended.value()->kind, ExitStatus::Kind::Signaled);
    EXPECT_EQ(ended.value()->code, SIGKILL);
    // The pid was reaped by the previous call, so asking again is an error rather than a second
    // status.
    EXPECT_FALSE(child.try_wait().ok()) << "the child was reaped by the first report";
}

TEST(ProcessSpawn, MissingProgramFailsTheSpawn)
{
    Command c;
    c.program = "havrel-no-such-program";
    auto child = spawn_child(c);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), std::strerror(ENOENT));
    auto detached = spawn_detached(c);
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error(), std::strerror(ENOENT)) << "the plan-update log records this text";

    // A name with a slash skips the search and fails only at exec, inside the intermediate
    // process, whose error must still reach the caller.
    c.program = "/nonexistent/havrel-program";
    detached = spawn_detached(c);
    ASSERT_FALSE(detached.ok()) << "an exec failure in the intermediate process must come back";
    EXPECT_EQ(detached.error(), std::strerror(ENOENT));
}

TEST(ProcessSpawn, DetachedChildIsNotOursAndLeadsItsOwnSession)
{
    int fds[2];
    // Both ends are close-on-exec, so only the write end handed over as output reaches the child.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    Command c;
    c.program = "/bin/sh";
    // Prints its pid and the session field of its stat line.
    c.args = { "-c", "echo $$; cut -d' ' -f6 /proc/$$/stat" };
    c.output = ProcessOutput::to_fd(write_end.get());
    auto pid = spawn_detached(c);
    // Our copy of the write end is closed at once, so the read below sees end-of-file when the
    // child's copy closes.
    write_end.reset();
    ASSERT_TRUE(pid.ok()) << pid.error();
    std::string text = read_all(read_end.get()); // end-of-file when the child is done
    std::string expected = std::to_string(pid.value()) + "\n";
    // Both lines must equal the reported pid: $$ is the shell's own pid, and field 6 of its stat
    // line is the session id, which equals the pid only for a session leader.
    EXPECT_EQ(text, expected + expected) << "the reported pid is the program's, and it leads a new session";
    int status;
    // The detached program is not our child, so waitpid on its pid fails with ECHILD.
    EXPECT_EQ(waitpid(pid.value(), &status, WNOHANG), -1) << "a detached child must never be ours to reap";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the intermediate process was reaped";
}

} // namespace
} // namespace havrel
