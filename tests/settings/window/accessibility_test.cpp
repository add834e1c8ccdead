// The window through Qt's accessibility interface, what a screen reader reads over AT-SPI:
// every control of every tab has a name; a row's control is named by the row's title and
// described by its subtitle; a shortcut recorder describes the keys it shows, after a rebind
// too.
#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include "settings/window/window_support.h"
#include "window/blocks.h"
#include "window/controls.h"
#include "window/elided_text.h"
#include "window/shortcut_views.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;

QString accessibleText(QWidget* widget, QAccessible::Text kind)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(kind) : QString();
}

// The text of the label that labels the widget (a screen reader's "labelled by").
QString labelledBy(QWidget* widget)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    if (!face)
        return {};
    for (const auto& [label, relation] : face->relations(QAccessible::Label))
        return label->text(QAccessible::Name);
    return {};
}

struct NamedControl {
    QString name;
    QString description;
    QString label;
};

// The name, description and label of the one control of each row of the pane that has one,
// by the row's title.
std::map<QString, NamedControl> rowControls(QWidget* pane)
{
    std::map<QString, NamedControl> found;
    for (auto* row : visibleChildren<SettingsRow>(pane)) {
        for (auto* control : row->findChildren<QWidget*>()) {
            if (control->focusPolicy() == Qt::NoFocus || !control->isVisibleTo(row))
                continue;
            found[row->title()->text()] = { accessibleText(control, QAccessible::Name),
                accessibleText(control, QAccessible::Description), labelledBy(control) };
            break;
        }
    }
    return found;
}

TEST(Accessibility, GeneralTabControlsAreNamedByTheirRows)
{
    WindowHarness harness;
    auto& window = harness.open(SettingsSection::general);
    const auto controls = rowControls(window.pane(SettingsSection::general));
    const QString j = QStringLiteral("Shift+Super+J");
    const QString k = QStringLiteral("Shift+Super+K");
    const QString l = QStringLiteral("Shift+Super+L");
    // A switch or recorder is named by its row; a picker, as Qt names one on Linux, by the
    // choice it shows, with the row's title as the label it is labelled by.
    const std::map<QString, NamedControl> expected {
        { "Launch at Login",
            { "Launch at Login", "Start the notification agent at login (XDG autostart entry).", {} } },
        { "Typeface", { "JetBrains Mono", "Used for every label rendered by the island.", "Typeface" } },
        { "Terminal",
            { "Desktop Terminal", "Which terminal the agent focuses, lists, and launches sessions in.", "Terminal" } },
        { "Marketing Recording Mode",
            { "Marketing Recording Mode",
                "Render the overlay on solid magenta so it can be keyed for transparent marketing footage.", {} } },
        { "Automatic Updates",
            { "Automatic Updates", "Kept in ~/.havrel/updates.json for the standalone updater, which is not installed.",
                {} } },
        { "Focus next notification", { "Focus next notification", j + ", Default " + j, {} } },
        { "Focus previous notification", { "Focus previous notification", k + ", Default " + k, {} } },
        { "Open Planning tab", { "Open Planning tab", l + ", Default " + l, {} } },
    };
    ASSERT_EQ(controls.size(), expected.size());
    for (const auto& [title, control] : expected) {
        ASSERT_TRUE(controls.count(title)) << title.toStdString();
        EXPECT_EQ(controls.at(title).name, control.name) << title.toStdString();
        EXPECT_EQ(controls.at(title).description, control.description) << title.toStdString();
        EXPECT_EQ(controls.at(title).label, control.label) << title.toStdString();
    }
    auto* reset = visibleChildren<ShortcutSettingsRow>(window.pane(SettingsSection::general)).first()->resetButton();
    EXPECT_EQ(accessibleText(reset, QAccessible::Name), "Reset to default (" + j + ")");
    EXPECT_EQ(accessibleText(reset, QAccessible::Description), QStringLiteral("Focus next notification"));
}

