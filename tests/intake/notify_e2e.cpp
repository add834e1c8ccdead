// End-to-end tests of `havrel notify` and of the agent's HTTP interface, running the real binary on port 18484.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/unique_fd.h"
#include "intake/http_server.h"
#include "intake/socket_server.h"
#include "support/agent_process.h"
#include "support/foreign_socket.h"
#include "support/isolation.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using namespace havrel::testing;

// Empty when HAVREL_BIN is unset, which NotifyE2E::SetUp takes as the cue to skip every test in
// this file.
std::string havrel_bin()
{
    const char* bin = std::getenv("HAVREL_BIN");
    return bin ? bin : "";
}

// `havrel notify <args>` with the given standard input, bounded far beyond its own
// 2 s deadline.
ProcessResult run_notify_binary(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt)
{
    // The command line is `notify` followed by the case's arguments unchanged. Without input the
    // child's standard input is the null device rather than the test runner's own, so a `--json`
    // call with no input reads nothing.
    Command command;
    command.program = havrel_bin();
    command.args = { "notify" };
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.input = input ? ProcessInput::from_bytes(*input) : ProcessInput::null_device();
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = event_wait_bound;
    auto result = run_process(command);
    // A failure to launch or to wait is reported here and still returns a default ProcessResult,
    // so callers always have a value to check.
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.release_value() : ProcessResult {};
}

// This is the command's whole contract towards its caller, whether or not the notification was
// delivered: it ends by itself, exits with status 0 and writes nothing. The tests without a
// listener, or with one that never answers, hold it to the same contract.
void expect_quiet_success(const ProcessResult& result)
{
    EXPECT_FALSE(result.timed_out) << "the command ends by its own deadline";
    EXPECT_TRUE(result.status.success()) << "the command always exits with status 0";
    EXPECT_EQ(result.out, "") << "the command prints nothing";
    EXPECT_EQ(result.err, "") << "the command reports nothing";
}

// Every test here runs the real binary against the fixed agent port, so it is skipped when no
// binary is given or when the host is shared.
class NotifyE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (havrel_bin().empty())
            GTEST_SKIP() << "HAVREL_BIN is not set";
        HAVREL_SKIP_ON_SHARED_HOST();
    }
};

// The notify command against this process's own server on the agent's port.
class NotifyIntoServerE2E : public NotifyE2E {
protected:
    // The server takes the agent's own port, so each invocation of the command posts to it. Its
    // commands go to m_queue, which the test drains.
    void SetUp() override
    {
        NotifyE2E::SetUp();
        // GTEST_SKIP in the base SetUp returns only from that function. Without this check the
        // server would still start in a skipped test.
        if (IsSkipped() || HasFatalFailure())
            return;
        auto started = HttpServer::start({ ControlCommandSender(m_queue), std::make_shared<WindowFrameSlot>(),
                                             std::make_shared<TerminalPaneCache>() },
            default_http_port);
        // A port held by something else fails the test here, with the reason, instead of producing
        // confusing results later.
        ASSERT_TRUE(started.ok()) << "port " << default_http_port << " is taken: " << started.error();
        m_server = started.release_value();
    }

    std::shared_ptr<ControlCommandQueue> m_queue = std::make_shared<ControlCommandQueue>();
    std::unique_ptr<HttpServer> m_server;
};

// Every other field keeps its default, so the expected request differs from an empty one only in
// these two fields.
NotifyRequest request_with(std::string status, std::string msg)
{
    NotifyRequest request;
    request.status = std::move(status);
    request.msg = std::move(msg);
    return request;
}

// `expected` is the exact NotifyRequest the server must queue for this case. It is compared whole,
// so a field that should stay unset has to stay at its default.
struct NotifyCase {
    std::string_view name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    NotifyRequest expected;
};

