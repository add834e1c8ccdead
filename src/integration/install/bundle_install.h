// Installed executables, the bundle record, the updater launch agent, and the agent start's bundle install.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace havrel {

// The updater's systemd user units: havrel-updater.service runs the program,
// havrel-updater.timer starts it when the timer starts (at login) and every six hours.
inline constexpr std::string_view updater_unit = "havrel-updater";

// Copies source to destination with mode 0755 through a temporary file renamed
// into place: a running copy (a hook command) keeps its old file and never sees a
// half-written one. A destination that is a symbolic link is replaced by the file,
// never written through. Errors: the operating system's text.
Result<void> install_executable(const std::filesystem::path& source, const std::filesystem::path& destination);

// The folder of the user's systemd units: $XDG_CONFIG_HOME/systemd/user when that is an
// absolute path, else ~/.config/systemd/user.
std::filesystem::path systemd_user_folder(const std::filesystem::path& home);

// The two units' texts for this home folder (paths quoted and '%' escaped for systemd).
std::string updater_service_unit(const std::filesystem::path& home);
std::string updater_timer_unit();

// Runs "systemctl --user" with these arguments; tests record the calls instead. The
// runner reports nothing: the install does not look at systemctl's outcome (no user
// manager, no systemd: the timer then waits for the next login that has one).
using SystemctlRunner = std::function<void(const std::vector<std::string>& args)>;
void run_systemctl_user(const std::vector<std::string>& args);

// Copies the executable to ~/.claude/bin/havrel and, best effort, havrel-agent,
// havrel-settings and havrel-updater from beside it and the faces of the bundle's
// Resources/fonts into ~/.claude/bin/fonts (where the copies look for them first); records
// the bundle in ~/.havrel/app-install.json. Only when the bundle holds havrel-updater: writes
// its two systemd user units and starts the timer ("daemon-reload", then "enable" "--now").
// Nothing is ever written under ~/Library. Errors: "no $HOME", "mkdir bin: {}", "copy
// binary: {}", "updater timer: mkdir: {}", "updater timer: write: {}".
Result<void> install_app_binaries(const std::filesystem::path& executable, const std::filesystem::path& bundle,
    const SystemctlRunner& systemctl = run_systemctl_user);

// Where the bundle install puts the faces: "fonts" beside the installed programs.
std::filesystem::path installed_fonts_folder(const std::filesystem::path& home);

// The message prefixes of the start-up install's steps.
std::string copy_binary_error(std::string_view message);
std::string copy_wrapper_error(std::string_view message);
std::string claude_hooks_error(std::string_view message);
std::string codex_hooks_error(std::string_view message);
std::string codex_feature_error(std::string_view message);

// The running executable (/proc/self/exe), when it can be found.
std::optional<std::filesystem::path> current_executable();

// The X.app folder when the executable lies in X.app/Contents/MacOS/.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

enum class BundleInstall {
    NotInBundle, // nothing to do
    Refreshed, // hooks are turned off: executables, faces and updater timer only
    UpToDate, // the marker matches and every installed file is there
    Installed,
    Failed, // reported on standard error; the next start tries again
};

struct BundleInstallOptions {
    const Clock* clock = &system_clock();
    SystemctlRunner systemctl = run_systemctl_user;
};

// The agent start's bundle install step: with a disabled marker it refreshes the
// executables only; otherwise, unless the installation is up to date, it installs
// the executables, the wrapper script, both coding agents' hook entries and the
// Codex feature and rewrites the marker. Failures are one "Havrel: hook
// auto-install failed: " line; the agent goes on in every case.
//
// Up to date means: the marker names this executable with its modification time,
// and the files this bundle installs exist: ~/.claude/bin/havrel, and
// ~/.claude/bin/havrel-updater with its timer, ~/.claude/scripts/havrel.sh and the
// faces only when the bundle holds them, so a bundle without them is not reinstalled
// (with one more settings backup) at every start.
BundleInstall run_bundle_install(
    const std::optional<std::filesystem::path>& executable, const BundleInstallOptions& options = {});

} // namespace havrel
