// Entry point of havrel-agent: the single-instance start of the agent, which
// `havrel` with no mode argument executes from beside itself.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "app/agent.h"
#include "common/fd_io.h"
#include "common/home.h"
#include "common/json.h"
#include "common/log.h"
#include "integration/install/bundle_install.h"
#include "platform/software_rasteriser.h"

namespace havrel {
namespace {

// Takes the single-instance lock for the life of the process. False when another
// agent holds it.
bool take_instance_lock()
{
    auto dir = state_dir();
    if (!dir)
        return true;
    auto path = *dir / "havrel.lock";
    auto cannot_open = [&](const std::string& error) {
        log_havrel("could not open lockfile " + to_compact(Json(path.string())) + ": " + error);
        return true;
    };
    // Nothing is made behind a state folder that is not the user's own.
    if (auto made = ensure_state_dir(); !made.ok())
        return cannot_open(made.error());
    // Private like every file of the state folder; one an earlier version left 0644
    // is tightened.
    int fd = open_fd(path.c_str(), O_RDWR | O_CREAT, 0600).release();
    if (fd < 0)
        return cannot_open(std::strerror(errno));
    (void)::fchmod(fd, 0600);
    // The descriptor stays open, and the lock held, until the process ends.
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// The executable the hooks run is `havrel` beside this one: the bundle install
// compares and copies that, not the agent's own file.
std::optional<std::filesystem::path> launcher_executable()
{
    auto self = current_executable();
    if (!self)
        return std::nullopt;
    return self->parent_path() / "havrel";
}

// The process's exit status.
int start_agent()
{
    if (!take_instance_lock()) {
        log_havrel("another instance is already running \u2014 exiting.");
        return 0;
    }
    ::prctl(PR_SET_NAME, "Havrel", 0, 0, 0);
    // From an application bundle: install or refresh the hooks and executables; the agent starts either way.
    (void)run_bundle_install(launcher_executable());
    return run_agent();
}

} // namespace
} // namespace havrel

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    // While the process has its one thread; run_agent takes it back out once the windows exist.
    havrel::limit_rasteriser_threads();
    std::_Exit(havrel::start_agent());
}
