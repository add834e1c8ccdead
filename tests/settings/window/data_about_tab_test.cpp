// The Data & Privacy and About tabs driven through their buttons and dialogs: the
// confirmations (Cancel sends nothing), demo mode, the version and the paths.
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include "core/launch_agent.h"
#include "havrel_version.h"
#include "settings/window/window_support.h"
#include "window/blocks.h"
#include "window/browser_patterns_section.h"
#include "window/data_section.h"
#include "window/desktop.h"
#include "window/elided_text.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;

struct Confirmation {
    QString message;
    QString informative;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString defaultButton;
};

// Presses the data tab's button, answers its dialog with `answer` and returns what the
// dialog showed.
Confirmation confirmThrough(SettingsWindow& window, const QString& button, const QString& answer)
{
    // Filled inside the modal handler while the box still exists. Returned to the caller after the
    // press at 49 has run through the dialog.
    Confirmation seen;
    // The handler is armed before the button is pressed, so it is already in place when the button
    // opens the dialog.
    onNextModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        // ASSERT_NE inside the lambda returns from the lambda only. If the modal is not a
        // QMessageBox, nothing is captured and no answer is clicked.
        ASSERT_NE(box, nullptr);
        seen.message = box->text();
        seen.informative = box->informativeText();
        seen.icon = box->icon();
        for (auto* b : box->buttons())
            seen.buttons << b->text();
        // A box without a default button leaves defaultButton as an empty QString.
        seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        // The answer is clicked last, so text, icon and buttons are all read before the box is
        // dismissed.
        click(dialogButton(box, answer));
    });
    // The button is found by its object name inside the data pane, not by its caption.
    click(child<QPushButton>(window.pane(SettingsSection::data), button));
    return seen;
}

// Looks among the visible rows only, for an exact title match. When none matches, it records a
// non-fatal failure and returns nullptr.
SettingsRow* rowTitled(QWidget* pane, const QString& title)
{
    for (auto* row : visibleChildren<SettingsRow>(pane)) {
        if (row->title()->text() == title)
            return row;
    }
    ADD_FAILURE() << "no row " << title.toStdString();
    return nullptr;
}

TEST(DataTab, ClearingSessionsAsksFirstAndCancelSendsNothing)
{
    WindowHarness harness;
    // Three top-level entries, one of them the bare number 7. The subtitle below still reads 3, so
    // the count takes each array element whatever its shape.
    harness.write(".havrel/sessions.json", R"([{"cwd": "/a"}, {"cwd": "/b"}, 7])");
    auto& window = harness.open(SettingsSection::data);
    auto* sessions = rowTitled(window.pane(SettingsSection::data), QStringLiteral("Sessions"));
    const QString file = QString::fromStdString((harness.homePath() / ".havrel/sessions.json").string());
    // The subtitle is built as "<count> stored · <absolute file path>", with the path taken under
    // the harness's home.
    EXPECT_EQ(sessions->subtitle()->text(), QStringLiteral("3 stored · ") + file);

    auto seen = confirmThrough(window, QStringLiteral("clearSessions"), QStringLiteral("Cancel"));
    EXPECT_EQ(seen.message, QStringLiteral("Clear all sessions?"));
    EXPECT_EQ(seen.informative,
        QStringLiteral("The island will forget every session it knows about. This cannot be undone."));
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.defaultButton, QStringLiteral("Clear"));
    EXPECT_TRUE(seen.buttons.contains(QStringLiteral("Cancel")));
    // settle() yields the requests posted since its last call. An empty list shows that Cancel
    // posted nothing.
    EXPECT_TRUE(harness.settle().empty());
    // After Cancel the model still holds all three sessions.
    EXPECT_EQ(harness.model().sessionsCount(), 3);

    confirmThrough(window, QStringLiteral("clearSessions"), QStringLiteral("Clear"));
    // The subtitle drops to 0 as soon as Clear is pressed, without waiting on any answer to the
    // request.
    EXPECT_EQ(sessions->subtitle()->text(), QStringLiteral("0 stored · ") + file) << "0 at once, agent or not";
    // Clear posts exactly one request, to the clear-sessions endpoint.
    EXPECT_EQ(harness.settle(), std::vector<std::string> { "/settings/clear-sessions" });
}

