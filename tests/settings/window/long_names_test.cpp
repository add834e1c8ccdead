// The tabs at the window's minimum size with an 80-character project name, a 120-character
// folder and the longest key labels: every control stays inside the pane, long texts are
// elided (paths in their middle) and the pane never needs to scroll sideways.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "settings/window/window_support.h"
#include "window/blocks.h"
#include "window/elided_text.h"
#include "window/window_frame.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;
namespace fs = std::filesystem;

const std::string longName(80, 'N');

// A folder with a 120-character name under `base`, made on disk.
fs::path longFolder(const fs::path& base)
{
    std::string name;
    for (int part = 0; name.size() < 120; ++part)
        name += "folder-part-" + std::to_string(part) + "-";
    name.resize(120);
    const fs::path folder = base / name;
    fs::create_directories(folder);
    return folder;
}

// Everything a user reads or presses, shown on the pane.
QList<QWidget*> shownItems(QWidget* pane)
{
    QList<QWidget*> items;
    for (auto* widget : pane->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(pane))
            continue;
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget)
            || qobject_cast<QPlainTextEdit*>(widget) || qobject_cast<QLabel*>(widget)
            || qobject_cast<ElidedText*>(widget))
            items.push_back(widget);
    }
    return items;
}

QString describe(QWidget* widget)
{
    if (auto* elided = qobject_cast<ElidedText*>(widget))
        return elided->objectName() + " \"" + elided->text().left(40) + "\"";
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->objectName() + " \"" + label->text().left(40) + "\"";
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->objectName() + " \"" + button->text() + "\"";
    return widget->objectName() + " (" + widget->metaObject()->className() + ")";
}

struct LongNamesCase {
    const char* name;
    SettingsSection section;
    QStringList controls; // object names that must be on screen
    bool showsFolder = true;
    bool picture = true; // compared with a golden, scrolled to the end when it shows no folder
};

class LongNames : public ::testing::TestWithParam<LongNamesCase> { };

TEST_P(LongNames, EveryControlStaysOnScreenAtTheMinimumSize)
{
    // A fixed home, so the picture shows the same paths on every run.
    WindowHarness harness(std::string("long-names-") + GetParam().name);
    const fs::path folder = longFolder(harness.homePath() / "work");
    ASSERT_EQ(folder.filename().string().size(), 120u);
    const fs::path root = longFolder(harness.homePath() / "plans");
    harness.write(".havrel/planning.json", "{\"root\": \"" + root.string() + "\"}");
    std::ofstream(root / "projects.toml")
        << "[[projects]]\nname = '" << longName << "'\npath = '" << folder.string() << "'\n";
    harness.write(".havrel/sessions.json", "[{\"cwd\": \"" + folder.string() + "\"}]");
    harness.write(".claude/browser-patterns.json", "{\"" + folder.string() + "\": [\"https://example.com/*\"]}");
    // The longest labels a binding can have: all four modifiers and a named key.
    harness.write(".havrel/shortcuts.json",
        R"({"focusLast": {"keyCode": 121, "modifiers": 6912}, "focusPrevious": {"keyCode": 116, "modifiers": 6912},
            "openPlan": {"keyCode": 121, "modifiers": 6912}})");

    auto& window = harness.open(GetParam().section);
    window.resize(WindowFrame::minimumSize);
    QTest::qWait(20);
    QCoreApplication::processEvents();
    ASSERT_EQ(window.size(), WindowFrame::minimumSize);

    auto* pane = window.pane(GetParam().section);
    QWidget* viewport = pane->viewport();
    EXPECT_LE(pane->widget()->width(), viewport->width()) << "the pane's content is no wider than its view";
    EXPECT_LE(pane->widget()->minimumSizeHint().width(), viewport->width());

    for (QWidget* item : shownItems(pane)) {
        const QRect onViewport(item->mapTo(viewport, QPoint(0, 0)), item->size());
        EXPECT_GE(onViewport.left(), 0) << describe(item).toStdString();
        EXPECT_LE(onViewport.right(), viewport->width() - 1) << describe(item).toStdString();
        EXPECT_GT(item->width(), 0) << describe(item).toStdString();
    }
    for (const QString& name : GetParam().controls) {
        auto shown = visibleChildren<QWidget>(pane, name);
        ASSERT_FALSE(shown.isEmpty()) << name.toStdString();
        const QRect onViewport(shown.first()->mapTo(viewport, QPoint(0, 0)), shown.first()->size());
        EXPECT_TRUE(QRect(QPoint(0, 0), QSize(viewport->width(), pane->widget()->height())).contains(onViewport))
            << name.toStdString();
    }

    // The long texts are cut with an ellipsis; a path keeps its start and its end.
    bool sawPath = false;
    for (auto* text : visibleChildren<ElidedText>(pane)) {
        const QString shown = text->displayedText();
        if (text->text() == QString::fromStdString(folder.string())) {
            sawPath = true;
            EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
            EXPECT_TRUE(shown.startsWith(QString::fromStdString(folder.string().substr(0, 6)))) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith(QString::fromStdString(folder.string().substr(folder.string().size() - 6))))
                << shown.toStdString();
        }
        if (text->text() == QString::fromStdString(longName)) {
            EXPECT_TRUE(shown.endsWith(QStringLiteral("…"))) << shown.toStdString();
        }
    }
    EXPECT_EQ(sawPath, GetParam().showsFolder) << "the folder is shown";
    if (GetParam().picture) {
        if (!GetParam().showsFolder)
            pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
        EXPECT_TRUE(matchesGolden(screenshot(&window), std::string("long-names-") + GetParam().name, 24, 40));
    }
}

INSTANTIATE_TEST_SUITE_P(Tabs, LongNames,
    ::testing::Values(
        LongNamesCase { "planning", SettingsSection::planning,
            { QStringLiteral("choosePlanningRoot"), QStringLiteral("clearPlanningRoot"),
                QStringLiteral("revealPlanningRoot"), QStringLiteral("sessionCountBadge"),
                QStringLiteral("projectActions"), QStringLiteral("summaryLine"), QStringLiteral("refreshPlanning") } },
        LongNamesCase { "browser", SettingsSection::browser,
            { QStringLiteral("savePatterns"), QStringLiteral("patternEditor"), QStringLiteral("projectRoot") } },
        LongNamesCase { "general", SettingsSection::general,
            { QStringLiteral("shortcut-focusLast"), QStringLiteral("resetAllShortcuts") }, false },
        LongNamesCase { "data", SettingsSection::data, {}, false, false },
        LongNamesCase { "about", SettingsSection::about, {}, false, false }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace havrel::settings
