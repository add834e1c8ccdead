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

inline constexpr std::string_view updater_label = "com.havrel.updater";

// Copies source to destination with mode 0755 through a temporary file renamed
// into place: a running copy (a hook command) keeps its old file and never sees a
// half-written one. A destination that is a symbolic link is replaced by the file,
// never written through. Errors: the operating system's text.
Result<void> install_executable(const std::filesystem::path& source, const std::filesystem::path& destination);

// The updater launch agent's property list for this home folder (XML-escaped).
std::string updater_plist(const std::filesystem::path& home);

// Runs /bin/launchctl with these arguments; tests record the calls instead. The
// runner reports nothing: the install does not look at launchctl's outcome.
using LaunchctlRunner = std::function<void(const std::vector<std::string>& args)>;
void run_launchctl(const std::vector<std::string>& args);

// Copies the executable to ~/.claude/bin/havrel and, best effort, havrel-agent,
// havrel-settings and havrel-updater from beside it; records the bundle in ~/.havrel/app-install.json;
// writes ~/Library/LaunchAgents/com.havrel.updater.plist and reloads it ("unload",
// then "load" "-w"). Errors: "no $HOME", "mkdir bin: {}", "copy binary: {}",
// "updater launch agent: mkdir: {}", "updater launch agent: write: {}".
Result<void> install_app_binaries(const std::filesystem::path& executable, const std::filesystem::path& bundle,
    const LaunchctlRunner& launchctl = run_launchctl);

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
    Refreshed, // hooks are turned off: executables and launch agent only
    UpToDate, // the marker matches and every installed file is there
    Installed,
    Failed, // reported on standard error; the next start tries again
};

struct BundleInstallOptions {
    const Clock* clock = &system_clock();
    LaunchctlRunner launchctl = run_launchctl;
};

// The agent start's bundle install step: with a disabled marker it refreshes the
// executables only; otherwise, unless the installation is up to date, it installs
// the executables, the wrapper script, both coding agents' hook entries and the
// Codex feature and rewrites the marker. Failures are one "Havrel: hook
// auto-install failed: " line; the agent goes on in every case.
//
// Up to date means: the marker names this executable with its modification time,
// and the files this bundle installs exist: ~/.claude/bin/havrel, the launch
// agent, and ~/.claude/bin/havrel-updater and ~/.claude/scripts/havrel.sh only
// when the bundle holds them, so a bundle without them is not reinstalled (with
// one more settings backup) at every start.
BundleInstall run_bundle_install(
    const std::optional<std::filesystem::path>& executable, const BundleInstallOptions& options = {});

} // namespace havrel
