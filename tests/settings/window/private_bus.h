// A dbus-daemon of a test's own, listening in a temporary folder, for the window's requests
// to services of the session bus.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>

#include "common/process.h"
#include "support/temp_home.h"

namespace havrel::testing {

// A dbus-daemon of the test's own, listening in a temporary folder.
class PrivateBus {
public:
    PrivateBus()
    {
        Command command;
        command.program = "dbus-daemon";
        command.args = { "--session", "--nofork", "--nopidfile", "--address=" + address() };
        auto started = spawn_child(command);
        if (!started.ok())
            return;
        m_pid = started.value().pid();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(m_dir.path() / "bus") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~PrivateBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            (void)Child(m_pid).try_wait();
        }
    }
    std::string address() const { return "unix:path=" + (m_dir.path() / "bus").string(); }
    bool up() const { return m_pid > 0 && std::filesystem::exists(m_dir.path() / "bus"); }

private:
    TempDir m_dir;
    pid_t m_pid = -1;
};

} // namespace havrel::testing
