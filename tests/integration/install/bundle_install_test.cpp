// The agent start's bundle install against a realistic home folder: golden files, second start, removal, disabled
// marker.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/process.h"
#include "integration/install/bundle_install.h"
#include "integration/install/hooks_install.h"
#include "integration/install/install_marker.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

// Golden data lives here: `home` holds the user documents seeded before each test, and `installed`
// and `removed` hold the documents expected after an install and after a removal.
const fs::path data_dir = fs::path(HAVREL_TEST_DATA_DIR) / "install";

// A failed read is recorded as a non-fatal failure and yields an empty string, so the caller's own
// comparison still runs and shows which file differed.
std::string read_text(const fs::path& path)
{
    auto text = read_file(path);
    EXPECT_TRUE(text.ok()) << path << ": " << text.error();
    return text.ok() ? text.value() : std::string();
}

// Keeps only the permission bits of st_mode (for example 0755) by masking off the file-type bits;
// a path that cannot be stat'ed gives 0, which matches no expected mode.
unsigned mode_of(const fs::path& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every file below a folder with its bytes, mode and modification time: a start
// that "changes nothing" leaves this map as it was.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> files;
    // Folders are skipped, so creating an empty folder alone does not change the snapshot.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        struct stat st { };
        ::stat(entry.path().c_str(), &st);
        // The value joins contents, full mode, nanosecond modification time and inode number, so
        // rewriting a file with identical bytes still changes its entry: an atomic replace gives a
        // new inode and a new mtime.
        files[fs::relative(entry.path(), root).string()] = read_text(entry.path()) + "|" + std::to_string(st.st_mode)
            + "|" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "|"
            + std::to_string(st.st_ino);
    }
    return files;
}

// Sets both access and modification time to the given Unix second. The install marker records the
// executable's mtime as source_mtime, so moving it by one second makes the bundle look new.
void set_mtime(const fs::path& path, time_t seconds)
{
    struct utimbuf times {
        seconds, seconds
    };
    // An ASSERT in a void helper returns only from this helper, so the calling test goes on after
    // a failure here.
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// A home folder seeded with a user's realistic files, a bundle laid out as the
// build lays it out, and a `codex` on PATH that lists the "hooks" feature.
class BundleStart : public ::testing::Test {
protected:
    // Seeds three user documents from the golden `home` folder, plus a `codex-notify.sh` that a
    // correct install deletes, so every test starts from the same pre-install state.
    void SetUp() override
    {
        for (const char* file : { ".claude/settings.json", ".codex/hooks.json", ".codex/config.toml" })
            m_home.write(file, read_text(data_dir / "home" / file));
        m_home.write(".codex/hooks/codex-notify.sh", "#!/bin/sh\n");
        // bundle_of accepts only an executable in `Contents/MacOS` below a folder whose name ends
        // in `.app`, so the fake bundle keeps exactly that layout.
        fs::path contents = m_apps.path() / "Havrel.app" / "Contents";
        m_executable = contents / "MacOS" / "havrel";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "Resources");
        // The executable prints its arguments, so a hook command can be run for real.
        ASSERT_TRUE(write_file_atomic(m_executable, "#!/bin/sh\necho \"$@\"\n", 0755).ok());
        // A fixed mtime of 1700000000 is the source_mtime the marker is later expected to hold.
        set_mtime(m_executable, 1700000000);
        // The wrapper is taken from the real resources so its installed copy can be compared byte
        // for byte. It is written as 0644 here, so the expected 0755 in the home shows that the
        // install sets the mode itself.
        ASSERT_TRUE(write_file_atomic(contents / "Resources" / "havrel.sh",
            read_text(fs::path(HAVREL_SOURCE_DIR) / "resources" / "havrel.sh"), 0644)
                        .ok());
        // The fonts must be copied next to the installed executable, in `.claude/bin/fonts`, with
        // their mode left at 0644.
        fs::create_directories(contents / "Resources" / "fonts");
        for (const char* font : { "JetBrainsMono-Regular.ttf", "OFL.txt" })
            ASSERT_TRUE(
                write_file_atomic(contents / "Resources" / "fonts" / font, std::string("data of ") + font, 0644).ok());
        // The fake `codex` lists a line whose first word is `hooks`, so the install picks the
        // `hooks` key and not the fallback `codex_hooks`.
        ASSERT_TRUE(write_file_atomic(m_tools.path() / "codex",
            "#!/bin/sh\nprintf 'apply_patch stable true\\nhooks experimental false\\n'\n", 0755)
                        .ok());
        if (const char* old = std::getenv("PATH"))
            m_old_path = old;
        // PATH is replaced, not extended, so this fake is the only `codex` that can be found on
        // PATH.
        setenv("PATH", m_tools.path().c_str(), 1);
        // The manual clock fixes the backup suffix and the marker's time at 1750000000. systemctl
        // calls are recorded and not run, so tests can check them and no real user service is
        // touched.
        m_options.clock = &m_clock;
        m_options.systemctl = [this](const std::vector<std::string>& args) { m_systemctl.push_back(args); };
    }

    // Puts PATH back as SetUp found it.
    void TearDown() override { setenv("PATH", m_old_path.c_str(), 1); }

    // Runs the install with stderr captured. The captured text is the user-facing report, handed
    // back through err when asked, so tests can require an empty report on a start that changes
    // nothing.
    BundleInstall start(std::string* err = nullptr)
    {
        ::testing::internal::CaptureStderr();
        BundleInstall outcome = run_bundle_install(m_executable, m_options);
        std::string text = ::testing::internal::GetCapturedStderr();
        if (err)
            *err = text;
        return outcome;
    }

    // Each mismatch names the golden folder and file, so a failing document is easy to find.
    void expect_golden(const char* folder)
    {
        for (const char* file : { ".claude/settings.json", ".codex/hooks.json", ".codex/config.toml" })
            EXPECT_EQ(m_home.read(file), read_text(data_dir / folder / file)) << folder << "/" << file;
    }

    TempHome m_home;
    TempDir m_apps;
    TempDir m_tools;
    fs::path m_executable;
    std::string m_old_path;
    // A wall time of 1750000000 is why the backup of settings.json is named `.bak.1750000000`.
    ManualClock m_clock { MonoTime {}, utc_from_unix(1750000000) };
    BundleInstallOptions m_options;
    // Each entry is one systemctl argument list, in call order.
    std::vector<std::vector<std::string>> m_systemctl;
};

