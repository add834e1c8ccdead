// The plan-update command, its detached claude/codex run, the per-project run lock and the log.
#include "integration/planning/plan_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/home.h"
#include "common/json.h"
#include "common/siphash.h"
#include "common/time.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_file_name = "plan-update.log";
// A hook payload is a few kilobytes; this only bounds a runaway writer.
constexpr std::size_t max_payload_bytes = std::size_t(64) << 20;

// Turns an errno value into an error carrying its strerror text; each caller passes errno straight
// after the failing call, before another call can change it.
Error errno_error(int error)
{
    return make_error(std::strerror(error));
}

// Opens a file of ours for writing without following a symbolic link and without
// blocking on a FIFO, and refuses anything but a regular file that we own and
// that has no other name.
Result<UniqueFd> open_own_file(const fs::path& path, int access)
{
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_NONBLOCK
    // keeps it from waiting on a FIFO; the 0600 mode applies only when the file is created here.
    UniqueFd fd = open_fd(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd)
        return errno_error(errno);
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return errno_error(errno);
    // The checks run on the opened descriptor, so they describe the very file that will be
    // written; a link count above 1 means the same file is reachable under another name.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1)
        return make_error("not a regular file of ours: " + path.string());
    // A file that already existed with other permission bits is narrowed to 0600; a failing fchmod
    // is ignored because ownership was already checked.
    if ((info.st_mode & 07777) != 0600)
        (void)::fchmod(fd.get(), 0600);
    // O_NONBLOCK was wanted only for the open; it is cleared so the descriptor, and any copy
    // handed to a child, is a blocking one. When F_GETFL fails the flag is left as it is.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The folder of the log and the run locks: ~/.havrel (0700), or /tmp.
Result<fs::path> plan_update_folder()
{
    // Without a home folder the shared /tmp is used as it is and nothing is created; otherwise
    // ensure_state_dir supplies the state folder.
    if (!home_dir())
        return fs::path("/tmp");
    return ensure_state_dir();
}

Result<off_t> file_size(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return errno_error(errno);
    return info.st_size;
}

// Held: this process has the exclusive lock. Busy: another open of the same lock file holds it.
// Unavailable: the folder, the file or the flock call failed, and RunLock::error says why.
enum class LockState { Held, Busy, Unavailable };

// fd is open only in the Held state, and error is filled only in the Unavailable state.
struct RunLock {
    LockState state = LockState::Unavailable;
    UniqueFd fd;
    std::string error;
};

// One lock file per project folder, named by a hash of the normalised path.
RunLock take_run_lock(const ProjectEntry& project)
{
    RunLock lock;
    auto folder = plan_update_folder();
    if (!folder.ok()) {
        lock.error = folder.error();
        return lock;
    }
    // 96 bytes is ample: the longer form is 19 characters, at most 10 digits of uid, then 1 + 16 +
    // 5 characters.
    char name[96];
    // Hashing the normalised path gives "~/proj/" and "/home/u/proj" (home /home/u) the same lock
    // file, so both spellings of one project share one lock.
    uint64_t key = siphash13(normalize_path(project.path));
    // In the /tmp fallback the effective uid is part of the name, so users sharing /tmp do not
    // meet each other's files. Example: uid 1000 and key 0x1f give
    // "havrel-plan-update-1000.000000000000001f.lock".
    if (home_dir())
        std::snprintf(name, sizeof name, "plan-update.%016llx.lock", static_cast<unsigned long long>(key));
    else
        std::snprintf(name, sizeof name, "havrel-plan-update-%u.%016llx.lock", unsigned(::geteuid()),
            static_cast<unsigned long long>(key));
    auto fd = open_own_file(folder.value() / name, O_RDWR);
    if (!fd.ok()) {
        lock.error = fd.error();
        return lock;
    }
    // LOCK_NB turns a lock held elsewhere into an immediate EWOULDBLOCK failure, reported as Busy;
    // any other failure stays Unavailable with its message.
    if (retry_interrupted([&] { return ::flock(fd.value().get(), LOCK_EX | LOCK_NB); }) != 0) {
        if (errno == EWOULDBLOCK) {
            lock.state = LockState::Busy;
        } else {
            lock.error = std::strerror(errno);
        }
        return lock;
    }
    // The flock belongs to the open file description, so it stays held while this descriptor, or a
    // copy inherited by the child, remains open.
    lock.state = LockState::Held;
    lock.fd = fd.release_value();
    return lock;
}

} // namespace

