// A dbus-daemon of a test's own, listening in a temporary folder, for the window's requests
// to services of the session bus.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <signal.h>

#include "common/process.h"
#include "common/unix_socket.h"
#include "support/temp_home.h"
#include "support/waits.h"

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
        // The socket's file appears when the daemon binds it, a moment before it listens: the
        // bus is up once a connection is taken.
        m_up = wait_until(
            [&] { return connect_own_unix_socket(m_dir.path() / "bus", std::chrono::seconds(1)).get() >= 0; });
    }
    ~PrivateBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            (void)Child(m_pid).try_wait();
        }
    }
    std::string address() const { return "unix:path=" + (m_dir.path() / "bus").string(); }
    bool up() const { return m_up; }

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    bool m_up = false;
};

} // namespace havrel::testing