TEST_F(BundleStart, InstallsIntoTheUsersFilesAsTheGoldenFilesShow)
{
    std::string err;
    // The captured report is printed on failure, because it carries the install's own error text.
    ASSERT_EQ(start(&err), BundleInstall::Installed) << err;
    EXPECT_EQ(err, "Havrel: installed Claude/Codex hooks from app bundle\n");
    expect_golden("installed");

    const fs::path& home = m_home.path();
    EXPECT_EQ(read_text(home / ".claude/bin/havrel"), read_text(m_executable));
    EXPECT_EQ(mode_of(home / ".claude/bin/havrel"), 0755u);
    EXPECT_EQ(read_text(home / ".claude/scripts/havrel.sh"),
        read_text(fs::path(HAVREL_SOURCE_DIR) / "resources" / "havrel.sh"));
    EXPECT_EQ(mode_of(home / ".claude/scripts/havrel.sh"), 0755u);
    // The install deletes the seeded notify script.
    EXPECT_FALSE(fs::exists(home / ".codex/hooks/codex-notify.sh"));
    // The marker's JSON is compared as exact text, including indentation and the absence of a
    // final newline.
    EXPECT_EQ(m_home.read(".havrel/app-install.json"),
        "{\n  \"bundle_path\": \"" + (m_apps.path() / "Havrel.app").string() + "\"\n}");
    // The home has no `Library` folder, since no macOS launch agent is written in a Linux home.
    EXPECT_FALSE(fs::exists(home / "Library")) << "no macOS folder in a Linux home";
    EXPECT_FALSE(fs::exists(home / ".config/systemd")) << "no updater in the bundle, no schedule for it";
    EXPECT_TRUE(m_systemctl.empty());
    for (const char* font : { "JetBrainsMono-Regular.ttf", "OFL.txt" }) {
        EXPECT_EQ(read_text(home / ".claude/bin/fonts" / font), std::string("data of ") + font)
            << "the copies find their faces beside them";
        EXPECT_EQ(mode_of(home / ".claude/bin/fonts" / font), 0644u);
    }
    // The expected marker holds the executable path, its mtime 1700000000, a false disabled flag
    // and the clock's 1750000000.
    EXPECT_EQ(read_install_marker(), (InstallMarker { m_executable.string(), 1700000000, false, 1750000000 }));
    EXPECT_EQ(fs::exists(home / ".claude/settings.json.bak.1750000000"), true);
    EXPECT_EQ(
        read_text(home / ".claude/settings.json.bak.1750000000"), read_text(data_dir / "home/.claude/settings.json"))
        << "the user's original is kept beside the file";
}