std::string_view plan_source_word(PlanSource source)
{
    return source == PlanSource::Codex ? "codex" : "claude";
}

// The name, root and plan path are inserted exactly as written, without quoting; the text ends
// without a final line feed.
std::string plan_update_prompt(const ProjectEntry& project)
{
    const std::string& path = project.path;
    const std::string& todo = project.todo_path;
    std::string prompt;
    prompt += "You are updating the plan file for the `" + project.name + "` project.\n";
    prompt += "\n";
    prompt += "Project root: " + path + "\n";
    prompt += "Plan file:    " + todo + "\n";
    prompt += "\n";
    prompt += "Reconcile the plan file with the current state of the project:\n";
    prompt += "1. Read " + todo + " to see the current plan.\n";
    prompt += "2. Skim recent git log and the project tree at " + path + " to see what's been done.\n";
    prompt += "3. Update " + todo + " in place:\n";
    prompt += "   - Mark items complete that have clearly been finished.\n";
    prompt += "   - Add new items for work that emerged but isn't listed.\n";
    prompt += "   - Remove items that are obsolete.\n";
    prompt += "\n";
    prompt += "Preserve the existing TOML structure and voice. Keep edits focused \u2014 don't rewrite sections that "
              "don't need to change, and don't create any new files. Edit "
        + todo + " directly, then stop.";
    return prompt;
}

fs::path plan_update_log_path()
{
    if (auto dir = state_dir())
        return *dir / log_file_name;
    return fs::path(plan_update_log_fallback);
}

Result<UniqueFd> open_plan_update_log()
{
    // Creates the state folder before the log is opened inside it; the returned folder is dropped
    // because plan_update_log_path computes the same place again.
    TRY(plan_update_folder());
    fs::path path = plan_update_log_path();
    UniqueFd fd = TRY(open_own_file(path, O_WRONLY | O_APPEND));
    auto size = file_size(fd.get());
    // Rotation happens only for a size strictly above the limit: a log of exactly 4,194,304 bytes
    // is kept and one byte more moves it aside. A size that cannot be read never rotates.
    if (!size.ok() || std::size_t(size.value()) <= plan_update_log_limit)
        return fd;
    // Rotation by rename leaves runs that still write to the old file undisturbed.
    fs::path old = path;
    old += ".1";
    // rename replaces any earlier "<log>.1", a fresh log is created, and the moved file's
    // descriptor closes when fd goes out of scope; when the rename fails the log is emptied in
    // place instead.
    if (::rename(path.c_str(), old.c_str()) == 0)
        return open_own_file(path, O_WRONLY | O_APPEND);
    if (::ftruncate(fd.get(), 0) != 0)
        return errno_error(errno);
    return fd;
}

void append_plan_update_log(std::string_view message, const Clock& clock)
{
    auto fd = open_plan_update_log();
    if (!fd.ok())
        return;
    // A clock before the epoch is clamped so the prefix reads "[0]".
    int64_t seconds = std::max<int64_t>(unix_seconds_floor(clock.utc_now()), 0);
    std::string line = "[" + std::to_string(seconds) + "] ";
    line.append(message);
    line += '\n';
    (void)write_all(fd.value().get(), line);
}

