// The real agent as a child of a test, and the locks that order the tests that need
// the fixed hook socket and HTTP port.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "common/process.h"
#include "common/unique_fd.h"

namespace havrel::testing {

// CTest's resource locks order the tests of one run; these files order the runs of
// several build folders, which all share the fixed port and socket path.
inline constexpr const char* http_cross_run_lock = "/tmp/havrel-http-e2e.lock";
inline constexpr const char* hook_cross_run_lock = "/tmp/havrel-hook-e2e.lock";

// Waits for the lock file at path; empty when it cannot be opened or locked.
UniqueFd take_cross_run_lock(const char* path);

// Polls a condition that another process makes true; false when it stays false
// past the bound. Nothing asserts how soon it became true.
template<typename Condition> bool wait_until(Condition condition, std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Ends the agent when the test ends, however it ends.
class AgentProcess {
public:
    explicit AgentProcess(Child child)
        : m_child(child)
    {
    }
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // SIGTERM, then the exit status (none when the agent did not end in time).
    std::optional<ExitStatus> stop();

private:
    Child m_child;
    bool m_ended = false;
};

} // namespace havrel::testing
