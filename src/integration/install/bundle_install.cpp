// Copying the executables, the launch agent, and the start-up install from an application bundle.
#include "integration/install/bundle_install.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/home.h"
#include "common/json.h"
#include "common/log.h"
#include "common/process.h"
#include "common/time.h"
#include "common/unicode.h"
#include "integration/install/codex_feature.h"
#include "integration/install/hooks_install.h"
#include "integration/install/install_marker.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

// Modes for the copied programs, created folders and the data files (faces, units).
constexpr unsigned executable_mode = 0755;
constexpr unsigned folder_mode = 0755;
constexpr unsigned data_mode = 0644;
// systemctl never needs long; a hung one must not hold up the agent's start.
constexpr auto systemctl_timeout = std::chrono::seconds(10);
constexpr std::array<std::string_view, 3> companion_programs = { "havrel-agent", "havrel-settings", "havrel-updater" };

// Turns an errno value into the system's message text.
Error os_error(int error)
{
    return make_error(std::strerror(error));
}

// A path as one word of a systemd unit: quoted, with '\' and '"' escaped, and '%' doubled
// so that no specifier is expanded.
std::string systemd_word(std::string_view text)
{
    // For example, the path /home/a%b"c becomes "/home/a%%b\"c", with the quotes included.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

// A path after "append:", where the rest of the line is the path: only '%' is special.
std::string systemd_path_value(std::string_view text)
{
    // For example, /home/x%y/.havrel/updater.log becomes /home/x%%y/.havrel/updater.log. No quotes
    // are added, since everything after "append:" is read as the path.
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += '%';
        out += c;
    }
    return out;
}

