// The settings application's process runner.
#include "core/child_process.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace havrel::settings {

namespace {

constexpr int pollIntervalMs = 50;

class Pipe {
public:
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    bool open() { return pipe2(m_fds.data(), O_CLOEXEC) == 0; }
    int read() const { return m_fds[0]; }
    int write() const { return m_fds[1]; }
    void closeRead() { closeEnd(0); }
    void closeWrite() { closeEnd(1); }

private:
    void closeEnd(std::size_t end)
    {
        if (m_fds[end] >= 0)
            close(m_fds[end]);
        m_fds[end] = -1;
    }
    std::array<int, 2> m_fds { -1, -1 };
};

// Appends what can be read now; false at end of file or on an error.
bool drain(int fd, std::string* into)
{
    std::array<char, 16384> buffer {};
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            if (into)
                into->append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

} // namespace

std::optional<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args)
{
    Pipe out;
    Pipe err;
    if (!out.open() || !err.open())
        return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write(), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::nullopt;
    out.closeWrite();
    err.closeWrite();
    fcntl(out.read(), F_SETFL, O_NONBLOCK);
    fcntl(err.read(), F_SETFL, O_NONBLOCK);

    std::string output;
    bool outOpen = true;
    bool errOpen = true;
    bool ended = false;
    // Read while the child runs. Once it has ended, what is still buffered is taken and
    // the pipes are left: a descendant that keeps them open does not hold us.
    while (!ended && (outOpen || errOpen)) {
        std::array<pollfd, 2> fds { { { outOpen ? out.read() : -1, POLLIN, 0 },
            { errOpen ? err.read() : -1, POLLIN, 0 } } };
        int ready = poll(fds.data(), fds.size(), pollIntervalMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (outOpen && fds[0].revents)
            outOpen = drain(out.read(), &output);
        if (errOpen && fds[1].revents)
            errOpen = drain(err.read(), nullptr);
        int status = 0;
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (outOpen)
        drain(out.read(), &output);
    if (!ended) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }
    return output;
}

} // namespace havrel::settings