TEST_F(BundleStart, SecondStartChangesNothing)
{
    ASSERT_EQ(start(), BundleInstall::Installed);
    // The snapshot includes inodes and mtimes, so any rewrite on the second start would show, even
    // with identical bytes.
    auto before = snapshot(m_home.path());
    m_systemctl.clear();
    // An hour later, any backup would get a new `.bak.` suffix and appear as an extra snapshot
    // entry.
    m_clock.advance(std::chrono::hours(1));
    std::string err;
    EXPECT_EQ(start(&err), BundleInstall::UpToDate);
    EXPECT_EQ(err, "");
    EXPECT_EQ(snapshot(m_home.path()), before) << "no file is written, copied or backed up";
    EXPECT_TRUE(m_systemctl.empty());

    // An installed file that goes missing counts as out of date, even though the executable itself
    // did not change.
    fs::remove(m_home.path() / ".claude/bin/fonts/JetBrainsMono-Regular.ttf");
    EXPECT_EQ(start(), BundleInstall::Installed) << "a missing face brings the install back";
    EXPECT_TRUE(fs::exists(m_home.path() / ".claude/bin/fonts/JetBrainsMono-Regular.ttf"));
}

TEST_F(BundleStart, WithoutUpdaterOrWrapperInTheBundleIsStillUpToDate)
{
    // With no wrapper in Resources, and no updater either, the install ships neither. The
    // up-to-date check must require only the files the bundle holds.
    fs::remove(m_apps.path() / "Havrel.app/Contents/Resources/havrel.sh");
    ASSERT_EQ(start(), BundleInstall::Installed);
    EXPECT_FALSE(fs::exists(m_home.path() / ".claude/bin/havrel-updater"));
    EXPECT_FALSE(fs::exists(m_home.path() / ".claude/scripts/havrel.sh"));
    EXPECT_EQ(start(), BundleInstall::UpToDate)
        << "files the bundle does not ship cannot be missing; otherwise every start reinstalls";
}

TEST_F(BundleStart, NewExecutableReinstallsWithoutNewBackups)
{
    ASSERT_EQ(start(), BundleInstall::Installed);
    auto settings = m_home.read(".claude/settings.json");
    // A new executable is written and then given an mtime exactly one second later than the
    // recorded 1700000001 − 1.
    ASSERT_TRUE(write_file_atomic(m_executable, "#!/bin/sh\necho new \"$@\"\n", 0755).ok());
    set_mtime(m_executable, 1700000001);
    // After 30 seconds a backup would be named `.bak.1750000030`, which the test then expects to
    // be absent.
    m_clock.advance(std::chrono::seconds(30));
    ASSERT_EQ(start(), BundleInstall::Installed) << "one second newer is a new executable";
    EXPECT_EQ(read_text(m_home.path() / ".claude/bin/havrel"), "#!/bin/sh\necho new \"$@\"\n");
    EXPECT_EQ(m_home.read(".claude/settings.json"), settings);
    EXPECT_FALSE(fs::exists(m_home.path() / ".claude/settings.json.bak.1750000030"))
        << "the unchanged documents are neither rewritten nor backed up";

    // A missing wrapper alone is enough to trigger a reinstall.
    fs::remove(m_home.path() / ".claude/scripts/havrel.sh");
    EXPECT_EQ(start(), BundleInstall::Installed) << "a missing wrapper brings the install back";
}

