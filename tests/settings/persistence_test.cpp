// Tests of the settings files: their encoding, readers, folders, deletions and the atomic writer.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/file_io.h"
#include "core/persistence.h"
#include "support/temp_home.h"

namespace havrel::settings {
namespace {

namespace fs = std::filesystem;
using havrel::testing::TempHome;

// Returns the permission and special bits, or 0 when stat fails, so a missing file reads as 0 and
// fails a 0600 check.
unsigned mode_of(const fs::path& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One save call, the file it writes relative to the temporary home, and that file's exact expected
// text.
struct SaveCase {
    const char* name;
    std::function<bool()> save;
    const char* file;
    const char* expected;
};

TEST(Persistence, SavesWriteSortedTwoSpaceObjects)
{
    // The expected texts fix the format: keys sorted, two-space indent, a trailing newline, and no
    // manifest key when none is set. The browser roots come out as /a before /b although /b was
    // given first.
    const SaveCase cases[] = {
        { "typeface", [] { return Persistence::saveTypeface("system"); }, ".havrel/typeface.json",
            "{\n  \"name\": \"system\"\n}\n" },
        { "green screen", [] { return Persistence::saveGreenScreen(true); }, ".havrel/green-screen.json",
            "{\n  \"enabled\": true\n}\n" },
        { "terminal backend", [] { return Persistence::saveTerminalBackend("havrel-term"); },
            ".havrel/terminal-backend.json", "{\n  \"backend\": \"havrel-term\"\n}\n" },
        { "updates without a manifest",
            [] {
                return Persistence::saveUpdatesConfig({ false, std::nullopt });
            },
            ".havrel/updates.json", "{\n  \"automatic\": false\n}\n" },
        { "updates with a manifest",
            [] {
                return Persistence::saveUpdatesConfig({ true, QStringLiteral("https://example.com/m.json") });
            },
            ".havrel/updates.json",
            "{\n  \"automatic\": true,\n  \"manifest_url\": \"https://example.com/m.json\"\n}\n" },
        { "browser patterns in ascending root order",
            [] {
                return Persistence::saveBrowserPatterns(
                    { { "/b", { "b.example/*" } }, { "/a", { "a.example/x*", "a.example/y" } } });
            },
            ".claude/browser-patterns.json",
            "{\n  \"/a\": [\n    \"a.example/x*\",\n    \"a.example/y\"\n  ],\n  \"/b\": [\n    \"b.example/*\"\n  "
            "]\n}\n" },
        { "planning root", [] { return Planning::save({ QStringLiteral("/w/plans") }); }, ".havrel/planning.json",
            "{\n  \"root\": \"/w/plans\"\n}\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home per row, so each save must also create its folder.
        TempHome home;
        ASSERT_TRUE(c.save()) << "the folder is created and the file written";
        EXPECT_EQ(home.read(c.file), c.expected);
        EXPECT_EQ(mode_of(home.path() / c.file), 0600u) << "settings files are private to the user";
    }
}

TEST(Persistence, CreatesMissingFolders)
{
    TempHome home;
    ASSERT_FALSE(fs::exists(home.path() / ".claude"));
    // Browser patterns live in a different folder from the other settings, and this save creates
    // that folder.
    ASSERT_TRUE(Persistence::saveBrowserPatterns({ { "/p", { "x" } } }));
    EXPECT_TRUE(fs::is_directory(home.path() / ".claude")) << "saving the browser patterns creates ~/.claude";
    ASSERT_TRUE(Persistence::saveGreenScreen(false));
    // The state folder is created with mode 0700.
    EXPECT_EQ(mode_of(home.path() / ".havrel"), 0700u) << "~/.havrel is created private, as the agent creates it";
}

// ~/.havrel a symbolic link to another user's open folder: the settings were written there, as the
// agent's files were. Both programs refuse it by one rule.
TEST(Persistence, NothingIsWrittenBehindALinkedStateFolder)
{
    TempHome home;
    home.write("elsewhere/.keep", "");
    // elsewhere is opened to all users, replacing its mode, and the state folder becomes a symlink
    // to it.
    fs::permissions(home.path() / "elsewhere", fs::perms::all, fs::perm_options::replace);
    fs::create_directory_symlink(home.path() / "elsewhere", home.state_dir());
    EXPECT_FALSE(Persistence::saveTypeface("system"));
    EXPECT_FALSE(Persistence::saveGreenScreen(true));
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere" / "typeface.json"));
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere" / "green-screen.json"));
    // The browser-patterns save writes outside the state folder, so the linked folder does not
    // block it.
    EXPECT_TRUE(Persistence::saveBrowserPatterns({ { "/p", { "x" } } })) << "~/.claude is no concern of this rule";
}

TEST(Persistence, DeletionsIgnoreMissingFiles)
{
    TempHome home;
    // Clearing when nothing exists must succeed and must not create the state folder.
    Planning::clear();
    Persistence::clearBrowserPatterns();
    EXPECT_FALSE(fs::exists(home.path() / ".havrel")) << "deleting a missing file creates nothing";

    ASSERT_TRUE(Planning::save({ QStringLiteral("/r") }));
    ASSERT_TRUE(Persistence::saveBrowserPatterns({ { "/p", { "x" } } }));
    Planning::clear();
    Persistence::clearBrowserPatterns();
    EXPECT_FALSE(fs::exists(home.state_dir() / "planning.json"));
    EXPECT_FALSE(fs::exists(home.path() / ".claude/browser-patterns.json"));
}

TEST(Persistence, SessionsFileCounts)
{
    struct Case {
        const char* name;
        const char* content; // nullptr: no file
        QStringList projects;
        int count;
    };
    // sessionsCount counts every array element, objects or not. knownProjects lists each non-empty
    // string cwd once, in first-appearance order, but returns nothing if any element is not an
    // object. Anything other than a top-level array gives 0 and no projects.
    const Case cases[] = {
        { "two sessions in one folder and one without", R"([{"cwd":"/p"},{"cwd":"/p"},{"cwd":""}])", { "/p" }, 3 },
        { "a number among the objects", R"([{"cwd":"/p"},{"cwd":"/p"},{"cwd":""},7])", {}, 4 },
        { "first appearance order", R"([{"cwd":"/b"},{"cwd":"/a"},{"cwd":"/b"},{}])", { "/b", "/a" }, 4 },
        { "a cwd that is not a string", R"([{"cwd":3},{"cwd":"/q","id":"x"}])", { "/q" }, 2 },
        { "no file", nullptr, {}, 0 },
        { "not JSON", "[{", {}, 0 },
        { "an object at the top", R"({"cwd":"/p"})", {}, 0 },
        { "an empty array", "[]", {}, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        if (c.content)
            home.write(".havrel/sessions.json", c.content);
        EXPECT_EQ(Persistence::knownProjects(), c.projects);
        EXPECT_EQ(Persistence::sessionsCount(), c.count);
    }
}

TEST(Persistence, ReadersFallBackOnAnyFault)
{
    TempHome home;
    struct Case {
        const char* file;
        const char* content;
        bool decodes;
    };
    // A file decodes only when each required key has the expected type and nothing follows the
    // object. Extra keys are allowed, a missing required key fails, and a null planning root
    // decodes.
    const Case cases[] = {
        { ".havrel/typeface.json", R"({"name":"system"})", true },
        { ".havrel/typeface.json", R"({"name":3})", false },
        { ".havrel/typeface.json", R"({"name":"system"} x)", false },
        { ".havrel/typeface.json", R"(["system"])", false },
        { ".havrel/green-screen.json", R"({"enabled":true,"other":1})", true },
        { ".havrel/green-screen.json", R"({"enabled":1})", false },
        { ".havrel/demo-mode.json", R"({"enabled":"yes"})", false },
        { ".havrel/terminal-backend.json", R"({})", false },
        { ".havrel/updates.json", R"({"automatic":false})", true },
        { ".havrel/updates.json", R"({"manifest_url":"https://m"})", false },
        { ".havrel/updates.json", R"({"automatic":true,"manifest_url":5})", false },
        { ".claude/browser-patterns.json", R"({"/a":["x"],"/b":[]})", true },
        { ".claude/browser-patterns.json", R"({"/a":["x"],"/b":[1]})", false },
        { ".claude/browser-patterns.json", R"({"/a":"x"})", false },
        { ".havrel/planning.json", R"({"root":null})", true },
        { ".havrel/planning.json", R"({"root":7})", false },
    };
    // One home serves every row, and each row overwrites its file before reading it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.content);
        home.write(c.file, c.content);
        std::string file = c.file;
        // The file name selects the loader, and the last branch covers the planning file.
        bool decoded = file.ends_with("typeface.json") ? Persistence::loadTypeface().has_value()
            : file.ends_with("green-screen.json")      ? Persistence::loadGreenScreen().has_value()
            : file.ends_with("demo-mode.json")         ? Persistence::loadDemoMode().has_value()
            : file.ends_with("terminal-backend.json")  ? Persistence::loadTerminalBackend().has_value()
            : file.ends_with("updates.json")           ? Persistence::loadUpdatesConfig().has_value()
            : file.ends_with("browser-patterns.json")  ? Persistence::loadBrowserPatterns().has_value()
                                                       : Planning::load().has_value();
        EXPECT_EQ(decoded, c.decodes);
    }
}

TEST(Persistence, JsonNestedDeeperThanTheAgentReadsIsRefused)
{
    // Arrays nested `levels` deep.
    auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    TempHome home;
    // 512 levels in all are read: the list, the session and 510 arrays.
    home.write(".havrel/sessions.json", R"([{"cwd":"/p","x":)" + arrays(510) + "}]");
    EXPECT_EQ(Persistence::sessionsCount(), 1);
    EXPECT_EQ(Persistence::knownProjects(), QStringList { "/p" });
    // One more array makes 513 levels, and the whole file is then unreadable: a count of 0 and no
    // projects.
    home.write(".havrel/sessions.json", R"([{"cwd":"/p","x":)" + arrays(511) + "}]");
    EXPECT_EQ(Persistence::sessionsCount(), 0);
    EXPECT_EQ(Persistence::knownProjects(), QStringList {});

    // The typeface object is level 1, so 511 arrays make 512 levels and still decode, while 100000
    // levels are refused.
    home.write(".havrel/typeface.json", R"({"name":"system","x":)" + arrays(511) + "}");
    EXPECT_TRUE(Persistence::loadTypeface().has_value());
    home.write(".havrel/typeface.json", R"({"name":"system","x":)" + arrays(100000) + "}");
    EXPECT_FALSE(Persistence::loadTypeface().has_value());
}

TEST(Persistence, StoredManifestIsReadWhateverElseTheFileHolds)
{
    TempHome home;
    // storedManifestURL reads manifest_url on its own, although loadUpdatesConfig refuses a file
    // without automatic.
    home.write(".havrel/updates.json", R"({"manifest_url":"https://example.com/m.json"})");
    EXPECT_EQ(Persistence::storedManifestURL(), QStringLiteral("https://example.com/m.json"))
        << "a file without \"automatic\" still names its manifest";
    // A manifest_url that is not a string gives no URL even when automatic is valid.
    home.write(".havrel/updates.json", R"({"automatic":true,"manifest_url":false})");
    EXPECT_EQ(Persistence::storedManifestURL(), std::nullopt);
}

TEST(AtomicWriter, ReplacesTheTargetOfASymlink)
{
    TempHome home;
    home.write("dotfiles/typeface.json", "{}");
    fs::create_directories(home.state_dir());
    // The state file is a relative symlink into another folder. The save must write through to the
    // link's target and leave the link in place.
    fs::create_symlink("../dotfiles/typeface.json", home.state_dir() / "typeface.json");
    ASSERT_TRUE(Persistence::saveTypeface("system"));
    EXPECT_TRUE(fs::is_symlink(home.state_dir() / "typeface.json")) << "the user's link survives";
    EXPECT_EQ(home.read("dotfiles/typeface.json"), "{\n  \"name\": \"system\"\n}\n");
}

TEST(AtomicWriter, KeepsAnExistingModeAndReportsAMissingFolder)
{
    TempHome home;
    home.write(".havrel/green-screen.json", "{}");
    // A mode the user set before the save must be kept rather than reset to 0600.
    fs::permissions(home.state_dir() / "green-screen.json", fs::perms(0640));
    ASSERT_TRUE(Persistence::saveGreenScreen(true));
    EXPECT_EQ(mode_of(home.state_dir() / "green-screen.json"), 0640u);

    std::string error;
    // The system's message for a missing folder comes back through the out-parameter.
    EXPECT_FALSE(writeFileAtomic(home.path() / "missing/file.json", "{}", &error)) << "the folder must exist";
    EXPECT_EQ(error, "No such file or directory");
    // No file with .tmp. in its name may remain in the state folder after the saves.
    for (const auto& entry : fs::directory_iterator(home.state_dir()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST(Persistence, AFileThatDoesNotParseIsLeftAloneByOtherSaves)
{
    TempHome home;
    // Files that fail to parse must keep their exact bytes while other settings are saved.
    home.write(".havrel/shortcuts.json", "{not json");
    home.write(".havrel/typeface.json", "{\"name\":");
    ASSERT_TRUE(Persistence::saveGreenScreen(true));
    ASSERT_TRUE(Persistence::saveTerminalBackend("iterm"));
    ASSERT_TRUE(Planning::save({ QStringLiteral("/r") }));
    EXPECT_EQ(home.read(".havrel/shortcuts.json"), "{not json");
    EXPECT_EQ(home.read(".havrel/typeface.json"), "{\"name\":");
}

} // namespace
} // namespace havrel::settings
