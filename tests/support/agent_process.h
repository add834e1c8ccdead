// The real agent for end-to-end tests: `havrel` (HAVREL_BIN) started with no arguments in
// a test's home folder, its standard error in a file, ended with the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "common/process.h"
#include "common/result.h"

namespace havrel::testing {

// Bounds every wait of these tests, so that a fault fails a test instead of hanging it.
// No assertion depends on how long anything takes.
inline constexpr std::chrono::seconds agent_wait_bound { 10 };

// Polls the condition until it holds or the bound has passed; the pause only paces the
// polling.
template<typename Condition> bool eventually(Condition condition)
{
    auto deadline = std::chrono::steady_clock::now() + agent_wait_bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ::usleep(20'000);
    }
    return true;
}

class AgentProcess {
public:
    // Starts the agent with HOME at home and standard error appended to log, and waits
    // until it serves the hook socket.
    static Result<std::unique_ptr<AgentProcess>> start(
        const std::filesystem::path& home, const std::filesystem::path& log);
    // Ends the agent unless stop() did.
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // SIGTERM, then the exit status; none when the agent did not end in time (it is then
    // killed).
    std::optional<ExitStatus> stop();

private:
    explicit AgentProcess(Child child)
        : m_child(child)
    {
    }
    Child m_child;
    bool m_ended = false;
};

// The whole file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

} // namespace havrel::testing