TEST_F(BundleStart, RemovalTakesOutExactlyOurEntries)
{
    ASSERT_EQ(start(), BundleInstall::Installed);
    ::testing::internal::CaptureStderr();
    // The removal's report goes to stderr and is compared in full.
    run_uninstall_hooks();
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(), "Havrel: hooks uninstalled \u2014 restart Claude/Codex sessions\n");
    // After a removal, the documents must equal the `removed` golden files, so only the install's
    // own entries are taken out.
    expect_golden("removed");
    EXPECT_FALSE(fs::exists(m_home.path() / ".claude/scripts/havrel.sh"));
    EXPECT_TRUE(fs::exists(m_home.path() / ".claude/bin/havrel")) << "the removal leaves the executables";
    // The marker survives the removal with disabled set, and it keeps the recorded source_mtime.
    InstallMarker marker = read_install_marker();
    EXPECT_TRUE(marker.disabled);
    EXPECT_EQ(marker.source_mtime, 1700000000u) << "the other members stay as they were";
}

TEST_F(BundleStart, DisabledMarkerRefreshesOnlyTheExecutables)
{
    ASSERT_EQ(start(), BundleInstall::Installed);
    ::testing::internal::CaptureStderr();
    run_uninstall_hooks();
    ::testing::internal::GetCapturedStderr();
    // Only `.codex` is snapshotted, with inodes, so a rewrite of any Codex document during the
    // refresh would be caught.
    auto documents = snapshot(m_home.path() / ".codex");
    auto settings = m_home.read(".claude/settings.json");
    // Rewriting the executable gives it a new mtime, unlike the recorded 1700000000, so the bundle
    // counts as changed.
    ASSERT_TRUE(write_file_atomic(m_executable, "#!/bin/sh\necho v2\n", 0755).ok());
    // An updater now in the bundle brings exactly two systemctl calls, as the updater test below
    // shows.
    ASSERT_TRUE(write_file_atomic(m_executable.parent_path() / "havrel-updater", "#!/bin/sh\n", 0755).ok());
    m_systemctl.clear();
    // With the marker disabled, the start only refreshes the executables: no hook entry, wrapper
    // or document comes back.
    EXPECT_EQ(start(), BundleInstall::Refreshed);
    EXPECT_EQ(read_text(m_home.path() / ".claude/bin/havrel"), "#!/bin/sh\necho v2\n");
    EXPECT_EQ(m_systemctl.size(), 2u) << "the updater's timer is installed and started again";
    EXPECT_EQ(m_home.read(".claude/settings.json"), settings) << "no hook entry comes back";
    EXPECT_EQ(snapshot(m_home.path() / ".codex"), documents);
    EXPECT_FALSE(fs::exists(m_home.path() / ".claude/scripts/havrel.sh"));
    EXPECT_TRUE(read_install_marker().disabled);
    // A disabled marker yields Refreshed on every start, not UpToDate.
    EXPECT_EQ(start(), BundleInstall::Refreshed) << "on every start";
}

TEST_F(BundleStart, FailureIsReportedAndRetriedNextStart)
{
    // A second `[features]` header makes the TOML invalid, so the Codex step fails with a parse
    // error.
    m_home.write(".codex/config.toml", "[features]\nx = 1\n[features]\n");
    std::string err;
    EXPECT_EQ(start(&err), BundleInstall::Failed);
    // `rfind(prefix, 0) == 0` is a prefix test, since the parse message that follows it varies.
    EXPECT_EQ(err.rfind("Havrel: hook auto-install failed: codex feature: parse: ", 0), 0u) << err;
    EXPECT_EQ(m_home.read(".codex/config.toml"), "[features]\nx = 1\n[features]\n");
    // Because no marker is written, the next start runs the full install again.
    EXPECT_FALSE(fs::exists(m_home.path() / ".havrel/hooks-installed.json"))
        << "no marker, so the next start tries again";
    // Counts the settings.json backups by name prefix.
    auto settings_backups = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(m_home.path() / ".claude"))
            n += entry.path().filename().string().rfind("settings.json.bak.", 0) == 0;
        return n;
    };
    int backups = settings_backups();
    // Ten seconds later a new backup would have a different name, so a count that stays the same
    // proves none was written.
    m_clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(start(), BundleInstall::Failed);
    EXPECT_EQ(settings_backups(), backups) << "a retried install leaves no backup of an unchanged document";
}

