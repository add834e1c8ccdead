// Tests of the settings view model: what it reads at creation, demo mode, the project
// list and the operations' effects on files and published values.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/settings_model.h"
#include "settings/fakes.h"

namespace havrel::settings {
namespace {

namespace fs = std::filesystem;
using havrel::testing::ModelHarness;

// Reduces the rows to their roots in list order, so an ordering check can compare against a single
// QStringList.
QStringList roots(const QList<BrowserConfigProject>& projects)
{
    QStringList out;
    for (const auto& project : projects)
        out.push_back(project.root);
    return out;
}

// Each case writes only the listed files into a fresh home. Anything unreadable falls back to its
// default: a typeface name or root that is not text, an empty backend, an updates file without
// "automatic". Only "system" selects the system typeface. The own terminal is accepted under three
// spellings. An empty planning root stays present as an empty QString, which is distinct from no
// root.
TEST(SettingsModel, ReadsEachSettingWithItsDefault)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        TypefaceOption typeface;
        TerminalBackendOption backend;
        bool green;
        bool updates;
        // std::nullopt means planning.json gives no root; QString() means a root that is present
        // but empty.
        std::optional<QString> root;
    };
    using T = TypefaceOption;
    using B = TerminalBackendOption;
    const Case cases[] = {
        { "no files", {}, T::jetbrainsMono, B::iterm, false, true, std::nullopt },
        { "system typeface", { { ".havrel/typeface.json", R"({"name":"system"})" } }, T::system, B::iterm, false, true,
            std::nullopt },
        { "another typeface name", { { ".havrel/typeface.json", R"({"name":"JetBrains"})" } }, T::jetbrainsMono,
            B::iterm, false, true, std::nullopt },
        { "a typeface name that is not text", { { ".havrel/typeface.json", R"({"name":3})" } }, T::jetbrainsMono,
            B::iterm, false, true, std::nullopt },
        { "the own terminal", { { ".havrel/terminal-backend.json", R"({"backend":"havrel-term"})" } }, T::jetbrainsMono,
            B::havrelTerm, false, true, std::nullopt },
        { "the own terminal's camel-case alias", { { ".havrel/terminal-backend.json", R"({"backend":"havrelTerm"})" } },
            T::jetbrainsMono, B::havrelTerm, false, true, std::nullopt },
        { "the own terminal's underscore alias",
            { { ".havrel/terminal-backend.json", R"({"backend":"havrel_term"})" } }, T::jetbrainsMono, B::havrelTerm,
            false, true, std::nullopt },
        { "an empty backend", { { ".havrel/terminal-backend.json", R"({"backend":""})" } }, T::jetbrainsMono, B::iterm,
            false, true, std::nullopt },
        { "recording mode and updates off",
            { { ".havrel/green-screen.json", R"({"enabled":true})" },
                { ".havrel/updates.json", R"({"automatic":false})" } },
            T::jetbrainsMono, B::iterm, true, false, std::nullopt },
        { "updates without \"automatic\"", { { ".havrel/updates.json", R"({"manifest_url":"https://m"})" } },
            T::jetbrainsMono, B::iterm, false, true, std::nullopt },
        { "a planning root", { { ".havrel/planning.json", R"({"root":"/w/plans"})" } }, T::jetbrainsMono, B::iterm,
            false, true, QStringLiteral("/w/plans") },
        { "an empty planning root is present", { { ".havrel/planning.json", R"({"root":""})" } }, T::jetbrainsMono,
            B::iterm, false, true, QString() },
        { "a planning root that is not text", { { ".havrel/planning.json", R"({"root":1})" } }, T::jetbrainsMono,
            B::iterm, false, true, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so files written by one case never reach the next.
        ModelHarness harness;
        for (const auto& [file, content] : c.files)
            harness.home.write(file, content);
        auto model = harness.make();
        EXPECT_EQ(model->typeface(), c.typeface);
        EXPECT_EQ(model->terminalBackend(), c.backend);
        EXPECT_EQ(model->greenScreen(), c.green);
        EXPECT_EQ(model->automaticUpdates(), c.updates);
        EXPECT_EQ(model->planningRoot(), c.root);
        EXPECT_EQ(model->section(), SettingsSection::general);
        EXPECT_FALSE(model->demoMode());
        EXPECT_FALSE(model->launchAtLogin()) << "no autostart entry";
        EXPECT_EQ(model->shortcuts().bindings(), Shortcuts::defaults());
    }
}

// Only a JSON true under "enabled" turns demo mode on; the string "yes" and a missing file leave
// it off. Real patterns, a real planning root and a real session are written in every case, so the
// test shows what demo data replaces and what it merges with.
TEST(SettingsModel, DemoModeShowsTheDemoData)
{
    struct Case {
        const char* content;
        bool demo;
    };
    const Case cases[] = {
        { R"({"enabled":true})", true },
        { R"({"enabled":false})", false },
        { R"({"enabled":"yes"})", false },
        { nullptr, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "no file");
        ModelHarness harness;
        if (c.content)
            harness.home.write(".havrel/demo-mode.json", c.content);
        harness.home.write(".claude/browser-patterns.json", R"({"/real/zed":["z.example/*"]})");
        harness.home.write(".havrel/planning.json", R"({"root":"/real/plans"})");
        harness.home.write(".havrel/sessions.json", R"([{"cwd":"/real/Orchard"}])");
        auto model = harness.make();
        EXPECT_EQ(model->demoMode(), c.demo);
        if (!c.demo) {
            // Outside demo mode the session folder and the saved root are merged and ordered by
            // last component.
            EXPECT_EQ(roots(model->projects()), (QStringList { "/real/Orchard", "/real/zed" }));
            EXPECT_EQ(model->sessionsCount(), 1);
            EXPECT_EQ(model->planningRoot(), QStringLiteral("/real/plans"));
            continue;
        }
        // The saved real root /real/zed is gone, replaced by the demo patterns. The real session
        // folder /real/Orchard is still merged in among the demo roots.
        EXPECT_EQ(roots(model->projects()),
            (QStringList { "/Users/demo/workspace/docs-site", "/Users/demo/workspace/inventory-service",
                "/real/Orchard", "/Users/demo/workspace/weather-app" }))
            << "the real session folders are sorted in among the demo roots";
        EXPECT_EQ(model->projects()[0].urls.split('\n').size(), 2);
        EXPECT_EQ(model->browserPatternsCount(), 3);
        EXPECT_EQ(model->sessionsCount(), 4);
        EXPECT_EQ(model->planningRoot(), QStringLiteral("/Users/demo/workspace/planning"));
        ASSERT_EQ(model->planningProjects().size(), 3);
        const char* names[] = { "Inventory Service", "Weather App", "Docs Site" };
        const int counts[] = { 2, 1, 1 };
        for (int i = 0; i < 3; ++i) {
            const auto& project = model->planningProjects()[i];
            EXPECT_EQ(project.name, names[i]);
            EXPECT_EQ(project.sessionCount, counts[i]);
            EXPECT_EQ(project.todoPath, project.path + "/TODO.toml");
            EXPECT_EQ(project.existsOverride, true);
        }

        // In demo mode the write operations leave both the shown values and the real files alone.
        // After a clear, the demo rows and their patterns are rebuilt.
        model->setPlanningRoot(QStringLiteral("/elsewhere"));
        EXPECT_EQ(model->planningRoot(), QStringLiteral("/Users/demo/workspace/planning"));
        EXPECT_EQ(harness.home.read(".havrel/planning.json"), R"({"root":"/real/plans"})") << "nothing is written";
        model->saveBrowserPatterns({ { "/x", { "y" } } });
        EXPECT_EQ(model->browserPatternsCount(), 3);
        model->clearBrowserPatterns();
        EXPECT_TRUE(fs::exists(harness.home.path() / ".claude/browser-patterns.json")) << "nothing is deleted";
        EXPECT_EQ(model->projects().size(), 4);
        EXPECT_FALSE(model->projects()[0].urls.isEmpty()) << "the demo patterns come back";
    }
}

// Rows are ordered by last path component, ignoring case and a trailing slash, and "/" uses "/" as
// its key. For equal keys a saved root comes before a session folder, as with Beta/beta. The
// precomposed and combining spellings of Éclair compare equal and both sort after Gamma.
TEST(SettingsModel, OrdersRootsByTheirLastComponent)
{
    ModelHarness harness;
    harness.home.write(
        ".claude/browser-patterns.json", R"({"/w/Beta":["b/*"],"/x/alpha":["a/1","a/2"],"/q/Éclair/":["e"]})");
    harness.home.write(".havrel/sessions.json",
        R"([{"cwd":"/y/Gamma"},{"cwd":"/x/alpha"},{"cwd":"/"},{"cwd":"/z/beta"},{"cwd":"/q/E\u0301clair"}])");
    auto model = harness.make();
    EXPECT_EQ(roots(model->projects()),
        (QStringList {
            "/", "/x/alpha", "/w/Beta", "/z/beta", "/y/Gamma", "/q/Éclair/", QString::fromUtf16(u"/q/E\u0301clair") }))
        << "'/' sorts as itself; equal keys keep saved roots first; canonically equal names compare equal";
    // /x/alpha is both a saved root and a session folder. It is listed once and keeps its saved
    // patterns, one per line.
    EXPECT_EQ(model->projects()[1].urls, "a/1\na/2") << "a session folder that is a saved root is listed once";
    // The count covers the saved roots, which are 3, not the 7 rows shown.
    EXPECT_EQ(model->browserPatternsCount(), 3);
}

// collectBrowserPatterns builds a map from root to pattern list. Lines are split on '\n' only, so
// "c\r" keeps its carriage return. Spaces, tabs and the ideographic space are trimmed, and blank
// lines are dropped. A row left with no patterns gets no entry. A later row for the same root
// replaces the earlier one in full.
TEST(SettingsModel, CollectsThePatternsToSave)
{
    QList<BrowserConfigProject> projects {
        { QUuid::createUuid(), "/a", " a.example/* \n\n\tb.example\u3000\n  \n" },
        { QUuid::createUuid(), "/blank", " \n\t\n" },
        { QUuid::createUuid(), "/a", "later/*\nlater/*" },
        { QUuid::createUuid(), "/c", "c\r\nd" },
    };
    BrowserPatterns expected { { "/a", { "later/*", "later/*" } }, { "/c", { "c\r", "d" } } };
    EXPECT_EQ(collectBrowserPatterns(projects), expected)
        << "blank rows get no entry, a later row replaces an earlier one, duplicates stay";
    // The first row on its own shows the trimming that the later /a row hides in the full
    // collection.
    EXPECT_EQ(collectBrowserPatterns({ projects[0] }),
        (BrowserPatterns { { "/a", { "a.example/*", QString::fromUtf16(u"b.example") } } }));
}

TEST(SettingsModel, PlanningRootOperations)
{
    ModelHarness harness;
    std::string plans = (harness.home.path() / "plans").string();
    // The session at /p/x lies under the project path /p, so the loaded project should count 1.
    harness.home.write("plans/projects.toml", "[[projects]]\nname = P\npath = /p\n");
    harness.home.write(".havrel/sessions.json", R"([{"cwd":"/p/x"}])");
    auto model = harness.make();
    // The model starts with no root, so no projects are read even though the file exists.
    EXPECT_TRUE(model->planningProjects().isEmpty());

    model->setPlanningRoot(QString::fromStdString(plans));
    // The root is saved as indented JSON ending in a newline, and the projects are reloaded at
    // once.
    EXPECT_EQ(harness.home.read(".havrel/planning.json"), "{\n  \"root\": \"" + plans + "\"\n}\n");
    ASSERT_EQ(model->planningProjects().size(), 1);
    EXPECT_EQ(model->planningProjects()[0].sessionCount, 1);

    // An empty root deletes planning.json. The model still reports an empty root rather than none,
    // and lists no projects.
    model->setPlanningRoot(QString());
    EXPECT_FALSE(fs::exists(harness.home.state_dir() / "planning.json"));
    EXPECT_EQ(model->planningRoot(), QString()) << "an empty root stays present";
    EXPECT_TRUE(model->planningProjects().isEmpty());

    model->setPlanningRoot(std::nullopt);
    EXPECT_EQ(model->planningRoot(), std::nullopt);
}

// The observer is closed so that clearSessions finds no agent. The count still drops to 0
// immediately rather than waiting for a reply.
TEST(SettingsModel, ClearingKeepsTheRowsAndCountsAtOnce)
{
    ModelHarness harness;
    harness.home.write(".claude/browser-patterns.json", R"({"/a":["x"],"/b":["y"]})");
    harness.home.write(".havrel/sessions.json", R"([{"cwd":"/c"},{"cwd":"/a"}])");
    harness.observer.close();
    auto model = harness.make();
    EXPECT_EQ(model->sessionsCount(), 2);
    // Rows are ordered /a, /b, /c. Editing /a's patterns shows that clearing also drops unsaved
    // edits.
    model->setProjectUrls(model->projects()[0].id, "edited");
    EXPECT_EQ(model->projects()[0].urls, "edited");
    auto before = model->projects();

    // Clearing deletes the patterns file but keeps one row per root in the same order. Each row
    // gets a new id and empty patterns.
    model->clearBrowserPatterns();
    EXPECT_FALSE(fs::exists(harness.home.path() / ".claude/browser-patterns.json"));
    EXPECT_EQ(model->browserPatternsCount(), 0);
    ASSERT_EQ(model->projects().size(), before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        EXPECT_EQ(model->projects()[i].root, before[i].root);
        EXPECT_NE(model->projects()[i].id, before[i].id);
        EXPECT_TRUE(model->projects()[i].urls.isEmpty());
    }

    model->clearSessions();
    EXPECT_EQ(model->sessionsCount(), 0) << "shown at once, with no agent running";
    harness.settle();
}

// Saving updates the count from the saved map, 2 roots here, but does not rebuild the rows.
TEST(SettingsModel, SavingPatternsCountsRoots)
{
    ModelHarness harness;
    auto model = harness.make();
    model->saveBrowserPatterns({ { "/a", { "x" } }, { "/b", { "y" } } });
    EXPECT_EQ(model->browserPatternsCount(), 2);
    EXPECT_TRUE(model->projects().isEmpty()) << "the rows do not change";
}

// Setting the value already shown writes nothing. Setting false writes indented JSON with
// automatic first, keeps manifest_url, and replaces text that does not parse.
TEST(SettingsModel, AutomaticUpdatesToggle)
{
    struct Case {
        const char* name;
        const char* before; // nullptr: no file
        bool shown;
        const char* after;
    };
    const Case cases[] = {
        { "no file", nullptr, true, "{\n  \"automatic\": false\n}\n" },
        { "both members", R"({"automatic":true,"manifest_url":"https://example.com/m.json"})", true,
            "{\n  \"automatic\": false,\n  \"manifest_url\": \"https://example.com/m.json\"\n}\n" },
        { "a manifest without \"automatic\" is kept", R"({"manifest_url":"https://example.com/m.json"})", true,
            "{\n  \"automatic\": false,\n  \"manifest_url\": \"https://example.com/m.json\"\n}\n" },
        { "not JSON", "{", true, "{\n  \"automatic\": false\n}\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        if (c.before)
            harness.home.write(".havrel/updates.json", c.before);
        auto model = harness.make();
        EXPECT_EQ(model->automaticUpdates(), c.shown);
        model->setAutomaticUpdates(true);
        // read gives "" for a file that does not exist, so an absent file and an untouched one are
        // checked the same way.
        EXPECT_EQ(harness.home.read(".havrel/updates.json"), c.before ? c.before : "") << "unchanged: not written";
        model->setAutomaticUpdates(false);
        EXPECT_FALSE(model->automaticUpdates());
        EXPECT_EQ(harness.home.read(".havrel/updates.json"), c.after);
    }
}

// On, off, on: the entry appears, goes, comes back, and a model made afresh (the settings
// program started again) reads each state back from the entry.
TEST(SettingsModel, LaunchAtLoginOnOffOnAcrossRestarts)
{
    ModelHarness harness;
    auto model = harness.make();
    EXPECT_FALSE(model->launchAtLogin()) << "no entry";
    int announced = 0;
    // Counts launchAtLoginChanged emissions. Each of the three changes below is a real change and
    // should announce once.
    QObject::connect(model.get(), &SettingsModel::launchAtLoginChanged, [&] { ++announced; });
    for (bool on : { true, false, true }) {
        model->setLaunchAtLogin(on);
        EXPECT_EQ(model->launchAtLogin(), on);
        EXPECT_EQ(std::filesystem::exists(harness.autostart.entry()), on);
        // harness.make() builds a separate model that reads the entry from disk again.
        EXPECT_EQ(harness.make()->launchAtLogin(), on) << "read back after a restart";
    }
    EXPECT_EQ(announced, 3);

    // The LaunchAgent is given its own entry path and std::nullopt in place of a program. Turning
    // it on then fails, and the switch reads off.
    auto without_program = std::make_unique<SettingsModel>(
        harness.bridge, LaunchAgent(harness.autostart.entry().parent_path() / "other.desktop", std::nullopt));
    without_program->setLaunchAtLogin(true);
    EXPECT_FALSE(without_program->launchAtLogin()) << "no agent program to start: the switch falls back to off";
}

TEST(SettingsModel, ShortcutOperationsSaveAndAnnounce)
{
    ModelHarness harness;
    auto model = harness.make();
    int announced = 0;
    QObject::connect(model.get(), &SettingsModel::shortcutsChanged, [&] { ++announced; });
    // The rebinding is saved at once, so Shortcuts::load sees it without any explicit save.
    model->rebindShortcut(ShortcutAction::openPlan, { 38, modifiers::option });
    EXPECT_EQ(model->shortcuts().binding(ShortcutAction::openPlan), (KeyCombo { 38, modifiers::option }));
    auto saved = Shortcuts::load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at(ShortcutAction::openPlan), (KeyCombo { 38, modifiers::option }));
    // focusLast keeps its binding after openPlan is rebound; one rebinding does not displace
    // another action's binding.
    EXPECT_EQ(saved->at(ShortcutAction::focusLast), (KeyCombo { 38, 0x300 })) << "two actions may share a combination";
    model->resetAllShortcuts();
    // After the single rebinding, the remaining three announcements come from the reset.
    EXPECT_EQ(announced, 4) << "once for the rebinding, once per action of the reset";
    EXPECT_EQ(Shortcuts::load(), Shortcuts::defaults());
    harness.settle();
}

// Raw values are exact, case-sensitive strings. terminalBackendOptionFromRaw accepts only
// "havrel-term", although reading terminal-backend.json accepts the aliases as well.
TEST(SettingsModel, SectionsAndOptionsByRawValue)
{
    EXPECT_EQ(settingsSectionFromRaw("Browser Patterns"), SettingsSection::browser);
    EXPECT_EQ(settingsSectionFromRaw("browser patterns"), std::nullopt);
    EXPECT_EQ(rawValue(SettingsSection::data), "Data & Privacy");
    EXPECT_EQ(typefaceOptionFromRaw("jetbrains-mono"), TypefaceOption::jetbrainsMono);
    EXPECT_EQ(terminalBackendOptionFromRaw("havrelTerm"), std::nullopt) << "only the exact raw value";
    EXPECT_EQ(rawValue(TerminalBackendOption::havrelTerm), "havrel-term");
}

} // namespace
} // namespace havrel::settings