TEST(DataTab, InDemoModeClearingSessionsShowsFourAndReloadsTheDemo)
{
    WindowHarness harness;
    // Demo mode is switched on through its file before the window opens.
    harness.write(".havrel/demo-mode.json", R"({"enabled": true})");
    auto& window = harness.open(SettingsSection::data);
    confirmThrough(window, QStringLiteral("clearSessions"), QStringLiteral("Clear"));
    // In demo mode, Clear leaves the subtitle at 4 sessions rather than 0.
    EXPECT_TRUE(rowTitled(window.pane(SettingsSection::data), QStringLiteral("Sessions"))
                    ->subtitle()
                    ->text()
                    .startsWith(QStringLiteral("4 stored · ")));
    // In demo mode the one request posted is reload-demo-mode; no clear-sessions request is sent.
    EXPECT_EQ(harness.settle(), std::vector<std::string> { "/settings/reload-demo-mode" });
}

TEST(DataTab, ClearingPatternsDeletesTheFileAndEmptiesEveryEditor)
{
    WindowHarness harness;
    // Two projects, each keyed by its path and holding one pattern, give the "2 projects
    // configured" subtitle.
    harness.write(".claude/browser-patterns.json", R"({"/w/a": ["a*"], "/w/b": ["b*"]})");
    auto& window = harness.open(SettingsSection::data);
    auto* patterns = rowTitled(window.pane(SettingsSection::data), QStringLiteral("Browser Patterns"));
    EXPECT_EQ(patterns->subtitle()->text(), QStringLiteral("2 projects configured"));

    auto seen = confirmThrough(window, QStringLiteral("clearPatterns"), QStringLiteral("Cancel"));
    EXPECT_EQ(seen.message, QStringLiteral("Clear browser patterns?"));
    EXPECT_EQ(seen.informative, QStringLiteral("All URL patterns for every project will be removed."));
    // Cancel leaves the patterns file on disk.
    EXPECT_TRUE(harness.exists(".claude/browser-patterns.json"));

    confirmThrough(window, QStringLiteral("clearPatterns"), QStringLiteral("Clear"));
    EXPECT_FALSE(harness.exists(".claude/browser-patterns.json"));
    EXPECT_EQ(patterns->subtitle()->text(), QStringLiteral("0 projects configured"));
    // Switching to the browser section shows its pane; visibleChildren returns only rows that are
    // shown.
    harness.model().setSection(SettingsSection::browser);
    auto rows = visibleChildren<ProjectRow>(window.pane(SettingsSection::browser));
    // Clearing empties the pattern editors but keeps every project row listed.
    ASSERT_EQ(rows.size(), 2) << "the projects stay listed";
    for (auto* row : rows)
        EXPECT_TRUE(row->editor()->toPlainText().isEmpty());
    EXPECT_TRUE(harness.settle().empty());
}

