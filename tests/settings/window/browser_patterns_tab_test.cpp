// The Browser Patterns tab driven through its editors and button: the empty state, blank
// lines and trimming on save, demo mode, and Ctrl+S.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "settings/window/window_support.h"
#include "window/blocks.h"
#include "window/browser_patterns_section.h"
#include "window/elided_text.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;

// The project rows currently shown on the Browser Patterns pane, in the order the pane shows them.
QList<ProjectRow*> projectRows(SettingsWindow& window)
{
    return visibleChildren<ProjectRow>(window.pane(SettingsSection::browser));
}

// The save button, found by its object name on the Browser Patterns pane.
QPushButton* saveButton(SettingsWindow& window)
{
    return child<QPushButton>(window.pane(SettingsSection::browser), QStringLiteral("savePatterns"));
}

// Types into an editor as a user does: characters, Return for each line feed.
void type(QPlainTextEdit* editor, const QString& text)
{
    click(editor);
    // Ctrl+End puts the cursor after any existing text, so typed text is appended. The demo test
    // relies on this.
    QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
    // A line feed in the text becomes one press of Return, so a trailing "\n" ends with a Return
    // and a leading one starts with it.
    const auto lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(editor, Qt::Key_Return);
        QTest::keyClicks(editor, lines[i]);
    }
}

QString nameOf(ProjectRow* row)
{
    return child<ElidedText>(row, QStringLiteral("projectName"))->text();
}

TEST(BrowserPatternsTab, NoKnownProjectShowsTheEmptyStateAndSaveIsDisabled)
{
    WindowHarness harness;
    auto& window = harness.open(SettingsSection::browser);
    EXPECT_TRUE(projectRows(window).isEmpty());
    auto empty = visibleChildren<QWidget>(window.pane(SettingsSection::browser), QStringLiteral("noProjects"));
    ASSERT_EQ(empty.size(), 1);
    EXPECT_EQ(empty.first()->findChild<QLabel*>(QStringLiteral("noProjectsText"))->text(),
        QStringLiteral(
            "No projects yet — a project is added here the first time Havrel sees a notification from one."));
    EXPECT_FALSE(saveButton(window)->isEnabled());
}

TEST(BrowserPatternsTab, SaveDropsBlankLinesTrimsPatternsAndLeavesTheEditorsAsTyped)
{
    WindowHarness harness;
    // The sessions list b before a, and /w/c is known only from the patterns file, yet the rows
    // read a, b, c.
    harness.write(".havrel/sessions.json", R"([{"cwd": "/w/b"}, {"cwd": "/w/a"}])");
    harness.write(".claude/browser-patterns.json", R"({"/w/c": ["x"]})");
    auto& window = harness.open(SettingsSection::browser);
    auto rows = projectRows(window);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(nameOf(rows[0]), QStringLiteral("a"));
    EXPECT_EQ(nameOf(rows[1]), QStringLiteral("b"));
    EXPECT_EQ(nameOf(rows[2]), QStringLiteral("c"));
    EXPECT_EQ(rows[2]->editor()->toPlainText(), QStringLiteral("x"));
    ASSERT_TRUE(saveButton(window)->isEnabled());

    // The text has spaces and tabs around both patterns and a blank line between them. On save,
    // /w/a gets the two trimmed patterns. The whitespace-only text in /w/b gives it no entry at
    // all, while /w/c keeps "x".
    const QString typed = QStringLiteral("  github.com/a*  \n\n\t localhost:1/*\t\n");
    type(rows[0]->editor(), typed);
    type(rows[1]->editor(), QStringLiteral("   \n\t"));
    // The model holds the raw typed text as soon as it is typed, before any save.
    EXPECT_EQ(harness.model().projects()[0].urls, typed) << "the editor writes into the model at once";

    // Edits survive leaving the tab.
    harness.model().setSection(SettingsSection::general);
    harness.model().setSection(SettingsSection::browser);
    click(saveButton(window));
    EXPECT_EQ(harness.read(".claude/browser-patterns.json"),
        "{\n  \"/w/a\": [\n    \"github.com/a*\",\n    \"localhost:1/*\"\n  ],\n  \"/w/c\": [\n    \"x\"\n  ]\n}\n");
    // The editor still shows the untrimmed text; trimming applies only to what is saved.
    EXPECT_EQ(rows[0]->editor()->toPlainText(), typed);
    // The count is 2 while the file holds three patterns under two projects.
    EXPECT_EQ(harness.model().browserPatternsCount(), 2);
    // Settling starts no process, so saving the patterns runs no other program.
    EXPECT_TRUE(harness.settle().empty()) << "no program of the system reads the patterns";

    // Every editor blank: an empty mapping, and the count 0.
    for (auto* row : rows)
        row->editor()->clear();
    click(saveButton(window));
    // With every editor empty, an empty object is written, not a missing file.
    EXPECT_EQ(harness.read(".claude/browser-patterns.json"), "{}\n");
    EXPECT_EQ(harness.model().browserPatternsCount(), 0);
}

