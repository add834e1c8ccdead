// Running the real agent in an end-to-end test: the agent process ended with the test (the
// waits are support/waits.h). The tests run in private namespaces (support/isolation.h), so the agent's
// fixed socket path and port are the test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/result.h"
#include "support/raw_http.h"
#include "support/waits.h"
#include "support/xvfb.h"

namespace havrel::testing {

// A file's whole content; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// Starts the command without waiting, its standard input read from a file in `dir` that holds
// `input` (as a coding agent's pipe would hand it over): a hook command that then waits for its
// answer, as long as the test lets it.
Result<Child> spawn_with_input(Command command, std::string_view input, const std::filesystem::path& dir);

// Ends the agent when the test ends, however it ends.
class AgentProcess {
public:
    explicit AgentProcess(Child child)
        : m_child(child)
    {
    }
    // Starts the agent (HAVREL_BIN with no arguments) with HOME at home, on an X server
    // of its own, its standard error appended to log, `env` over its environment, and
    // waits until it serves the hook socket (or, given, until `ready_line` is in the log).
    static Result<std::unique_ptr<AgentProcess>> start(const std::filesystem::path& home,
        const std::filesystem::path& log, std::vector<EnvChange> env = {}, std::string ready_line = {});
    ~AgentProcess()
    {
        if (!m_ended)
            stop();
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // SIGTERM, then the exit status (none when the agent did not end in time).
    std::optional<ExitStatus> stop();
    // SIGTERM only: the agent ends by itself (wait_for_exit).
    void terminate();
    // Ends the agent's X server (one start() made), as a crash or a logout that ends it first.
    void end_display() { m_xvfb.reset(); }
    // The exit status once the agent has ended by itself; none when it did not end in time.
    std::optional<ExitStatus> wait_for_exit();
    pid_t pid() const { return m_child.pid(); }

private:
    Child m_child;
    bool m_ended = false;
    std::unique_ptr<Xvfb> m_xvfb; // the agent's display, when start() made it
};

// A test of the built havrel program (HAVREL_BIN, in m_bin), run in private namespaces only:
// skipped where either is missing. A fixture's own SetUp calls this one first and returns
// when it skipped.
class HavrelProgramTest : public ::testing::Test {
protected:
    void SetUp() override;

    // `havrel hook --source source` with HOME at home and payload on its standard input; the
    // terminal panes and the plan update of the environment the tests run in are unset.
    Command hook_for(std::string_view source, const std::filesystem::path& home, std::string payload) const;

    std::string m_bin;
};

} // namespace havrel::testing
