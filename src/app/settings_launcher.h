// Starting the settings application havrel-settings, or bringing a running one forward.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "common/process.h"
#include "common/result.h"

namespace havrel {

// The settings application the agent started, polled without waiting.
struct SettingsChild {
    pid_t pid = 0;
    std::string program;
};

// What the launcher reads of the system and how it starts programs; tests record.
struct SettingsLauncherServices {
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> executable; // the running executable
    std::function<bool(const std::filesystem::path&)> exists; // stat succeeds
    // Starts a child of ours, reaped as soon as it ends; errors carry the system's text.
    std::function<Result<pid_t>(const Command&)> start_child;
    // Asks after a child without waiting: none while it runs; its status once after it ended;
    // an error for a child it does not know (any more).
    std::function<Result<std::optional<ExitStatus>>(pid_t)> poll_child;
    // Starts a program that nobody waits for; a failure is ignored.
    std::function<void(const Command&)> start_detached;
};

// The real system: the home folder, /proc/self/exe, stat, posix_spawn, and a detached thread
// per child that waits for it, so an ended settings application never stays a zombie.
SettingsLauncherServices system_settings_launcher();

// The development build's place below a source tree's build folder.
inline constexpr const char* settings_dev_build = "settings/havrel-settings";
// How many directories the development build is looked for in: the executable's own and the
// four above it.
inline constexpr int settings_dev_build_depth = 5;

// The program to start: ~/.claude/bin/havrel-settings, else havrel-settings beside the running
// executable, else the development build "settings/havrel-settings" under the executable's
// directory or one of the four above it (nearest first), else the bare name for a PATH search.
std::string settings_program(const SettingsLauncherServices& services);

// `open_settings_app`. A recorded child that still runs is brought forward: the recorded
// program is started once more, detached, and as a single-instance application it hands the
// activation to the running one (which raises its window) and ends. Otherwise the recorded
// child is forgotten and the program is started with no arguments, standard output and error
// discarded; a failure prints "Havrel: failed to launch <path>: <error>" and records nothing.
void open_settings_app(std::optional<SettingsChild>& child, const SettingsLauncherServices& services);

} // namespace havrel
