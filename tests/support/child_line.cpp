// Starting a helper program until its first line, and ending it.
#include "support/child_line.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace havrel::testing {

// The bound covers the whole read rather than each poll, since the time left is recomputed on
// every turn. Bytes after the first newline in the same read are dropped.
static std::optional<std::string> read_first_line(int fd, std::chrono::milliseconds bound)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p { fd, POLLIN, 0 };
        int ready = poll(&p, 1, int(left.count()));
        // A signal during poll retries with the time that is left; any other error, or a timeout,
        // gives no line.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        // End of file before a newline gives no line, even when part of a line was read.
        if (n <= 0)
            return std::nullopt;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n')
                return line;
            line.push_back(buffer[i]);
        }
    }
}

Result<ChildLine> spawn_for_first_line(Command command, std::chrono::milliseconds bound)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return make_error(std::string("pipe: ") + std::strerror(errno));
    command.output = ProcessOutput::to_fd(fds[1]);
    auto child = spawn_child(command);
    // The parent closes its write end right after the spawn, so the read sees end of file once the
    // child's copy closes.
    close(fds[1]);
    if (!child.ok()) {
        close(fds[0]);
        return Error { child.error() };
    }
    auto line = read_first_line(fds[0], bound);
    close(fds[0]);
    // The child is returned even when there is no line, so the caller can still end it.
    return ChildLine { child.value(), std::move(line) };
}

void terminate_and_reap(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    // Waits for that child, retrying only when the wait is interrupted by a signal.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

} // namespace havrel::testing