void spawn_plan_update(
    PlanSource source, std::string_view root, const ProjectEntry& project, const PlanUpdateOptions& options)
{
    const Clock& clock = *options.clock;
    std::string prompt = plan_update_prompt(project);
    // The firing is logged before the lock is tried, so skipped and failed runs still leave a
    // "fired" line.
    append_plan_update_log("fired: source=" + std::string(plan_source_word(source)) + " project=" + project.name
            + " cwd_match=" + project.path + " todo=" + project.todo_path,
        clock);

    RunLock lock = take_run_lock(project);
    if (lock.state == LockState::Busy) {
        append_plan_update_log("skipped: a plan update is still running for project=" + project.name, clock);
        return;
    }
    // A lock that could not be taken does not stop the run; it starts without one after the reason
    // is logged.
    if (lock.state == LockState::Unavailable)
        append_plan_update_log("run lock unavailable for project=" + project.name + ": " + lock.error, clock);

    // The run works in the project folder when it exists, else in the planning root; for claude
    // the project folder is added as a second directory only in the first case.
    bool project_folder = is_existing_folder(project.path);
    std::string folder = project_folder ? project.path : std::string(root);

    Command command;
    if (source == PlanSource::Claude) {
        command.program = "claude";
        command.args = { "-p", prompt, "--dangerously-skip-permissions", "--add-dir", path_operand(root) };
        if (project_folder) {
            command.args.emplace_back("--add-dir");
            command.args.push_back(path_operand(project.path));
        }
        command.cwd = fs::path(folder);
    } else {
        command.program = "codex";
        command.args = { "exec", "--dangerously-bypass-approvals-and-sandbox", "-C", path_operand(folder), prompt };
    }
    // The child sees HAVREL_PLAN_UPDATE=1, and run_plan_update_command returns at once when that
    // variable is set, so a Stop hook fired inside the headless run does not start another update.
    command.env = { { std::string(plan_update_env), "1" } };
    command.input = ProcessInput::null_device();
    // A second open of the log gives the child its output descriptor; if it fails, the command's
    // output settings stay at their defaults and the run still starts.
    auto log = open_plan_update_log();
    if (log.ok()) {
        command.output = ProcessOutput::to_fd(log.value().get());
        command.error_output = ProcessOutput::to_fd(log.value().get());
    }
    // Only a held lock is passed on; this process's copy closes when lock goes out of scope on
    // return, leaving the child's copy to keep the lock until the child and its heirs end.
    if (lock.state == LockState::Held)
        command.pass_fd = lock.fd.get();

    auto spawned = options.runner->spawn(command);
    if (spawned.ok())
        append_plan_update_log(
            "spawned pid=" + std::to_string(spawned.value()) + " for project=" + project.name, clock);
    else
        append_plan_update_log("spawn failed for project=" + project.name + ": " + spawned.error(), clock);
}

std::optional<PlanSource> plan_update_source(std::span<const std::string> args)
{
    std::optional<std::string_view> value;
    // Every "--source" is scanned and a later one overrides an earlier one; a "--source" that is
    // the last argument has no value and is ignored. Example:
    // {"--source","claude","--source","codex"} gives Codex; {"--source"} gives none.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--source" && i + 1 < args.size()) {
            value = args[i + 1];
            ++i;
        }
    }
    if (value == "claude")
        return PlanSource::Claude;
    if (value == "codex")
        return PlanSource::Codex;
    return std::nullopt;
}

std::optional<PlanUpdateTarget> plan_update_target(std::string_view payload)
{
    auto document = parse_json(payload);
    if (!document.ok())
        return std::nullopt;
    auto object = JsonObject::from(document.value());
    if (!object.ok())
        return std::nullopt;
    auto event = object.value().find("hook_event_name");
    if (!event.ok() || !event.value() || !event.value()->is_string())
        return std::nullopt;
    const auto& name = event.value()->get_ref<const std::string&>();
    // Only these two events go further, so other hook events never read the planning files.
    if (name != "Stop" && name != "StopFailure")
        return std::nullopt;
    auto root = load_planning_config();
    if (!root)
        return std::nullopt;
    auto cwd = object.value().find("cwd");
    if (!cwd.ok() || !cwd.value() || !cwd.value()->is_string())
        return std::nullopt;
    const auto& dir = cwd.value()->get_ref<const std::string&>();
    if (dir.empty())
        return std::nullopt;
    auto project = project_for_dir(*root, dir);
    if (!project || project->todo_path.empty())
        return std::nullopt;
    return PlanUpdateTarget { std::move(*root), std::move(*project) };
}

void run_plan_update_command(std::span<const std::string> args)
{
    auto source = plan_update_source(args);
    // The checks run from cheapest up: arguments, then the environment, then standard input, then
    // the planning files.
    if (!source)
        return;
    if (std::getenv(std::string(plan_update_env).c_str()))
        return;
    auto payload = read_to_end(STDIN_FILENO, max_payload_bytes);
    // A payload that cannot be read or is longer than max_payload_bytes ends the command without
    // parsing.
    if (!payload || payload->size() > max_payload_bytes)
        return;
    auto target = plan_update_target(*payload);
    if (!target)
        return;
    spawn_plan_update(*source, target->root, target->project);
}

} // namespace havrel
