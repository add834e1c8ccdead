// The settings launcher: finding havrel-settings and starting or raising it.
#include "app/settings_launcher.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include "common/home.h"
#include "common/log.h"
#include "common/program_runner.h"
#include "integration/install/bundle_install.h"

namespace havrel {

namespace {

// Builds a Command that shares our standard input and sends standard output and error to the null
// device. open_settings_app uses it for both the tracked launch and the detached raise.
Command quiet(std::string program, std::vector<std::string> args = {})
{
    Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.input = ProcessInput::inherit();
    command.output = ProcessOutput::null_device();
    command.error_output = ProcessOutput::null_device();
    return command;
}

// The statuses of ended children, filled by one waiting thread per child.
struct ReapedChildren {
    // Guards children, which the starting thread, every waiter thread and poll_child all read or
    // change.
    std::mutex mutex;
    // An entry with a status is erased by poll_child as soon as that status has been handed out.
    std::map<pid_t, std::optional<ExitStatus>> children; // none while it runs
};

// A death by signal gives the signal number; any other status gives the exit code. For example, a
// child that called exit(3) becomes Exited with 3.
ExitStatus exit_status_of(int status)
{
    if (WIFSIGNALED(status))
        return { ExitStatus::Kind::Signaled, WTERMSIG(status) };
    return { ExitStatus::Kind::Exited, WEXITSTATUS(status) };
}

} // namespace

SettingsLauncherServices system_settings_launcher()
{
    SettingsLauncherServices services;
    services.home = home_dir();
    services.executable = current_executable();
    services.exists = [](const std::filesystem::path& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    };
    // Shared by start_child, poll_child and each waiter thread through copies of this pointer, so
    // it lives as long as any of them.
    auto reaped = std::make_shared<ReapedChildren>();
    services.start_child = [reaped](const Command& command) -> Result<pid_t> {
        auto child = spawn_child(command);
        if (!child.ok())
            return make_error(child.error());
        const pid_t pid = child.value().pid();
        {
            std::lock_guard lock(reaped->mutex);
            // Recorded before the waiter thread starts, so a poll in between finds the child and
            // reports it as running.
            reaped->children[pid] = std::nullopt;
        }
        // Without a thread the child would be reaped only at the next launch.
        if (!start_detached_thread([reaped, pid] {
                int status = 0;
                pid_t waited = 0;
                // A wait interrupted by a signal is retried; any other failure leaves the loop.
                do
                    waited = ::waitpid(pid, &status, 0);
                while (waited < 0 && errno == EINTR);
                std::lock_guard lock(reaped->mutex);
                // When the wait did not return this child, the entry still gets a status (Exited
                // with 0), so poll_child stops reporting the child as running.
                reaped->children[pid]
                    = waited == pid ? exit_status_of(status) : ExitStatus { ExitStatus::Kind::Exited, 0 };
            })) {
            // With no waiter thread, the entry would stay "running" for good. Erasing it sends
            // later polls to Child::try_wait instead.
            std::lock_guard lock(reaped->mutex);
            reaped->children.erase(pid);
        }
        return pid;
    };
    // A known child gives none while it runs. Otherwise it gives its status once, and the entry is
    // then erased, so a second poll for the same pid goes to try_wait.
    services.poll_child = [reaped](pid_t pid) -> Result<std::optional<ExitStatus>> {
        std::lock_guard lock(reaped->mutex);
        auto found = reaped->children.find(pid);
        if (found == reaped->children.end())
            return Child(pid).try_wait();
        auto status = found->second;
        if (status)
            reaped->children.erase(found);
        return status;
    };
    // Whatever spawn_detached returns is dropped here.
    services.start_detached = [](const Command& command) { (void)spawn_detached(command); };
    return services;
}

std::string settings_program(const SettingsLauncherServices& services)
{
    // Every candidate is checked through services.exists, so the search order can be driven
    // without touching the disk.
    if (services.home) {
        const auto path = *services.home / ".claude" / "bin" / "havrel-settings";
        if (services.exists(path))
            return path.string();
    }
    if (services.executable && services.executable->has_parent_path()) {
        std::filesystem::path dir = services.executable->parent_path();
        const auto beside = dir / "havrel-settings";
        if (services.exists(beside))
            return beside.string();
        // Walks up from the executable's directory. With the executable in /a/b/c, it tries
        // /a/b/c/settings/havrel-settings, then /a/b/settings/havrel-settings, and so on. It stops
        // after settings_dev_build_depth directories or at the root.
        for (int i = 0; i < settings_dev_build_depth && !dir.empty(); ++i) {
            const auto build = dir / settings_dev_build;
            if (services.exists(build))
                return build.string();
            // The root is its own parent, so without this check the loop would probe the same
            // directory again.
            if (!dir.has_parent_path() || dir.parent_path() == dir)
                break;
            dir = dir.parent_path();
        }
    }
    return "havrel-settings";
}

void open_settings_app(std::optional<SettingsChild>& child, const SettingsLauncherServices& services)
{
    if (child) {
        // Only a successful poll with no status counts as still running. An ended child, or a poll
        // that fails, falls through to a fresh launch.
        auto polled = services.poll_child(child->pid);
        if (polled.ok() && !polled.value()) {
            services.start_detached(quiet(child->program));
            return;
        }
    }
    // The old record is dropped before launching, so a failed launch leaves no child recorded.
    child.reset();
    const std::string program = settings_program(services);
    auto started = services.start_child(quiet(program));
    if (!started.ok()) {
        log_havrel("failed to launch " + program + ": " + started.error());
        return;
    }
    // Keeps the path actually started, so a later raise starts the same program.
    child = SettingsChild { started.value(), program };
}

} // namespace havrel