TEST(BrowserPatternsTab, CtrlSSavesOnlyWhileTheTabIsShown)
{
    WindowHarness harness;
    harness.write(".havrel/sessions.json", R"([{"cwd": "/w/a"}])");
    auto& window = harness.open(SettingsSection::browser);
    auto rows = projectRows(window);
    ASSERT_EQ(rows.size(), 1);
    type(rows[0]->editor(), QStringLiteral("example.com/*"));
    QTest::keyClick(rows[0]->editor(), Qt::Key_S, Qt::ControlModifier);
    // A button's key equivalent presses it visibly: the click follows a moment later.
    EXPECT_TRUE(spin_until([&] { return harness.exists(".claude/browser-patterns.json"); }));
    EXPECT_EQ(harness.read(".claude/browser-patterns.json"), "{\n  \"/w/a\": [\n    \"example.com/*\"\n  ]\n}\n");
    // The shortcut is taken by the button, so no "s" is added to the editor.
    EXPECT_EQ(rows[0]->editor()->toPlainText(), QStringLiteral("example.com/*")) << "Ctrl+S typed nothing";

    // The file is removed and another tab shown. A Ctrl+S that still saved would bring the file
    // back within the 300 ms wait.
    std::filesystem::remove(harness.homePath() / ".claude/browser-patterns.json");
    harness.model().setSection(SettingsSection::general);
    QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier);
    QTest::qWait(300);
    EXPECT_FALSE(harness.exists(".claude/browser-patterns.json"));
}

TEST(BrowserPatternsTab, DemoModeShowsEditableDemoPatternsButNeverSaves)
{
    WindowHarness harness;
    harness.write(".havrel/demo-mode.json", R"({"enabled": true})");
    harness.write(".claude/browser-patterns.json", R"({"/w/real": ["r"]})");
    auto& window = harness.open(SettingsSection::browser);
    auto rows = projectRows(window);
    // Demo mode shows three demo projects instead of /w/real, and the save button stays disabled.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(nameOf(rows[0]), QStringLiteral("docs-site"));
    EXPECT_FALSE(rows[0]->editor()->toPlainText().isEmpty());
    EXPECT_FALSE(saveButton(window)->isEnabled());
    // The leading line feed presses Return first, so the new pattern goes on a line of its own
    // after the demo text.
    type(rows[0]->editor(), QStringLiteral("\nmore.example.com/*"));
    EXPECT_TRUE(harness.model().projects()[0].urls.endsWith(QStringLiteral("more.example.com/*")));
    QTest::keyClick(rows[0]->editor(), Qt::Key_S, Qt::ControlModifier);
    QTest::qWait(300);
    // The real file is unchanged byte for byte, so Ctrl+S saves nothing in demo mode.
    EXPECT_EQ(harness.read(".claude/browser-patterns.json"), R"({"/w/real": ["r"]})") << "nothing is written";
    // The count still comes from the demo data.
    EXPECT_EQ(harness.model().browserPatternsCount(), 3);
}

} // namespace
} // namespace havrel::settings