TEST_F(BundleStart, HookCommandsWorkFromAHomeWithASpace)
{
    TempDir spaced;
    // The home path holds a space, so the hook command only works if the install quotes the
    // executable path.
    fs::path home = spaced.path() / "Jane Doe";
    fs::create_directories(home);
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    // HOME is pointed at the spaced folder, so the install writes there and not into the fixture's
    // home.
    setenv("HOME", home.c_str(), 1);
    ASSERT_EQ(start(), BundleInstall::Installed);
    Json settings = parse_json(read_text(home / ".claude/settings.json")).value();
    // Takes the first PreToolUse hook's command string exactly as written into settings.json.
    std::string command = settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
    EXPECT_TRUE(is_own_claude_hook(settings["hooks"]["PreToolUse"][0])) << "the quoted form is still recognised";
    // The command runs through `/bin/sh -c`, as a hook would. The fake executable echoes its
    // arguments, so the expected output proves the shell reached it.
    Command shell;
    shell.program = "/bin/sh";
    shell.args = { "-c", command };
    shell.output = ProcessOutput::capture();
    auto ran = run_process(shell);
    // HOME is restored before the ASSERT, since a failed ASSERT returns from the test at once.
    setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran.value().out, "hook --source claude\n") << "the shell found the executable under \"Jane Doe\"";
}

TEST(BundleOf, OnlyAnAppBundleLayout)
{
    // Only `<name>.app/Contents/MacOS/<exe>` maps to the bundle folder; every other shape gives
    // nullopt.
    EXPECT_EQ(bundle_of("/Applications/X.app/Contents/MacOS/havrel"), fs::path("/Applications/X.app"));
    EXPECT_EQ(bundle_of("/home/me/.claude/bin/havrel"), std::nullopt);
    EXPECT_EQ(bundle_of("/a/X.App/Contents/MacOS/havrel"), std::nullopt) << "the extension is case-sensitive";
    EXPECT_EQ(bundle_of("/a/.app/Contents/MacOS/havrel"), std::nullopt) << "a bare .app has no extension";
    EXPECT_EQ(bundle_of("/a/X.app/Contents/bin/havrel"), std::nullopt);
    // A temporary home catches any stray write, which the last check then rules out.
    TempHome home;
    // An executable outside a bundle, or no executable path at all, gives NotInBundle and creates
    // no `.claude` folder.
    EXPECT_EQ(run_bundle_install(fs::path("/usr/bin/havrel")), BundleInstall::NotInBundle);
    EXPECT_EQ(run_bundle_install(std::nullopt), BundleInstall::NotInBundle);
    EXPECT_FALSE(fs::exists(home.path() / ".claude"));
}