TEST(Accessibility, ARecorderDescribesTheKeysItShowsAfterARebind)
{
    WindowHarness harness;
    auto& window = harness.open(SettingsSection::general);
    auto* row = visibleChildren<ShortcutSettingsRow>(window.pane(SettingsSection::general)).first();
    ShortcutRecorder* recorder = row->recorder();
    const KeyCombo rebound { 35, modifiers::control | modifiers::option }; // P
    harness.model().rebindShortcut(ShortcutAction::focusLast, rebound);
    EXPECT_EQ(accessibleText(recorder, QAccessible::Description), QStringLiteral("Ctrl+Alt+P, Default Shift+Super+J"));
    click(recorder);
    EXPECT_TRUE(accessibleText(recorder, QAccessible::Description).startsWith(QStringLiteral("Press shortcut…, ")));
    click(recorder);
    EXPECT_EQ(accessibleText(recorder, QAccessible::Name), QStringLiteral("Focus next notification"));
}

TEST(Accessibility, ARowButtonWithItsOwnTextIsNamedWithItAndTheRow)
{
    WindowHarness harness;
    auto& window = harness.open(SettingsSection::data);
    const auto controls = rowControls(window.pane(SettingsSection::data));
    ASSERT_TRUE(controls.count(QStringLiteral("Sessions")));
    EXPECT_EQ(controls.at(QStringLiteral("Sessions")).name, QStringLiteral("Clear Sessions"));
    EXPECT_TRUE(controls.at(QStringLiteral("Sessions")).description.contains(QStringLiteral(" stored · ")));
    ASSERT_TRUE(controls.count(QStringLiteral("Claude & Codex Hooks")));
    EXPECT_EQ(
        controls.at(QStringLiteral("Claude & Codex Hooks")).name, QStringLiteral("Uninstall Claude & Codex Hooks"));
}

// Every control a user can reach on every tab (demo mode fills Planning and Browser
// Patterns) has a name; the projects' menus and editors are named after their projects.
TEST(Accessibility, EveryControlOfEveryTabHasAName)
{
    WindowHarness harness;
    harness.write(".havrel/demo-mode.json", R"({"enabled": true})");
    auto& window = harness.open(SettingsSection::general);
    int checked = 0;
    for (auto section : allSettingsSections) {
        harness.model().setSection(section);
        QWidget* pane = window.pane(section);
        for (auto* control : pane->findChildren<QWidget*>()) {
            const bool isControl = qobject_cast<QAbstractButton*>(control) || qobject_cast<QComboBox*>(control)
                || qobject_cast<QPlainTextEdit*>(control);
            if (!isControl || !control->isVisibleTo(pane) || !control->isEnabled()
                || control->focusPolicy() == Qt::NoFocus)
                continue;
            ++checked;
            EXPECT_FALSE(accessibleText(control, QAccessible::Name).isEmpty())
                << rawValue(section).toStdString() << ": " << control->objectName().toStdString() << " ("
                << control->metaObject()->className() << ")";
        }
    }
    EXPECT_GT(checked, 20);
    harness.model().setSection(SettingsSection::planning);
    auto* actions = visibleChildren<QWidget>(window.pane(SettingsSection::planning), "projectActions").value(0);
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(accessibleText(actions, QAccessible::Name), QStringLiteral("Inventory Service"));
    EXPECT_EQ(
        accessibleText(actions, QAccessible::Description), QStringLiteral("/Users/demo/workspace/inventory-service"));
    harness.model().setSection(SettingsSection::browser);
    auto* editor = visibleChildren<QWidget>(window.pane(SettingsSection::browser), "patternEditor").value(0);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(accessibleText(editor, QAccessible::Name), QStringLiteral("docs-site"));
    EXPECT_EQ(accessibleText(editor, QAccessible::Description), QStringLiteral("/Users/demo/workspace/docs-site"));
}

} // namespace
} // namespace havrel::settings
