// A ProgramRunner for tests: records every command, answers with what the test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/program_runner.h"

namespace havrel::testing {

class FakeRunner final : public ProgramRunner {
public:
    enum class Kind { Run, Spawn };
    struct Call {
        Kind kind;
        Command command;
        MonoTime at; // the clock's reading when the program was started
    };

    explicit FakeRunner(const Clock& clock = system_clock())
        : m_clock(clock)
    {
    }

    // Answers for run() and spawn(); without one the program counts as missing.
    std::function<Result<ProcessResult>(const Command&)> on_run;
    std::function<Result<pid_t>(const Command&)> on_spawn;

    Result<ProcessResult> run(const Command& command) override
    {
        record(Kind::Run, command);
        if (on_run)
            return on_run(command);
        return make_error("No such file or directory");
    }

    Result<pid_t> spawn(const Command& command) override
    {
        record(Kind::Spawn, command);
        if (on_spawn)
            return on_spawn(command);
        return make_error("No such file or directory");
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // Waits (bounded, so a fault fails instead of hanging) until n calls were made.
    bool wait_for_calls(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_calls.size() >= n; });
    }

    static ProcessResult exited(int code, std::string out = {})
    {
        ProcessResult result;
        result.status = { ExitStatus::Kind::Exited, code };
        result.out = std::move(out);
        return result;
    }

private:
    void record(Kind kind, const Command& command)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({ kind, command, m_clock.mono_now() });
        m_changed.notify_all();
    }

    const Clock& m_clock;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// Runs each task at once on the calling thread and counts them.
struct InlineThreads {
    int started = 0;
    ThreadStarter starter()
    {
        return [this](std::function<void()> task) {
            ++started;
            task();
            return true;
        };
    }
};

} // namespace havrel::testing
