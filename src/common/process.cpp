// Child processes over posix_spawn: program lookup, standard streams, environment,
// waiting with a deadline, and detached starts.
#include "common/process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/unique_fd.h"

extern char** environ;

namespace havrel {

namespace {

// Used when the child's environment has no PATH at all.
constexpr std::string_view default_search_path = "/usr/bin:/bin";
constexpr std::size_t read_chunk = 64 * 1024;
// How often a child without pipes is polled when pidfds are unavailable.
constexpr std::chrono::milliseconds reap_poll_step { 10 };

Error errno_error(int err)
{
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    return make_error(strerror_r(err, buffer, sizeof buffer));
}

bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// Moves a descriptor above the standard three so that the child's dup2 steps
// onto 0, 1 and 2 can never overwrite a pipe end that a later step still needs.
Result<UniqueFd> above_stdio(UniqueFd fd)
{
    if (fd.get() > 2)
        return fd;
    int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return errno_error(errno);
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno_error(errno);
    Pipe pipe { UniqueFd(fds[0]), UniqueFd(fds[1]) };
    pipe.read = TRY(above_stdio(std::move(pipe.read)));
    pipe.write = TRY(above_stdio(std::move(pipe.write)));
    return pipe;
}

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool names_variable(const std::string& entry, std::string_view name)
{
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

Result<std::vector<std::string>> child_environment(const std::vector<EnvChange>& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    for (const auto& change : changes) {
        if (change.name.empty() || change.name.find('=') != std::string::npos || has_nul(change.name)
            || (change.value && has_nul(*change.value)))
            return errno_error(EINVAL);
        std::erase_if(entries, [&](const std::string& entry) { return names_variable(entry, change.name); });
        if (change.value)
            entries.push_back(change.name + "=" + *change.value);
    }
    return entries;
}

std::string_view search_path_of(const std::vector<std::string>& environment)
{
    for (const auto& entry : environment) {
        if (names_variable(entry, "PATH"))
            return std::string_view(entry).substr(5);
    }
    return default_search_path;
}

// Pointers into `strings` ending with a null pointer, as exec wants them.
std::vector<char*> c_array(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

enum class Session { Inherit, New };

// Everything posix_spawn needs, built before the call so that the call itself
// allocates nothing (spawn_detached makes it in a forked process).
class PreparedSpawn {
public:
    PreparedSpawn()
    {
        posix_spawn_file_actions_init(&m_actions);
        posix_spawnattr_init(&m_attr);
    }
    ~PreparedSpawn()
    {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attr);
    }
    PreparedSpawn(const PreparedSpawn&) = delete;
    PreparedSpawn& operator=(const PreparedSpawn&) = delete;

    // stdin_fd, stdout_fd, stderr_fd: our pipe ends for Bytes and Capture, else -1.
    Result<void> init(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd, Session session)
    {
        if (has_nul(command.program))
            return errno_error(EINVAL);
        for (const auto& arg : command.args) {
            if (has_nul(arg))
                return errno_error(EINVAL);
        }
        m_environment = TRY(child_environment(command.env));
        m_path = TRY(find_program(command.program, search_path_of(m_environment)));
        // A program given by absolute path that is not there fails before any clone: the
        // same error the exec would give, without a child (periodic probes of absent tools).
        if (m_path.starts_with('/') && faccessat(AT_FDCWD, m_path.c_str(), F_OK, AT_EACCESS) != 0 && errno == ENOENT)
            return errno_error(ENOENT);
        m_args.push_back(command.program);
        m_args.insert(m_args.end(), command.args.begin(), command.args.end());
        m_argv = c_array(m_args);
        m_envp = c_array(m_environment);

        TRY(add_input(command.input, stdin_fd));
        TRY(add_output(command.output, stdout_fd, STDOUT_FILENO));
        TRY(add_output(command.error_output, stderr_fd, STDERR_FILENO));
        int first_closed = 3;
        if (command.pass_fd >= 0) {
            // Below 3 it would already have been replaced by a standard stream.
            if (command.pass_fd <= 2)
                return errno_error(EBADF);
            TRY(check(posix_spawn_file_actions_adddup2(&m_actions, command.pass_fd, 3)));
            first_closed = 4;
        }
        // Descriptors someone opened without O_CLOEXEC stay ours.
        TRY(check(posix_spawn_file_actions_addclosefrom_np(&m_actions, first_closed)));
        if (command.cwd)
            TRY(check(posix_spawn_file_actions_addchdir_np(&m_actions, command.cwd->c_str())));

        // A child starts with every signal at its default and none blocked: an
        // ignored SIGPIPE or a worker thread's mask would otherwise carry over.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaddset(&defaults, sig);
        }
        sigset_t empty;
        sigemptyset(&empty);
        TRY(check(posix_spawnattr_setsigdefault(&m_attr, &defaults)));
        TRY(check(posix_spawnattr_setsigmask(&m_attr, &empty)));
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (session == Session::New)
            flags |= POSIX_SPAWN_SETSID;
        TRY(check(posix_spawnattr_setflags(&m_attr, flags)));
        return {};
    }

    // Returns 0 or an errno value; glibc reports a failed exec here too.
    int launch(pid_t* pid) const
    {
        return posix_spawn(pid, m_path.c_str(), &m_actions, &m_attr, m_argv.data(), m_envp.data());
    }

private:
    static Result<void> check(int rc)
    {
        if (rc != 0)
            return errno_error(rc);
        return {};
    }

    Result<void> add_input(const ProcessInput& input, int pipe_fd)
    {
        switch (input.kind) {
        case ProcessInput::Kind::Null:
            return check(posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        case ProcessInput::Kind::Inherit:
            return {};
        case ProcessInput::Kind::Bytes:
            return check(posix_spawn_file_actions_adddup2(&m_actions, pipe_fd, STDIN_FILENO));
        }
        return errno_error(EINVAL);
    }

    Result<void> add_output(const ProcessOutput& output, int pipe_fd, int target)
    {
        switch (output.kind) {
        case ProcessOutput::Kind::Null:
            return check(posix_spawn_file_actions_addopen(&m_actions, target, "/dev/null", O_WRONLY, 0));
        case ProcessOutput::Kind::Inherit:
            return {};
        case ProcessOutput::Kind::Capture:
            return check(posix_spawn_file_actions_adddup2(&m_actions, pipe_fd, target));
        case ProcessOutput::Kind::Fd:
            if (output.fd < 0)
                return errno_error(EBADF);
            return check(posix_spawn_file_actions_adddup2(&m_actions, output.fd, target));
        }
        return errno_error(EINVAL);
    }

    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attr;
    std::string m_path;
    std::vector<std::string> m_args;
    std::vector<std::string> m_environment;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

ExitStatus decode_status(int status)
{
    if (WIFSIGNALED(status))
        return { ExitStatus::Kind::Signaled, WTERMSIG(status) };
    return { ExitStatus::Kind::Exited, WEXITSTATUS(status) };
}

// Blocks until the child ends.
Result<ExitStatus> reap(pid_t pid)
{
    int status = 0;
    if (retry_interrupted([&] { return waitpid(pid, &status, 0); }) < 0)
        return errno_error(errno);
    return decode_status(status);
}

// None while the child runs.
Result<std::optional<ExitStatus>> reap_if_done(pid_t pid)
{
    int status = 0;
    pid_t rc = retry_interrupted([&] { return waitpid(pid, &status, WNOHANG); });
    if (rc < 0)
        return errno_error(errno);
    if (rc == 0)
        return std::optional<ExitStatus> {};
    return std::optional<ExitStatus> { decode_status(status) };
}

// A write to a pipe whose reader is gone must fail with EPIPE rather than kill
// the process: SIGPIPE is blocked for the call and a signal it raised is
// consumed. The signal is directed at this thread, so others are unaffected.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size)
{
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    ssize_t written = write(fd, data, size);
    int err = errno;
    if (written < 0 && err == EPIPE && !was_pending) {
        timespec zero {};
        (void)retry_interrupted([&] { return sigtimedwait(&pipe_set, nullptr, &zero); });
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return written;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds for poll(2) until the deadline, rounded up; -1 without one.
int poll_timeout(const std::optional<SteadyTime>& deadline)
{
    if (!deadline)
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return int(std::clamp<int64_t>(left.count(), 0, 60'000));
}

bool past(const std::optional<SteadyTime>& deadline)
{
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

struct CaptureSink {
    UniqueFd fd;
    std::string* text;
    bool* truncated;
};

// Drains one readable pipe; closes it at end-of-file or on an error.
void drain(CaptureSink& sink, std::size_t limit)
{
    char buffer[read_chunk];
    ssize_t n = read_some(sink.fd.get(), buffer, sizeof buffer);
    if (n < 0) {
        if (errno != EAGAIN)
            sink.fd.reset();
        return;
    }
    if (n == 0) {
        sink.fd.reset();
        return;
    }
    std::size_t room = limit - std::min(limit, sink.text->size());
    sink.text->append(buffer, std::min<std::size_t>(room, std::size_t(n)));
    if (std::size_t(n) > room)
        *sink.truncated = true;
}

// Feeds standard input and reads the captured streams until every pipe is closed
// or the deadline passes. Returns false at the deadline.
bool pump(UniqueFd& input, std::string_view bytes, CaptureSink (&sinks)[2], std::size_t limit,
    const std::optional<SteadyTime>& deadline)
{
    std::size_t sent = 0;
    if (input.valid() && bytes.empty())
        input.reset();
    while (input.valid() || sinks[0].fd.valid() || sinks[1].fd.valid()) {
        if (past(deadline))
            return false;
        pollfd fds[3];
        nfds_t count = 0;
        int input_slot = -1, sink_slot[2] = { -1, -1 };
        if (input.valid()) {
            input_slot = int(count);
            fds[count++] = { input.get(), POLLOUT, 0 };
        }
        for (int i = 0; i < 2; ++i) {
            if (sinks[i].fd.valid()) {
                sink_slot[i] = int(count);
                fds[count++] = { sinks[i].fd.get(), POLLIN, 0 };
            }
        }
        int rc = poll(fds, count, poll_timeout(deadline));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return false; // cannot wait any more: treated like the deadline
        }
        if (rc == 0)
            continue;
        if (input_slot >= 0 && fds[input_slot].revents) {
            if (fds[input_slot].revents & (POLLERR | POLLHUP)) {
                input.reset();
            } else {
                ssize_t n = write_without_sigpipe(input.get(), bytes.data() + sent, bytes.size() - sent);
                if (n > 0)
                    sent += std::size_t(n);
                else if (errno != EINTR && errno != EAGAIN)
                    input.reset();
                if (sent == bytes.size())
                    input.reset();
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (sink_slot[i] >= 0 && fds[sink_slot[i]].revents)
                drain(sinks[i], limit);
        }
    }
    return true;
}

// Waits for the child after its pipes closed, until the deadline.
Result<std::optional<ExitStatus>> wait_until(pid_t pid, const std::optional<SteadyTime>& deadline)
{
    if (!deadline)
        return std::optional<ExitStatus> { TRY(reap(pid)) };
    // Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    // Without pidfds (old kernels) the child is polled instead.
    UniqueFd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        auto done = TRY(reap_if_done(pid));
        if (done || past(deadline))
            return done;
        if (pidfd.valid()) {
            pollfd fd { pidfd.get(), POLLIN, 0 };
            poll(&fd, 1, poll_timeout(deadline));
        } else {
            auto step
                = std::min<std::chrono::nanoseconds>(reap_poll_step, *deadline - std::chrono::steady_clock::now());
            timespec pause { 0, long(std::max<int64_t>(step.count(), 0)) };
            nanosleep(&pause, nullptr);
        }
    }
}

bool needs_pipes(const Command& command)
{
    return command.input.kind == ProcessInput::Kind::Bytes || command.output.kind == ProcessOutput::Kind::Capture
        || command.error_output.kind == ProcessOutput::Kind::Capture;
}

} // namespace

Result<std::string> find_program(std::string_view name, std::string_view path_value)
{
    if (name.empty())
        return errno_error(ENOENT);
    if (has_nul(name))
        return errno_error(EINVAL);
    if (name.find('/') != std::string_view::npos)
        return std::string(name);
    int failure = ENOENT;
    while (true) {
        auto colon = path_value.find(':');
        std::string_view entry = path_value.substr(0, colon);
        if (entry.starts_with('/')) {
            std::string candidate(entry);
            if (!candidate.ends_with('/'))
                candidate += '/';
            candidate += name;
            struct stat info;
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                if (faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
                    return candidate;
                failure = EACCES; // as execvp reports a match it may not run
            }
        }
        if (colon == std::string_view::npos)
            break;
        path_value.remove_prefix(colon + 1);
    }
    return errno_error(failure);
}

Result<ProcessResult> run_process(const Command& command)
{
    std::optional<Pipe> in_pipe, out_pipe, err_pipe;
    if (command.input.kind == ProcessInput::Kind::Bytes)
        in_pipe = TRY(make_pipe());
    if (command.output.kind == ProcessOutput::Kind::Capture)
        out_pipe = TRY(make_pipe());
    if (command.error_output.kind == ProcessOutput::Kind::Capture)
        err_pipe = TRY(make_pipe());

    PreparedSpawn prepared;
    TRY(prepared.init(command, in_pipe ? in_pipe->read.get() : -1, out_pipe ? out_pipe->write.get() : -1,
        err_pipe ? err_pipe->write.get() : -1, Session::Inherit));
    std::optional<SteadyTime> deadline;
    if (command.timeout)
        deadline = std::chrono::steady_clock::now() + *command.timeout;
    pid_t pid = 0;
    if (int rc = prepared.launch(&pid); rc != 0)
        return errno_error(rc);

    // Only the child keeps its ends, so end-of-file arrives when it closes them.
    ProcessResult result;
    UniqueFd input;
    if (in_pipe) {
        in_pipe->read.reset();
        input = std::move(in_pipe->write);
        set_nonblocking(input.get());
    }
    CaptureSink sinks[2] = { { {}, &result.out, &result.out_truncated }, { {}, &result.err, &result.err_truncated } };
    if (out_pipe) {
        out_pipe->write.reset();
        sinks[0].fd = std::move(out_pipe->read);
    }
    if (err_pipe) {
        err_pipe->write.reset();
        sinks[1].fd = std::move(err_pipe->read);
    }

    std::optional<ExitStatus> status;
    if (pump(input, command.input.bytes, sinks, command.max_capture, deadline))
        status = TRY(wait_until(pid, deadline));
    if (!status) {
        // Past the deadline. A child that ended by itself (its pipes held open by a
        // descendant) keeps its own status.
        status = TRY(reap_if_done(pid));
        if (!status) {
            kill(pid, SIGKILL);
            status = TRY(reap(pid));
            result.timed_out = true;
        }
    }
    result.status = *status;
    return result;
}

Result<std::optional<ExitStatus>> Child::try_wait()
{
    return reap_if_done(m_pid);
}

Result<Child> spawn_child(const Command& command)
{
    if (needs_pipes(command))
        return errno_error(EINVAL);
    PreparedSpawn prepared;
    TRY(prepared.init(command, -1, -1, -1, Session::Inherit));
    pid_t pid = 0;
    if (int rc = prepared.launch(&pid); rc != 0)
        return errno_error(rc);
    return Child(pid);
}

Result<pid_t> spawn_detached(const Command& command)
{
    if (needs_pipes(command))
        return errno_error(EINVAL);
    PreparedSpawn prepared;
    TRY(prepared.init(command, -1, -1, -1, Session::New));
    Pipe report = TRY(make_pipe());

    struct Report {
        int error;
        pid_t pid;
    };
    pid_t middle = fork();
    if (middle < 0)
        return errno_error(errno);
    if (middle == 0) {
        // The intermediate process: only async-signal-safe calls from here on, since
        // other threads of the parent may have held locks at the fork. posix_spawn
        // with an absolute path and prepared arguments allocates nothing in glibc.
        Report message { 0, 0 };
        message.error = prepared.launch(&message.pid);
        ssize_t ignored = write(report.write.get(), &message, sizeof message);
        (void)ignored;
        _exit(0);
    }
    report.write.reset();
    Report message { EIO, 0 };
    std::size_t got = 0;
    while (got < sizeof message) {
        ssize_t n = read_some(report.read.get(), reinterpret_cast<char*>(&message) + got, sizeof message - got);
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    // The intermediate exits right after its report; its status says nothing more.
    (void)reap(middle);
    if (got < sizeof message)
        return errno_error(EIO);
    if (message.error != 0)
        return errno_error(message.error);
    return message.pid;
}

} // namespace havrel