std::vector<NotifyCase> notify_cases()
{
    // The positional order follows the "every option" arguments: status, msg, sid, subtitle,
    // excerpt, repo root, then the Claude and Codex session ids.
    NotifyRequest all { "s", "m", "sid-1", "proj · main", "e", "/repo", std::string("C-1"), std::string("X-1") };
    // A valid `--json` body replaces the options outright, so the `--msg` given on the command
    // line leaves no trace here.
    NotifyRequest empty_status_only;
    empty_status_only.status = "only";
    // An empty `--claude-sid ""` consumes its value and leaves the id unset, and the following
    // `--msg m` is still read.
    NotifyRequest after_empty_claude = request_with("", "m");
    // The cases pin the parsing rules. A trailing option with no value yields an empty request,
    // dropping even the earlier `--msg x`. A repeated option keeps its last value. Unknown words
    // are skipped. Any JSON that is empty, invalid, refused, or followed by trailing text falls
    // back to the options.
    return {
        { "no arguments", {}, std::nullopt, {} },
        { "status and msg", { "--status", "Stopped", "--msg", "done" }, std::nullopt, request_with("Stopped", "done") },
        { "every option",
            { "--status", "s", "--msg", "m", "--sid", "sid-1", "--subtitle", "proj · main", "--excerpt", "e",
                "--repo-root", "/repo", "--claude-sid", "C-1", "--codex-sid", "X-1" },
            std::nullopt, all },
        { "trailing msg", { "--msg", "x", "--msg" }, std::nullopt, {} },
        { "trailing claude-sid", { "--claude-sid" }, std::nullopt, {} },
        { "empty claude-sid is skipped with its value", { "--claude-sid", "", "--msg", "m" }, std::nullopt,
            after_empty_claude },
        { "later option wins", { "--status", "a", "--status", "b" }, std::nullopt, request_with("b", "") },
        { "unknown arguments are skipped", { "--bogus", "--status", "x", "stray" }, std::nullopt,
            request_with("x", "") },
        { "json body replaces the options", { "--msg", "from options", "--json" }, R"({"status":"only"})",
            empty_status_only },
        { "invalid json keeps the options", { "--json", "--msg", "kept" }, "{not json", request_with("", "kept") },
        { "empty stdin keeps the options", { "--json", "--status", "kept" }, "", request_with("kept", "") },
        { "refused json keeps the options", { "--json", "--status", "kept" }, R"({"status":null})",
            request_with("kept", "") },
        { "json with trailing text keeps the options", { "--json", "--status", "kept" }, R"({"status":"x"} y)",
            request_with("kept", "") },
    };
}

TEST_F(NotifyIntoServerE2E, EachInvocationQueuesOneNotify)
{
    // Each case must yield exactly one command, even the empty request. Draining after every case
    // keeps one case's post from being counted in the next.
    for (const auto& c : notify_cases()) {
        SCOPED_TRACE(c.name);
        expect_quiet_success(run_notify_binary(c.args, c.input));
        // The queue is drained as soon as the process exits, with no wait, so the test expects the
        // post to be queued before the command ends.
        auto commands = m_queue->drain();
        ASSERT_EQ(commands.size(), 1u) << "one post per invocation";
        EXPECT_EQ(commands[0], ControlCommand { ControlCommand::Notify { c.expected } });
    }
}

TEST_F(NotifyE2E, EndsQuietlyWithoutAListener)
{
    ASSERT_FALSE(connect_loopback(default_http_port)) << "nothing listens in the private network";
    // Nothing accepts the connection, yet the command must still end quietly with status 0.
    expect_quiet_success(run_notify_binary({ "--status", "Stopped" }));
}

// A listener on the agent's port that never accepts, made from `fd` (a new socket when
// empty): a connection completes in its backlog, but no answer ever comes.
UniqueFd silent_listener(UniqueFd fd = {})
{
    // Given a socket, for example one owned by another user, the listener is built on that socket
    // instead of a new one.
    if (!fd)
        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // SO_REUSEADDR lets the bind succeed even when earlier connections on this port are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(default_http_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen without accept: the kernel completes the handshake, so the command's connect and
    // write succeed, but no reply ever comes and only the command's own deadline ends it.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0) {
        // The failure is non-fatal and the socket comes back empty, so each caller asserts on the
        // result.
        ADD_FAILURE() << "no listener on the agent's port: " << std::strerror(errno);
        return {};
    }
    return fd;
}

TEST_F(NotifyE2E, EndsQuietlyWhenTheListenerNeverAnswers)
{
    // Both ways of giving the request are tried: plain options, and a `--json` body on standard
    // input.
    UniqueFd listener = silent_listener();
    ASSERT_TRUE(listener);
    expect_quiet_success(run_notify_binary({ "--status", "Stopped" }));
    expect_quiet_success(run_notify_binary({ "--json" }, R"({"msg":"x"})"));
}

