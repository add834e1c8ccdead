// The settings launcher: finding havrel-settings and starting or raising it.
#include "app/settings_launcher.h"

#include <sys/stat.h>

#include "common/home.h"
#include "common/log.h"
#include "integration/install/bundle_install.h"

namespace havrel {

namespace {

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
    services.start_child = [](const Command& command) -> Result<pid_t> {
        auto child = spawn_child(command);
        if (!child.ok())
            return make_error(child.error());
        return child.value().pid();
    };
    services.poll_child = [](pid_t pid) { return Child(pid).try_wait(); };
    services.start_detached = [](const Command& command) { (void)spawn_detached(command); };
    return services;
}

std::string settings_program(const SettingsLauncherServices& services)
{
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
        for (int i = 0; i < settings_dev_build_depth && !dir.empty(); ++i) {
            const auto build = dir / settings_dev_build;
            if (services.exists(build))
                return build.string();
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
        auto polled = services.poll_child(child->pid);
        if (polled.ok() && !polled.value()) {
            services.start_detached(quiet("/usr/bin/open", { "-a", "havrel-settings" }));
            services.start_detached(quiet(child->program));
            return;
        }
    }
    child.reset();
    const std::string program = settings_program(services);
    auto started = services.start_child(quiet(program));
    if (!started.ok()) {
        log_havrel("failed to launch " + program + ": " + started.error());
        return;
    }
    child = SettingsChild { started.value(), program };
}

} // namespace havrel