TEST(DataTab, UninstallHooksIsCriticalAndSentOnlyOnConfirmationEvenInDemoMode)
{
    WindowHarness harness;
    // Demo mode is turned on here to show that uninstalling is still guarded by the same
    // confirmation.
    harness.write(".havrel/demo-mode.json", R"({"enabled": true})");
    auto& window = harness.open(SettingsSection::data);
    auto seen = confirmThrough(window, QStringLiteral("uninstallHooks"), QStringLiteral("Cancel"));
    EXPECT_EQ(seen.message, QStringLiteral("Uninstall Havrel hooks?"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.defaultButton, QStringLiteral("Uninstall"));
    // The informative text is three paragraphs separated by blank lines. Only the first and the
    // last are checked.
    const auto paragraphs = seen.informative.split(QStringLiteral("\n\n"));
    ASSERT_EQ(paragraphs.size(), 3);
    EXPECT_EQ(paragraphs[0],
        QStringLiteral("Havrel will remove its entries from ~/.claude/settings.json and ~/.codex/hooks.json and delete "
                       "~/.claude/scripts/havrel.sh."));
    EXPECT_EQ(paragraphs[2], QStringLiteral("Backups of the modified files are written next to the originals."));
    EXPECT_TRUE(harness.settle().empty()) << "Cancel sends nothing";

    // Only the Uninstall answer posts the request, and it posts it once.
    confirmThrough(window, QStringLiteral("uninstallHooks"), QStringLiteral("Uninstall"));
    EXPECT_EQ(harness.settle(), std::vector<std::string> { "/settings/uninstall-hooks" });
}

TEST(AboutTab, TheVersionAndAbsolutePathsUnderTheHome)
{
    WindowHarness harness;
    auto& window = harness.open(SettingsSection::about);
    QWidget* pane = window.pane(SettingsSection::about);
    // With no version passed to the harness, the line shows the harness's own version string.
    EXPECT_EQ(child<QLabel>(pane, QStringLiteral("versionLine"))->text(),
        QStringLiteral("Settings helper · version 0.1.0 (4f3e2d1)"));
    // findChildren also returns hidden labels. Collecting every label text makes the tagline check
    // independent of layout.
    const QStringList lines = [&] {
        QStringList texts;
        for (QLabel* label : pane->findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }();
    // On failure, all label texts are printed joined by '|'.
    EXPECT_TRUE(lines.contains(QStringLiteral("Notifications and approvals for Claude Code and Codex.")))
        << lines.join(u'|').toStdString();

    const std::string home = harness.homePath().string();
    // The rows in the order the pane must list them. The helper path is fixed, the data files sit
    // under the harness home, and the login entry comes from LaunchAgent::defaultEntryFile().
    const std::pair<const char*, std::string> expected[] = {
        { "Settings Helper", "/usr/lib/havrel/havrel-settings" },
        { "Sessions", home + "/.havrel/sessions.json" },
        { "Browser Patterns", home + "/.claude/browser-patterns.json" },
        { "Planning Config", home + "/.havrel/planning.json" },
        { "Green-Screen Mode", home + "/.havrel/green-screen.json" },
        { "Automatic Updates", home + "/.havrel/updates.json" },
        { "Launch at Login", LaunchAgent::defaultEntryFile()->string() },
    };
    // Exactly seven visible rows carry the object name pathRow.
    auto rows = visibleChildren<QWidget>(pane, QStringLiteral("pathRow"));
    ASSERT_EQ(rows.size(), 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(child<QLabel>(rows[i], QStringLiteral("pathLabel"))->text(), QString::fromUtf8(expected[i].first));
        // text() must equal the whole path, whatever the elision draws on screen.
        EXPECT_EQ(child<ElidedText>(rows[i], QStringLiteral("pathText"))->text().toStdString(), expected[i].second);
    }
    // The Launch at Login path contains no "/Library/" component.
    EXPECT_EQ(expected[6].second.find("/Library/"), std::string::npos) << "the autostart entry, no launch agent";
    // The Sessions row and the Data tab's subtitle name the same file.
    EXPECT_TRUE(DataSection::sessionsSubtitle(0).endsWith(QString::fromStdString(expected[1].second)));

    // rows[3] is the Planning Config row. Its copy button puts the full path on the application
    // clipboard.
    click(child<QWidget>(rows[3], QStringLiteral("copyPath")));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), expected[3].second);
    // When pathRows is given std::nullopt, the path of the first row it returns reads "(unknown)".
    EXPECT_EQ(AboutSection::pathRows(std::nullopt).front().second, QStringLiteral("(unknown)"));
}

TEST(AboutTab, TheBuildsOwnVersionNeverDev)
{
    // What the build wrote: the project's version, and what git said of a checkout.
    const QString version = desktop::programVersion();
    // programVersion() is the HAVREL_VERSION macro itself, never the placeholder "dev".
    EXPECT_EQ(version, QStringLiteral(HAVREL_VERSION));
    EXPECT_TRUE(version.startsWith(QStringLiteral(HAVREL_PROJECT_VERSION))) << version.toStdString();
    EXPECT_NE(version, QStringLiteral("dev"));
    // A default-constructed Options carries the same version string.
    EXPECT_EQ(SettingsWindow::Options {}.version, version) << "the window shows it unless told otherwise";
    // When the build adds more than the project version, the extra part must come as " (...)"
    // after it.
    if (version != QStringLiteral(HAVREL_PROJECT_VERSION)) {
        EXPECT_TRUE(version.startsWith(QStringLiteral(HAVREL_PROJECT_VERSION " (")) && version.endsWith(u')'))
            << version.toStdString();
    }

    WindowHarness harness;
    // The version is passed to the window explicitly here. The version line must then show exactly
    // that string after its fixed prefix.
    auto& window = harness.open(SettingsSection::about, { [] { return true; }, std::nullopt, false, version });
    EXPECT_EQ(child<QLabel>(window.pane(SettingsSection::about), QStringLiteral("versionLine"))->text(),
        QStringLiteral("Settings helper · version ") + version);
}

} // namespace
} // namespace havrel::settings