TEST_F(NotifyE2E, SendsNothingToAnotherUsersListener)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    // The foreign case runs first; the user's own case then shows that the same setup does receive
    // the body. An empty read in the foreign case therefore comes from the command, not from a
    // broken listener.
    for (bool foreign : { true, false }) {
        SCOPED_TRACE(foreign ? "another user's listener" : "this user's listener");
        // The socket made for other_user is bound here, so the listener on the agent's port
        // belongs to that user.
        UniqueFd listener = silent_listener(foreign ? tcp_socket_of_user(other_user) : UniqueFd {});
        ASSERT_TRUE(listener);
        expect_quiet_success(run_notify_binary({ "--msg", "private words", "--repo-root", "/home/me/secret" }));
        // The command has ended; what it wrote waits in the connection it left behind.
        UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // The connection is taken only after the command has exited, from the backlog where the
        // kernel completed it.
        ASSERT_TRUE(taken);
        // The command has ended and its end of the connection is closed, so the read finishes with
        // whatever it wrote, possibly nothing.
        std::string bytes = read_until_closed(taken.get()).bytes;
        if (foreign) {
            // The command connected, since accept returned a connection, yet wrote not a byte, so
            // neither the message nor the repo path reached the other user.
            EXPECT_EQ(bytes, "") << "not a byte of the request";
        } else {
            EXPECT_NE(bytes.find("private words"), std::string::npos) << "the user's own listener gets the body";
        }
    }
}

TEST_F(NotifyE2E, TheAgentServesTheInterfaceBesideTheHookSocket)
{
    TempHome home;
    TempDir logs;
    const auto log_path = logs.path() / "agent.err";
    auto started_agent = AgentProcess::start(home.path(), log_path);
    ASSERT_TRUE(started_agent.ok()) << started_agent.error();
    AgentProcess& agent = *started_agent.value();

    // Exact lines from the agent's error log. 18484 is the agent's HTTP port.
    const std::string http_line = "Havrel: HTTP server listening on 18484\n";
    const std::string socket_line = "Island: listening at " + default_island_socket_path().string() + "\n";
    std::string started = slurp(log_path);
    ASSERT_NE(started.find(http_line), std::string::npos) << started;
    // If the HTTP line were missing, `find` would give npos and this order check could pass by
    // chance, so the assertion above guards the first `find`.
    EXPECT_LT(started.find(http_line), started.find(socket_line)) << "HTTP starts before the hook socket";

    // A notification from the command reaches the store, which saves it.
    expect_quiet_success(run_notify_binary({ "--sid", "AbC", "--status", "Stopped", "--msg", "hello" }));
    // The session id is sent as "AbC" and looked for as "abc": the store keeps ids lower-cased.
    const auto sessions = home.state_dir() / "sessions.json";
    // The save happens after the command has already returned, so the file is polled until the
    // session appears.
    EXPECT_TRUE(wait_until([&] { return slurp(sessions).find(R"("abc")") != std::string::npos; }))
        << "the notified session was not saved: " << slurp(sessions);

    auto frame = http_exchange(default_http_port, http_request("GET", "/window-frame", "127.0.0.1:18484"));
    EXPECT_TRUE(frame.reply.body.starts_with(R"({"h":)")) << "the island window's frame: " << frame.reply.body;

    auto clear = http_exchange(default_http_port, http_request("POST", "/settings/clear-sessions", "localhost:18484"));
    EXPECT_EQ(clear.reply.body, R"({"ok":true})");
    // Clearing removes the file without delay in the reply, so the test waits for the file to go.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(sessions); }))
        << "clear-sessions removes the saved sessions";

    // An empty value means the agent did not end in time after SIGTERM.
    auto status = agent.stop();
    ASSERT_TRUE(status.has_value()) << "the agent ends on SIGTERM";
    EXPECT_TRUE(status->success());
    // The log is checked after the stop, so an HTTP error at any point in the agent's life,
    // including shutdown, fails the test.
    EXPECT_EQ(slurp(log_path).find("Havrel: HTTP server error"), std::string::npos) << slurp(log_path);
}

} // namespace
} // namespace havrel
