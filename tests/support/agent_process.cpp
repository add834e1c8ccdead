// The real agent as a child of a test.
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

namespace havrel::testing {

namespace {

constexpr std::chrono::seconds stop_bound { 10 };

} // namespace

UniqueFd take_cross_run_lock(const char* path)
{
    UniqueFd lock(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock && ::flock(lock.get(), LOCK_EX) != 0)
        return {};
    return lock;
}

AgentProcess::~AgentProcess()
{
    if (!m_ended)
        stop();
}

std::optional<ExitStatus> AgentProcess::stop()
{
    m_ended = true;
    ::kill(m_child.pid(), SIGTERM);
    std::optional<ExitStatus> status;
    bool ended = wait_until(
        [&] {
            auto polled = m_child.try_wait();
            if (polled.ok() && polled.value())
                status = *polled.value();
            return !polled.ok() || status.has_value();
        },
        stop_bound);
    if (!ended) {
        ::kill(m_child.pid(), SIGKILL);
        wait_until(
            [&] {
                auto polled = m_child.try_wait();
                return !polled.ok() || polled.value().has_value();
            },
            stop_bound);
    }
    return status;
}

} // namespace havrel::testing
