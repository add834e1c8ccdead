// Starting and stopping a private Xvfb.
#include "support/xvfb.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process.h"

namespace havrel::testing {

static void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height)
{
    // A server that ends before it reports its display (seen rarely on a loaded machine) is
    // started again; the error of the last try is kept.
    Result<std::unique_ptr<Xvfb>> started = start_once(width, height);
    for (int attempt = 1; attempt < 3 && !started.ok(); ++attempt)
        started = start_once(width, height);
    return started;
}

Result<std::unique_ptr<Xvfb>> Xvfb::start_once(int width, int height)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return make_error(std::string("pipe: ") + std::strerror(errno));

    Command command;
    command.program = "Xvfb";
    command.args = { "-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp", "-noreset" };
    command.output = ProcessOutput::to_fd(fds[1]);
    command.error_output = ProcessOutput::null_device();
    auto child = spawn_child(command);
    close(fds[1]);
    if (!child.ok()) {
        close(fds[0]);
        return make_error("cannot start Xvfb: " + child.error());
    }
    const pid_t pid = child.value().pid();

    // Xvfb writes the display number and a newline once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool done = false;
    while (!done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p { fds[0], POLLIN, 0 };
        int ready = poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n')
                done = true;
            else if (!done)
                number.push_back(buffer[i]);
        }
    }
    close(fds[0]);
    if (!done || number.empty()) {
        stop(pid);
        return make_error("Xvfb did not report a display number");
    }
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb::~Xvfb()
{
    stop(m_pid);
}

} // namespace havrel::testing