// The updater is outside this system and not shipped; a bundle that does hold it gets its
// schedule as a systemd user timer, never a macOS launch agent.
TEST_F(BundleStart, WithAnUpdaterInTheBundleItsTimerIsInstalledAndStarted)
{
    // The updater sits beside the executable in `Contents/MacOS`, where the install looks for it.
    ASSERT_TRUE(write_file_atomic(m_executable.parent_path() / "havrel-updater", "#!/bin/sh\n", 0755).ok());
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old_config ? old_config : "";
    // With XDG_CONFIG_HOME unset, the units go under `~/.config/systemd/user`.
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(start(), BundleInstall::Installed);
    const fs::path& home = m_home.path();
    EXPECT_EQ(mode_of(home / ".claude/bin/havrel-updater"), 0755u);
    EXPECT_EQ(m_home.read(".config/systemd/user/havrel-updater.service"), updater_service_unit(home));
    EXPECT_EQ(m_home.read(".config/systemd/user/havrel-updater.timer"), updater_timer_unit());
    // The expected calls are a reload so systemd sees the new units, then enable plus start of the
    // timer, in that order.
    EXPECT_EQ(m_systemctl,
        (std::vector<std::vector<std::string>> { { "daemon-reload" }, { "enable", "--now", "havrel-updater.timer" } }));
    EXPECT_FALSE(fs::exists(home / "Library"));
    // With the units in place, a second start is up to date and makes no new call.
    EXPECT_EQ(start(), BundleInstall::UpToDate);
    // A missing timer unit alone brings the install back.
    fs::remove(home / ".config/systemd/user/havrel-updater.timer");
    EXPECT_EQ(start(), BundleInstall::Installed) << "a missing timer brings the install back";
    if (old_config)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

TEST(UpdaterUnits, ExactUnitsWithAQuotedHome)
{
    // In both the ExecStart and the append paths, `%` is doubled to `%%` so systemd does not read
    // it as a specifier. Only ExecStart is wrapped in quotes, with its inner quotes
    // backslash-escaped.
    EXPECT_EQ(updater_service_unit("/home/R%D \"x\""),
        "[Unit]\n"
        "Description=Havrel updater\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "ExecStart=\"/home/R%%D \\\"x\\\"/.claude/bin/havrel-updater\"\n"
        "StandardOutput=append:/home/R%%D \"x\"/.havrel/updater.log\n"
        "StandardError=append:/home/R%%D \"x\"/.havrel/updater.log\n");
    // OnActiveSec=1s runs the service one second after the timer starts, and OnUnitActiveSec=6h
    // runs it again six hours after each run.
    EXPECT_EQ(updater_timer_unit(),
        "[Unit]\n"
        "Description=Havrel updater, at login and every six hours\n"
        "\n"
        "[Timer]\n"
        "OnActiveSec=1s\n"
        "OnUnitActiveSec=6h\n"
        "Unit=havrel-updater.service\n"
        "\n"
        "[Install]\n"
        "WantedBy=timers.target\n");
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old_config ? old_config : "";
    // An absolute XDG_CONFIG_HOME replaces `~/.config` as the base of `systemd/user`.
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(systemd_user_folder("/home/u"), fs::path("/cfg/systemd/user"));
    // A relative value is ignored and falls back to the home's `.config`.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(systemd_user_folder("/home/u"), fs::path("/home/u/.config/systemd/user")) << "only an absolute path";
    // XDG_CONFIG_HOME is restored as it was found: either set to its old value or removed.
    if (old_config)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(InstallExecutable, ReplacesTheFileNeverWritesIntoIt)
{
    TempDir dir;
    fs::path source = dir.path() / "src";
    fs::path target = dir.path() / "bin/havrel";
    fs::path elsewhere = dir.path() / "build/havrel";
    ASSERT_TRUE(write_file_atomic(source, "new", 0644).ok());
    // The first install creates the missing `bin` folder and the file.
    ASSERT_TRUE(install_executable(source, target).ok());
    struct stat first { };
    ::stat(target.c_str(), &first);
    ASSERT_TRUE(install_executable(source, target).ok());
    struct stat second { };
    ::stat(target.c_str(), &second);
    // A different inode on the second install shows the target was replaced by a new file, not
    // written in place.
    EXPECT_NE(first.st_ino, second.st_ino) << "a running hook command keeps the old file";
    // The target is 0755 even though the source is 0644.
    EXPECT_EQ(mode_of(target), 0755u);

    fs::create_directories(elsewhere.parent_path());
    ASSERT_TRUE(write_file_atomic(elsewhere, "developer's build", 0755).ok());
    fs::remove(target);
    // The target is turned into a symlink to another build, to check that installing replaces the
    // link rather than writing through it.
    fs::create_symlink(elsewhere, target);
    ASSERT_TRUE(install_executable(source, target).ok());
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_text(elsewhere), "developer's build") << "the link's target is not overwritten";
    EXPECT_EQ(read_text(target), "new");

    // A missing source gives an error result rather than an empty target.
    EXPECT_FALSE(install_executable(dir.path() / "missing", target).ok());
}

} // namespace
} // namespace havrel
