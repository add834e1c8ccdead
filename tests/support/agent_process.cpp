// Running the real agent in an end-to-end test.
#include "support/agent_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "intake/socket_server.h"
#include "support/isolation.h"

namespace havrel::testing {

// start() polls the agent's log with this until the ready line shows up.
std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Result<Child> spawn_with_input(Command command, std::string_view input, const std::filesystem::path& dir)
{
    // The static counter gives each call in the process its own file name (input-1, input-2, ...),
    // so earlier payloads in dir are not overwritten.
    static int count = 0;
    const std::filesystem::path payload = dir / ("input-" + std::to_string(++count));
    std::ofstream(payload, std::ios::binary) << input;
    // The payload reaches the child through descriptor 0 rather than through command.input. With
    // no timeout, the child waits for its answer as long as the test lets it.
    command.input = ProcessInput::inherit();
    command.timeout.reset();
    // The child inherits our standard input, pointed at the file for the moment of the spawn.
    UniqueFd payload_fd(::open(payload.c_str(), O_RDONLY | O_CLOEXEC));
    // A duplicate of the test's own standard input, so that descriptor 0 can be put back once the
    // child has it.
    UniqueFd own_stdin(::dup(0));
    // dup2 returns the new descriptor, 0 on success; any failure here returns before anything is
    // spawned.
    if (!payload_fd || !own_stdin || ::dup2(payload_fd.get(), 0) != 0)
        return make_error("cannot hand the input over: " + payload.string());
    // Descriptor 0 is restored right after the spawn, whether or not it succeeded, so only this
    // child gets the payload file as its standard input.
    auto spawned = spawn_child(command);
    ::dup2(own_stdin.get(), 0);
    return spawned;
}

void HavrelProgramTest::SetUp()
{
    const char* bin = std::getenv("HAVREL_BIN");
    // An empty HAVREL_BIN skips the test just as an unset one does.
    if (!bin || !*bin)
        GTEST_SKIP() << "HAVREL_BIN is not set";
    m_bin = bin;
    HAVREL_SKIP_ON_SHARED_HOST();
}

Command HavrelProgramTest::hook_for(
    std::string_view source, const std::filesystem::path& home, std::string payload) const
{
    Command command;
    command.program = m_bin;
    command.args = { "hook", "--source", std::string(source) };
    // Entries of std::nullopt leave these variables out of the hook's environment, so the panes
    // and plan setting of the environment the tests run in do not reach it.
    command.env = { { "HOME", home.string() }, { "WEZTERM_PANE", std::nullopt }, { "ITERM_SESSION_ID", std::nullopt },
        { "HAVREL_PLAN_UPDATE", std::nullopt } };
    command.input = ProcessInput::from_bytes(std::move(payload));
    return command;
}

Result<std::unique_ptr<AgentProcess>> AgentProcess::start(const std::filesystem::path& home,
    const std::filesystem::path& log, std::vector<EnvChange> env, std::string ready_line)
{
    const char* bin = std::getenv("HAVREL_BIN");
    if (!bin || !*bin)
        return make_error("HAVREL_BIN is not set");
    // The agent needs a display for its island window; without one it ends at once.
    auto xvfb = Xvfb::start();
    if (!xvfb.ok())
        return Error { xvfb.error() };
    UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log_fd)
        return make_error("cannot open " + log.string());
    Command command;
    command.program = bin;
    command.env = { { "HOME", home.string() }, { "DISPLAY", xvfb.value()->display() } };
    for (EnvChange& change : env)
        command.env.push_back(std::move(change));
    // Only standard error goes to the log, and that is where the ready line is looked for.
    command.error_output = ProcessOutput::to_fd(log_fd.get());
    auto spawned = spawn_child(command);
    if (!spawned.ok())
        return Error { spawned.error() };
    auto agent = std::make_unique<AgentProcess>(spawned.value());
    // From here on, any early return destroys the agent, which stops it and then ends its display.
    agent->m_xvfb = xvfb.release_value();
    if (ready_line.empty())
        ready_line = "Island: listening at " + default_island_socket_path().string() + "\n";
    // On a timeout the error carries the log's content, and destroying the agent stops it.
    if (!wait_until([&] { return slurp(log).find(ready_line) != std::string::npos; }))
        return make_error("the agent did not start its listeners: " + slurp(log));
    return agent;
}

void AgentProcess::terminate()
{
    ::kill(m_child.pid(), SIGTERM);
}

std::optional<ExitStatus> AgentProcess::wait_for_exit()
{
    std::optional<ExitStatus> status;
    // Polls until the child has ended or try_wait fails; a failure ends the wait with no status.
    wait_until([&] {
        auto polled = m_child.try_wait();
        if (polled.ok() && polled.value())
            status = *polled.value();
        return !polled.ok() || status.has_value();
    });
    // m_ended is set only when there is a status, so the destructor still stops an agent that did
    // not end in time.
    if (status)
        m_ended = true;
    return status;
}

std::optional<ExitStatus> AgentProcess::stop()
{
    // Set first, so the destructor never signals again, even when this call finds no status.
    m_ended = true;
    ::kill(m_child.pid(), SIGTERM);
    std::optional<ExitStatus> status;
    bool ended = wait_until([&] {
        auto polled = m_child.try_wait();
        if (polled.ok() && polled.value())
            status = *polled.value();
        return !polled.ok() || status.has_value();
    });
    // If the SIGTERM wait times out, SIGKILL follows and the child is reaped, but the returned
    // status stays empty.
    if (!ended) {
        ::kill(m_child.pid(), SIGKILL);
        wait_until([&] {
            auto polled = m_child.try_wait();
            return !polled.ok() || polled.value().has_value();
        });
    }
    return status;
}

} // namespace havrel::testing
