// The settings application's process runner.
#include "core/child_process.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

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

// The argv of a spawn: the program, its arguments, a null pointer. The strings must
// outlive the vector.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Starts the program with standard input from /dev/null, its output and error to these
// descriptors (/dev/null for -1) and nothing else open; its pid, or none.
std::optional<pid_t> spawnWith(const std::string& program, const std::vector<std::string>& args, int out, int err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto argv = argvOf(program, args);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::nullopt;
    return pid;
}

} // namespace

std::optional<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args)
{
    Pipe out;
    Pipe err;
    if (!out.open() || !err.open())
        return std::nullopt;

    auto spawned = spawnWith(program, args, out.write(), err.write());
    if (!spawned)
        return std::nullopt;
    const pid_t pid = *spawned;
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

bool startDetached(const std::string& program, const std::vector<std::string>& args)
{
    auto spawned = spawnWith(program, args, -1, -1);
    if (!spawned)
        return false;
    const pid_t pid = *spawned;
    // Waits for this child only, so nothing else's status is taken.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }).detach();
    return true;
}

std::optional<std::string> findOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    std::string_view entries(path);
    while (!entries.empty()) {
        auto colon = entries.find(':');
        std::string_view entry = entries.substr(0, colon);
        entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
        if (entry.empty() || entry.front() != '/')
            continue;
        std::filesystem::path candidate = std::filesystem::path(entry) / name;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return std::nullopt;
}

} // namespace havrel::settings