bool file_exists(const fs::path& path)
{
    struct stat st { };
    // stat follows links, so a dangling link counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

uint64_t modification_seconds(const fs::path& path)
{
    struct stat st { };
    // A file that is missing or has a time before the epoch gives 0.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

uint64_t now_seconds(const Clock& clock)
{
    int64_t seconds = unix_seconds_floor(clock.utc_now());
    // A clock reading before the epoch is clamped to 0.
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

void write_bundle_record(const fs::path& bundle)
{
    // The record is skipped without error when the state folder cannot be made. A failed write is
    // also ignored.
    auto dir = ensure_state_dir();
    if (!dir.ok())
        return;
    OrderedJson record = OrderedJson::object();
    record["bundle_path"] = utf8_lossy(bundle.string());
    (void)write_file_atomic(dir.value() / "app-install.json", to_pretty(record));
}

fs::path service_path(const fs::path& home)
{
    return systemd_user_folder(home) / (std::string(updater_unit) + ".service");
}

fs::path timer_path(const fs::path& home)
{
    return systemd_user_folder(home) / (std::string(updater_unit) + ".timer");
}

fs::path bundle_fonts(const fs::path& bundle)
{
    return bundle / "Contents" / "Resources" / "fonts";
}

// The regular files of the bundle's font folder (the faces and their licence).
std::vector<fs::path> bundled_font_files(const fs::path& bundle)
{
    std::vector<fs::path> files;
    std::error_code error;
    // The loop stops at the first error, so a missing font folder yields an empty list. Sorting
    // keeps the order stable.
    for (fs::directory_iterator it(bundle_fonts(bundle), error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// An updater lies beside the executable: only then is its schedule installed.
bool bundle_has_updater(const fs::path& executable)
{
    return file_exists(executable.parent_path() / "havrel-updater");
}

fs::path resources_wrapper(const fs::path& bundle)
{
    return bundle / "Contents" / "Resources" / "havrel.sh";
}

// The files whose absence makes the next start install again: those this bundle provides.
std::vector<fs::path> installed_files(const fs::path& home, const fs::path& executable, const fs::path& bundle)
{
    // The main program is always expected. The updater and its two units are expected only when
    // the bundle ships the updater, the wrapper only when the bundle holds it, and one face per
    // bundled font file.
    std::vector<fs::path> files = { home / ".claude" / "bin" / "havrel" };
    if (bundle_has_updater(executable)) {
        files.push_back(home / ".claude" / "bin" / "havrel-updater");
        files.push_back(service_path(home));
        files.push_back(timer_path(home));
    }
    if (file_exists(resources_wrapper(bundle)))
        files.push_back(home / ".claude" / "scripts" / "havrel.sh");
    for (const fs::path& font : bundled_font_files(bundle))
        files.push_back(installed_fonts_folder(home) / font.filename());
    return files;
}

Result<void> make_folder(const fs::path& dir, unsigned mode, std::string_view prefix)
{
    auto made = create_dirs(dir, mode);
    if (!made.ok())
        return make_error(std::string(prefix) + made.error());
    return {};
}

Result<void> prefixed(Result<void> result, std::string (*prefix)(std::string_view))
{
    if (!result.ok())
        return make_error(prefix(result.error()));
    return {};
}

// The full install, stopping at the first failure.
Result<void> install_from_bundle(const fs::path& executable, const fs::path& bundle, const InstallMarker& marker,
    const BundleInstallOptions& options)
{
    // The steps run in a fixed order: folders, state folder, programs and units, wrapper, Claude
    // hooks, Codex hooks, then the Codex feature. TRY returns at the first failure.
    auto home = home_dir();
    if (!home)
        return make_error("no $HOME");
    TRY(make_folder(*home / ".claude" / "bin", folder_mode, "mkdir bin: "));
    TRY(make_folder(*home / ".claude" / "scripts", folder_mode, "mkdir scripts: "));
    auto state = ensure_state_dir();
    if (!state.ok())
        return make_error("mkdir state: " + state.error());
    TRY(install_app_binaries(executable, bundle, options.systemctl));
    fs::path wrapper = resources_wrapper(bundle);
    if (file_exists(wrapper))
        TRY(prefixed(install_executable(wrapper, *home / ".claude" / "scripts" / "havrel.sh"), copy_wrapper_error));
    TRY(prefixed(install_claude_hooks(*home, *options.clock), claude_hooks_error));
    TRY(prefixed(install_codex_hooks(*home, *options.clock), codex_hooks_error));
    TRY(prefixed(enable_codex_hooks_feature(*home), codex_feature_error));
    // The marker is written last, so a failed step leaves the old marker in place and the next
    // start installs again.
    write_install_marker(marker);
    return {};
}

} // namespace

Result<void> install_executable(const fs::path& source, const fs::path& destination)
{
    TRY(create_dirs(destination.parent_path(), folder_mode));
    struct stat st { };
    // The source is checked before the destination link is removed, so a missing source leaves the
    // destination untouched.
    if (::stat(source.c_str(), &st) != 0)
        return os_error(errno);
    // The atomic writer would write through a link; the link itself is what goes.
    if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(destination.c_str()) != 0)
        return os_error(errno);
    return copy_file_atomic(source, destination, executable_mode);
}

fs::path systemd_user_folder(const fs::path& home)
{
    // An XDG_CONFIG_HOME that is unset, empty or relative is ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return fs::path(config) / "systemd" / "user";
    return home / ".config" / "systemd" / "user";
}

fs::path installed_fonts_folder(const fs::path& home)
{
    return home / ".claude" / "bin" / "fonts";
}

std::string updater_service_unit(const fs::path& home)
{
    // The home path is converted lossily to UTF-8 before it goes into the unit text. The same log
    // file receives both output and errors.
    const std::string home_text = utf8_lossy(home.string());
    const std::string log = systemd_path_value(home_text + "/.havrel/updater.log");
    std::string out;
    out += "[Unit]\n";
    out += "Description=Havrel updater\n";
    out += "\n";
    out += "[Service]\n";
    out += "Type=oneshot\n";
    out += "ExecStart=" + systemd_word(home_text + "/.claude/bin/havrel-updater") + "\n";
    out += "StandardOutput=append:" + log + "\n";
    out += "StandardError=append:" + log + "\n";
    return out;
}

std::string updater_timer_unit()
{
    std::string out;
    out += "[Unit]\n";
    out += "Description=Havrel updater, at login and every six hours\n";
    out += "\n";
    out += "[Timer]\n";
    // The first run comes one second after the timer activates, at "enable --now" and at each
    // login. After that it runs six hours after each activation of the service.
    out += "OnActiveSec=1s\n";
    out += "OnUnitActiveSec=6h\n";
    out += "Unit=" + std::string(updater_unit) + ".service\n";
    out += "\n";
    out += "[Install]\n";
    out += "WantedBy=timers.target\n";
    return out;
}

// Input comes from the null device and output goes to the terminal. The result is discarded, and
// the timeout keeps a hung systemctl from blocking the start.
void run_systemctl_user(const std::vector<std::string>& args)
{
    Command command;
    command.program = "systemctl";
    command.args = { "--user" };
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.input = ProcessInput::null_device();
    command.output = ProcessOutput::inherit();
    command.error_output = ProcessOutput::inherit();
    command.timeout = systemctl_timeout;
    (void)run_process(command);
}

Result<void> install_app_binaries(const fs::path& executable, const fs::path& bundle, const SystemctlRunner& systemctl)
{
    auto home = home_dir();
    if (!home)
        return make_error("no $HOME");
    fs::path bin = *home / ".claude" / "bin";
    TRY(make_folder(bin, folder_mode, "mkdir bin: "));
    // Only a failure to copy the main program stops the install. The companion and font copies
    // below ignore their errors.
    auto copied = install_executable(executable, bin / "havrel");
    if (!copied.ok())
        return make_error(copy_binary_error(copied.error()));
    if (executable.has_parent_path()) {
        for (std::string_view name : companion_programs) {
            fs::path companion = executable.parent_path() / name;
            if (file_exists(companion))
                (void)install_executable(companion, bin / name);
        }
    }
    // The copies find their faces here, whether or not the bundle stays where it is.
    for (const fs::path& font : bundled_font_files(bundle)) {
        // The font folder is created before each copy. If that fails, the face is simply skipped.
        if (create_dirs(installed_fonts_folder(*home), folder_mode).ok())
            (void)copy_file_atomic(font, installed_fonts_folder(*home) / font.filename(), data_mode);
    }
    // The bundle is recorded whether or not the bundle ships an updater.
    write_bundle_record(bundle);

    if (!bundle_has_updater(executable))
        return {};
    const fs::path units = systemd_user_folder(*home);
    // A unit is read line by line: a line break in a path would start a directive of its own.
    if (home->native().find('\n') != std::string::npos)
        return make_error("updater timer: write: the home folder's path holds a line break");
    TRY(make_folder(units, folder_mode, "updater timer: mkdir: "));
    // The service unit is written first, then the timer. A failed write returns before systemctl
    // is run.
    for (const auto& [path, text] : { std::pair(service_path(*home), updater_service_unit(*home)),
             std::pair(timer_path(*home), updater_timer_unit()) }) {
        auto written = write_file_atomic(path, text, data_mode);
        if (!written.ok())
            return make_error("updater timer: write: " + written.error());
    }
    // daemon-reload comes first so the user manager reads the new unit files before the timer is
    // enabled and started.
    systemctl({ "daemon-reload" });
    systemctl({ "enable", "--now", std::string(updater_unit) + ".timer" });
    return {};
}

std::string copy_binary_error(std::string_view message)
{
    return "copy binary: " + std::string(message);
}
std::string copy_wrapper_error(std::string_view message)
{
    return "copy wrapper: " + std::string(message);
}
std::string claude_hooks_error(std::string_view message)
{
    return "claude hooks: " + std::string(message);
}
std::string codex_hooks_error(std::string_view message)
{
    return "codex hooks: " + std::string(message);
}
std::string codex_feature_error(std::string_view message)
{
    return "codex feature: " + std::string(message);
}

std::optional<fs::path> current_executable()
{
    std::error_code ec;
    // Reads the link the Linux kernel provides for the running program. If it cannot be read, the
    // result is no path.
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    return path;
}

std::optional<fs::path> bundle_of(const fs::path& executable)
{
    // For example, /Apps/Havrel.app/Contents/MacOS/havrel gives /Apps/Havrel.app. Any other layout
    // gives no bundle.
    fs::path macos = executable.parent_path();
    fs::path contents = macos.parent_path();
    fs::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
        return std::nullopt;
    return bundle;
}

BundleInstall run_bundle_install(const std::optional<fs::path>& executable, const BundleInstallOptions& options)
{
    if (!executable)
        return BundleInstall::NotInBundle;
    auto bundle = bundle_of(*executable);
    if (!bundle)
        return BundleInstall::NotInBundle;
    InstallMarker marker = read_install_marker();
    // With hooks turned off, the programs are refreshed on every start. Errors are ignored and the
    // marker is left unchanged.
    if (marker.disabled) {
        (void)install_app_binaries(*executable, *bundle, options.systemctl);
        return BundleInstall::Refreshed;
    }
    // The marker this start would write: the executable's path and modification time, not
    // disabled, and installed_at set below only when an install runs.
    InstallMarker current { utf8_lossy(executable->string()), modification_seconds(*executable), false, 0 };
    // Up to date needs a home folder, a marker with the same path and modification time, and every
    // expected file present. For example, a deleted ~/.claude/scripts/havrel.sh from a bundle that
    // holds the wrapper triggers a full install.
    if (auto home = home_dir();
        home && marker.source_binary == current.source_binary && marker.source_mtime == current.source_mtime) {
        bool complete = true;
        for (const auto& file : installed_files(*home, *executable, *bundle))
            complete = complete && file_exists(file);
        if (complete)
            return BundleInstall::UpToDate;
    }
    current.installed_at = now_seconds(*options.clock);
    auto installed = install_from_bundle(*executable, *bundle, current, options);
    if (!installed.ok()) {
        // The failure is logged only. The caller goes on and the next start retries.
        log_havrel("hook auto-install failed: " + installed.error());
        return BundleInstall::Failed;
    }
    log_havrel("installed Claude/Codex hooks from app bundle");
    return BundleInstall::Installed;
}

} // namespace havrel
