// The one way the program starts outside programs: posix_spawn with an argument
// vector, never a shell, and programs found over absolute PATH entries only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/result.h"

namespace havrel {

// Where a child's standard input comes from.
struct ProcessInput {
    enum class Kind {
        Null, // the null device
        Inherit, // ours
        Bytes, // a pipe fed with `bytes`, then closed (waited runs only)
    };
    Kind kind = Kind::Null;
    std::string bytes;

    static ProcessInput null_device() { return {}; }
    static ProcessInput inherit() { return { Kind::Inherit, {} }; }
    static ProcessInput from_bytes(std::string data) { return { Kind::Bytes, std::move(data) }; }
};

// Where a child's standard output or standard error goes.
struct ProcessOutput {
    enum class Kind {
        Null, // the null device
        Inherit, // ours
        Capture, // a pipe read into the result (waited runs only)
        Fd, // an already-open descriptor of the caller, e.g. a log opened with O_APPEND
    };
    Kind kind = Kind::Null;
    int fd = -1; // Kind::Fd only; stays open and owned by the caller

    static ProcessOutput null_device() { return {}; }
    static ProcessOutput inherit() { return { Kind::Inherit, -1 }; }
    static ProcessOutput capture() { return { Kind::Capture, -1 }; }
    static ProcessOutput to_fd(int fd) { return { Kind::Fd, fd }; }
};

// One change to the inherited environment: set name to value, or remove name.
struct EnvChange {
    std::string name;
    std::optional<std::string> value; // none removes the variable
};

struct Command {
    // A name without '/' is looked up over the absolute entries of the child's PATH
    // (find_program); a name containing '/' is used as given (relative to `cwd` when
    // that is set).
    std::string program;
    std::vector<std::string> args; // after argv[0], which is `program`
    std::optional<std::filesystem::path> cwd;
    std::vector<EnvChange> env; // applied in order over our environment
    // A descriptor of the caller (above 2) that the child gets as descriptor 3, e.g.
    // an flock'ed file whose lock must last as long as the child and what it starts;
    // -1 for none. It stays open and owned by the caller.
    int pass_fd = -1;
    ProcessInput input;
    ProcessOutput output;
    ProcessOutput error_output;
    // Waited runs only: after this the child gets SIGKILL and is reaped. None waits
    // as long as the child runs and holds its pipes open.
    std::optional<std::chrono::milliseconds> timeout;
    // Bytes kept of each captured stream; the rest is read and dropped so the child
    // never blocks on a full pipe.
    std::size_t max_capture = std::size_t(1) << 20;
};

struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int code = 0; // the exit code, or the signal number for Signaled

    bool success() const { return kind == Kind::Exited && code == 0; }
};

struct ProcessResult {
    ExitStatus status;
    std::string out; // captured standard output
    std::string err; // captured standard error
    bool out_truncated = false;
    bool err_truncated = false;
    bool timed_out = false; // killed at the deadline; status then shows SIGKILL
};

// A child that runs on while its starter goes on; its pid is ours to poll.
class Child {
public:
    explicit Child(pid_t pid)
        : m_pid(pid)
    {
    }
    pid_t pid() const { return m_pid; }
    // Polls without blocking: none while the child runs. After the status has been
    // returned once the child is reaped and further polls are errors.
    Result<std::optional<ExitStatus>> try_wait();

private:
    pid_t m_pid;
};

// The program path that would run for `name`: a name containing '/' as given; else
// the first executable regular file `entry/name` over the entries of `path_value`
// (a PATH text) that are absolute. Empty and relative entries are skipped, so a
// repository cannot put its own `git` first by being the working directory.
// Errors: strerror text (ENOENT when nothing was found).
Result<std::string> find_program(std::string_view name, std::string_view path_value);

// Starts the command and waits for it, feeding standard input and reading the
// captured streams. Fails (strerror text) only when the child cannot be started.
Result<ProcessResult> run_process(const Command& command);

// Starts the command and returns at once. Capture and input bytes are refused
// (EINVAL): nobody would read or feed the pipes.
Result<Child> spawn_child(const Command& command);

// Starts the command in a session of its own through an intermediate process that
// exits at once, so the child is never ours to reap and leaves no zombie however
// long we run. Returns the child's pid. Capture and input bytes are refused (EINVAL).
Result<pid_t> spawn_detached(const Command& command);

} // namespace havrel
