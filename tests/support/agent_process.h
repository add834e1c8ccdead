// Running the real agent in an end-to-end test: the cross-run locks of the fixed socket
// path and port, polling waits, and the agent process ended with the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include "common/process.h"
#include "common/unique_fd.h"
#include "support/raw_http.h"

namespace havrel::testing {

// CTest's resource locks order the tests of one run; these files order the runs of
// several build folders, which all share the fixed port and socket path. Take the HTTP
// lock before the hook lock.
inline constexpr const char* http_cross_run_lock = "/tmp/havrel-http-e2e.lock";
inline constexpr const char* hook_cross_run_lock = "/tmp/havrel-hook-e2e.lock";

inline UniqueFd take_cross_run_lock(const char* path)
{
    UniqueFd lock(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock && ::flock(lock.get(), LOCK_EX) != 0)
        return {};
    return lock;
}

// A file's whole content; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls a condition that another process makes true; false when it stays false past
// the wait bound. Nothing asserts how soon it became true.
template<typename Condition> bool wait_until(Condition condition)
{
    auto deadline = std::chrono::steady_clock::now() + raw_http_wait_bound;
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
    ~AgentProcess()
    {
        if (!m_ended)
            stop();
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // SIGTERM, then the exit status (none when the agent did not end in time).
    std::optional<ExitStatus> stop()
    {
        m_ended = true;
        ::kill(m_child.pid(), SIGTERM);
        std::optional<ExitStatus> status;
        bool ended = wait_until([&] {
            auto polled = m_child.try_wait();
            if (polled.ok() && polled.value())
                status = *polled.value();
            return !polled.ok() || status.has_value();
        });
        if (!ended) {
            ::kill(m_child.pid(), SIGKILL);
            wait_until([&] {
                auto polled = m_child.try_wait();
                return !polled.ok() || polled.value().has_value();
            });
        }
        return status;
    }

private:
    Child m_child;
    bool m_ended = false;
};

} // namespace havrel::testing
