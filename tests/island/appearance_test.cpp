// The desktop's appearance: the portal's answer before the GNOME setting, gsettings run again
// only when the dconf databases changed, and the stamps and paths that decide it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "island/appearance.h"
#include "support/fake_runner.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;

// Tests how the desktop's dark mode is read. A portal answer, when there is one, decides;
// otherwise GnomeColourScheme runs gsettings for the color-scheme key and keeps its answer until
// the stamp of either dconf database changes. GnomeFixture wires a FakeRunner and a map of fake
// stamps into GnomeColourScheme, so each test sets both stamps and the runner's answer before
// calling is_dark. Further tests check file_stamp on real files and dconf_databases under several
// XDG_CONFIG_HOME values.
constexpr const char* user_db = "/config/dconf/user";
constexpr const char* system_db = "/etc/dconf/db";

// The other two fields stay fixed at 1 and 64, so two stamps from this helper differ only by inode
// and modification time.
FileStamp stamp(std::uint64_t inode, std::int64_t modified_ns)
{
    return { 1, inode, 64, modified_ns };
}

// The GNOME setting behind a fake gsettings and fake stamps of the two databases.
struct GnomeFixture {
    FakeRunner runner;
    // Keyed by database path; nullopt stands for a database file that does not exist.
    std::map<std::string, std::optional<FileStamp>> stamps;
    std::function<Result<ProcessResult>(const Command&)> answer;
    // Aliasing shared_ptr with an empty owner, so gnome uses runner without owning it. Members are
    // built in declaration order and destroyed in reverse, so runner outlives gnome.
    std::shared_ptr<FakeRunner> shared { std::shared_ptr<FakeRunner>(), &runner };
    // The stamp reader uses at, so both paths must be set in stamps before is_dark, or
    // std::out_of_range is thrown.
    GnomeColourScheme gnome { shared, { user_db, system_db },
        [this](const std::string& path) { return stamps.at(path); } };

    GnomeFixture()
    {
        // The runner forwards to answer at each run, so a test can swap what gsettings prints
        // between calls.
        runner.on_run = [this](const Command& command) { return answer(command); };
    }
};

// A run that exits with status 0 and prints the given text.
Result<ProcessResult> says(std::string text)
{
    return FakeRunner::exited(0, std::move(text));
}

TEST(Appearance, GsettingsRunsAgainOnlyWhenADatabaseChanged)
{
    struct Step {
        const char* what;
        std::optional<FileStamp> user;
        std::optional<FileStamp> system;
        std::function<Result<ProcessResult>()> answer;
        bool runs;
        bool dark;
    };
    const FileStamp etc = stamp(50, 1000);
    const auto dark = [] { return says("'prefer-dark'\n"); };
    const auto light = [] { return says("'default'\n"); };
    const auto timed_out = [] {
        ProcessResult result = FakeRunner::exited(0, "'prefer-dark'\n");
        result.timed_out = true;
        return Result<ProcessResult>(result);
    };
    const auto missing = [] { return Result<ProcessResult>(make_error("No such file or directory")); };
    const auto failed = [] { return FakeRunner::exited(1, "'prefer-dark'\n"); };
    // Trace of the cached cases: in row 2 the stamps match row 1, so no run happens and the
    // earlier dark stands even though gsettings would now say light. Rows 9–10 keep the same
    // stamps, yet the timed-out run is tried again. The same holds for a gsettings that cannot
    // start (rows 11–12). A run that exits with status 1 reads light and stands at row 14.
    const std::vector<Step> steps = {
        { "first call, no user database yet", std::nullopt, etc, dark, true, true },
        { "nothing changed: the answer stands", std::nullopt, etc, light, false, true },
        { "the user database appears", stamp(7, 2000), etc, light, true, false },
        { "unchanged again", stamp(7, 2000), etc, dark, false, false },
        { "written in place: a new time", stamp(7, 3000), etc, dark, true, true },
        { "replaced within the same time: a new inode", stamp(8, 3000), etc, light, true, false },
        { "the system's databases updated", stamp(8, 3000), stamp(50, 4000), dark, true, true },
        { "the user database removed", std::nullopt, stamp(50, 4000), light, true, false },
        { "a run that timed out reads light", std::nullopt, stamp(50, 5000), timed_out, true, false },
        { "and is tried again", std::nullopt, stamp(50, 5000), dark, true, true },
        { "a gsettings that cannot start reads light", stamp(9, 6000), stamp(50, 5000), missing, true, false },
        { "and is tried again", stamp(9, 6000), stamp(50, 5000), missing, true, false },
        { "a failing gsettings reads light", stamp(9, 7000), stamp(50, 5000), failed, true, false },
        { "and its answer stands", stamp(9, 7000), stamp(50, 5000), dark, false, false },
    };
    GnomeFixture f;
    std::size_t runs = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        f.stamps[user_db] = step.user;
        f.stamps[system_db] = step.system;
        // Capturing step by reference holds, because answer is reassigned before each later use.
        f.answer = [&](const Command&) { return step.answer(); };
        EXPECT_EQ(f.gnome.is_dark(), step.dark);
        if (step.runs)
            ++runs;
        // runs accumulates the expected count, so checking after each step pins exactly which
        // steps ran gsettings.
        EXPECT_EQ(f.runner.calls().size(), runs);
    }
    for (const FakeRunner::Call& call : f.runner.calls()) {
        EXPECT_EQ(call.command.program, "gsettings");
        EXPECT_EQ(
            call.command.args, (std::vector<std::string> { "get", "org.gnome.desktop.interface", "color-scheme" }));
    }
}

