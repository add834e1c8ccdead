// Entry point of havrel: the mode dispatch and the single-instance start of the agent.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent.h"
#include "app/usage.h"
#include "common/home.h"
#include "common/json.h"
#include "common/log.h"
#include "intake/hook_command.h"
#include "intake/notify_command.h"
#include "integration/bundle_install.h"

namespace havrel {
namespace {

// Takes the single-instance lock for the life of the process. False when another
// agent holds it.
bool take_instance_lock()
{
    auto dir = state_dir();
    if (!dir)
        return true;
    (void)create_dirs(*dir, 0700);
    auto path = *dir / "havrel.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::string error = std::strerror(errno);
        log_havrel("could not open lockfile " + to_compact(Json(path.string())) + ": " + error);
        return true;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void start_agent()
{
    if (!take_instance_lock()) {
        log_havrel("another instance is already running \u2014 exiting.");
        return;
    }
    ::prctl(PR_SET_NAME, "Havrel", 0, 0, 0);
    // From an application bundle: install or refresh the hooks and executables; the agent starts either way.
    (void)run_bundle_install();
    run_agent();
}

void program_main(std::span<const std::string> args)
{
    std::string_view mode = args.empty() ? std::string_view {} : std::string_view(args[0]);
    auto rest = args.empty() ? args : args.subspan(1);
    if (mode == "-h" || mode == "help" || mode == "--help") {
        std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
        return;
    }
    if (mode == "hook") {
        if (!rest.empty())
            run_hook_command(rest);
        return;
    }
    if (mode == "notify") {
        run_notify(rest);
        return;
    }
    if (mode == "plan-update") {
        // Not built yet: the command ends quietly, as it does on any failure.
        return;
    }
    start_agent();
}

} // namespace
} // namespace havrel

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    havrel::program_main(args);
    std::fflush(stdout);
    std::_Exit(0);
}