// The user stamp changes during the first run. The second call still runs again and reads dark, so
// the change made mid-run is not lost. The third call sees no further change and does not run.
TEST(Appearance, AChangeWhileGsettingsRunsShowsAtTheNextCall)
{
    GnomeFixture f;
    f.stamps[user_db] = stamp(7, 1000);
    f.stamps[system_db] = stamp(50, 1000);
    f.answer = [&](const Command&) {
        f.stamps[user_db] = stamp(8, 2000); // the setting written while gsettings read the old one
        return says("'default'\n");
    };
    EXPECT_FALSE(f.gnome.is_dark());
    f.answer = [](const Command&) { return says("'prefer-dark'\n"); };
    EXPECT_TRUE(f.gnome.is_dark());
    EXPECT_TRUE(f.gnome.is_dark());
    // Two runs in all: the third call saw no change since the second.
    EXPECT_EQ(f.runner.calls().size(), 2u);
}

TEST(Appearance, ThePortalDecidesWhenItAnswers)
{
    struct Case {
        std::optional<std::uint32_t> portal;
        bool gnome_asked;
        bool dark;
    };
    // Portal value 1 reads dark, while 0, 2 and the unknown 7 read light without asking gsettings.
    // Only a missing answer falls back to the GNOME setting.
    const Case cases[] = {
        { 1, false, true }, { 2, false, false }, { 0, false, false }, // no preference: light, as the portal answered
        { 7, false, false }, { std::nullopt, true, true }, // no answer: the GNOME setting (dark here)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portal ? std::to_string(*c.portal) : "no answer");
        GnomeFixture f;
        // Both entries must exist because the fixture's reader uses at.
        f.stamps[user_db] = std::nullopt;
        f.stamps[system_db] = std::nullopt;
        f.answer = [](const Command&) { return says("'prefer-dark'\n"); };
        EXPECT_EQ(read_dark_mode([&] { return c.portal; }, f.gnome), c.dark);
        EXPECT_EQ(f.runner.calls().size(), c.gnome_asked ? 1u : 0u);
    }
}

TEST(Appearance, FileStampsTellChangedFilesApart)
{
    testing::TempDir dir;
    const fs::path file = dir.path() / "user";
    const fs::path other = dir.path() / "user.new";
    EXPECT_EQ(file_stamp(file.string()), std::nullopt) << "missing";
    std::ofstream(file) << "one";
    const auto first = file_stamp(file.string());
    ASSERT_TRUE(first);
    EXPECT_EQ(file_stamp(file.string()), first) << "unchanged";
    std::ofstream(file) << "three";
    const auto written = file_stamp(file.string());
    // Content of a different length written in place must give a different stamp.
    EXPECT_NE(written, first) << "written in place";
    // "thr33" has the same length as "three", and the copied write time leaves only the inode from
    // the rename to tell the files apart.
    std::ofstream(other) << "thr33";
    fs::last_write_time(other, fs::last_write_time(file));
    fs::rename(other, file);
    const auto replaced = file_stamp(file.string());
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced, written) << "replaced by a file of the same size and time";
    // A directory has a stamp too, not nullopt.
    EXPECT_TRUE(file_stamp(dir.path().string())) << "a folder";
}

TEST(Appearance, DconfDatabasesFollowTheConfigurationFolder)
{
    testing::TempHome home;
    // setenv changes the whole process's environment, so the old value is saved here and restored
    // after the loop. The loop uses no ASSERT that could return early and skip the restore.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    struct Case {
        std::optional<std::string> config_home;
        std::string user;
    };
    // Unset, relative and empty values all fall back to the home's .config, and only an absolute
    // path is used. The system database is always "/etc/dconf/db".
    const Case cases[] = {
        { std::nullopt, (home.path() / ".config/dconf/user").string() },
        { "/elsewhere/config", "/elsewhere/config/dconf/user" },
        { "relative/config", (home.path() / ".config/dconf/user").string() },
        { "", (home.path() / ".config/dconf/user").string() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config_home.value_or("unset"));
        if (c.config_home)
            setenv("XDG_CONFIG_HOME", c.config_home->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(dconf_databases(), (std::vector<std::string> { c.user, "/etc/dconf/db" }));
    }
    if (saved)
        setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace havrel
