// The Planning tab driven through its widgets: no root, a missing or empty projects file,
// projects with their badges, summary and menus, the folder chooser, demo mode and a root
// stored as the empty string.
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include "settings/window/window_support.h"
#include "window/blocks.h"
#include "window/controls.h"
#include "window/elided_text.h"
#include "window/planning_section.h"
#include "window/theme.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;
namespace fs = std::filesystem;

// Takes the path's narrow string form, so widget texts can be compared with paths built by
// `std::filesystem`.
QString qs(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// The Planning pane's widgets, looked up by object name once the window is open. The pointers are
// used for the rest of a test while the harness keeps the window, so later changes to the tab are
// read through the same objects.
struct PlanningTab {
    QWidget* pane;
    SettingsGroup* rootGroup;
    SettingsGroup* projects;
    ElidedText* path;
    ElidedText* subtitle;
    QWidget* reveal;
    QPushButton* clear;
    QPushButton* choose;
};

PlanningTab planningTab(SettingsWindow& window)
{
    QWidget* pane = window.pane(SettingsSection::planning);
    return { pane, child<SettingsGroup>(pane, QStringLiteral("planningRootGroup")),
        child<SettingsGroup>(pane, QStringLiteral("planningProjectsGroup")),
        child<ElidedText>(pane, QStringLiteral("planningRootPath")),
        child<ElidedText>(pane, QStringLiteral("planningRootSubtitle")),
        child<QWidget>(pane, QStringLiteral("revealPlanningRoot")),
        child<QPushButton>(pane, QStringLiteral("clearPlanningRoot")),
        child<QPushButton>(pane, QStringLiteral("choosePlanningRoot")) };
}

// The text of the shown label or elided text with this name.
QString labelText(QWidget* root, const QString& name)
{
    // A shown QLabel wins over a shown ElidedText of the same name. When neither is shown, the
    // result is an empty QString, so a check fails on a mismatched text rather than on a null
    // pointer.
    if (auto shown = visibleChildren<QLabel>(root, name); !shown.isEmpty())
        return shown.first()->text();
    auto shown = visibleChildren<ElidedText>(root, name);
    return shown.isEmpty() ? QString() : shown.first()->text();
}

// Only the `root` key is written. The empty-root test passes "" here to get `{"root": ""}`.
void writeRoot(WindowHarness& harness, const std::string& root)
{
    harness.write(".havrel/planning.json", "{\"root\": \"" + root + "\"}");
}

// The texts of the action menu of a project row, as it opens; `pick` chooses one.
QStringList openProjectMenu(QWidget* row, const QString& pick = {})
{
    // `click` runs the menu's own event loop, and the timer ticks inside that loop. So `texts` is
    // filled before `click` returns, which is what makes the captured reference usable.
    QStringList texts;
    auto* button = child<SymbolButton>(row, QStringLiteral("projectActions"));
    // A row without an actions button gives an empty list, and the comparisons that follow then
    // fail.
    if (!button)
        return texts;
    // The timer has no parent and deletes itself once it has found the menu.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &texts, pick] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // Stopped first, so a later tick cannot act on the same menu while the click below is
        // still being handled.
        poll->stop();
        poll->deleteLater();
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            texts << action->text();
            if (action->text() == pick)
                chosen = action;
        }
        // Clicking the chosen action triggers it and closes the menu. With no pick, or a pick that
        // is not offered, the menu is only closed, so the call just reads the texts.
        if (chosen)
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
        else
            menu->close();
    });
    poll->start();
    click(button);
    return texts;
}

// With no stored root, the projects group is hidden and the root row offers only Choose.
TEST(PlanningTab, NoRootShowsOnlyTheRootGroupWithNotSetAndChoose)
{
    WindowHarness harness;
    auto tab = planningTab(harness.open(SettingsSection::planning));
    EXPECT_TRUE(tab.rootGroup->isVisible());
    EXPECT_EQ(tab.rootGroup->header()->text(), QStringLiteral("PLANNING PROJECT"));
    EXPECT_FALSE(tab.projects->isVisible());
    EXPECT_EQ(tab.path->text(), QStringLiteral("Not set"));
    // The default font family marks an unset root. A set root switches to the mono family, as the
    // next test checks.
    EXPECT_EQ(tab.path->font().family(), theme::font(13).family()) << "the default design when no root is set";
    EXPECT_EQ(tab.subtitle->text(), QStringLiteral("Click Choose… to point at a folder on disk."));
    EXPECT_FALSE(tab.reveal->isVisible());
    EXPECT_FALSE(tab.clear->isVisible());
    EXPECT_TRUE(tab.choose->isVisible());
}

// A root folder with no projects.toml in it.
TEST(PlanningTab, AMissingOrEmptyProjectsFileIsExplainedWithItsPath)
{
    WindowHarness harness;
    TempDir plans;
    writeRoot(harness, plans.path().string());
    auto& window = harness.open(SettingsSection::planning);
    auto tab = planningTab(window);
    const QString toml = qs(plans.path() / "projects.toml");
    ASSERT_TRUE(tab.projects->isVisible());
    EXPECT_EQ(tab.path->text(), qs(plans.path()));
    EXPECT_EQ(tab.path->font().family(), theme::monoFont(13).family());
    // The subtitle shows only the folder's last component, and the path row shows the full path.
    EXPECT_EQ(tab.subtitle->text(), QStringLiteral("Selected folder: ") + qs(plans.path().filename()));
    EXPECT_EQ(labelText(tab.projects, QStringLiteral("emptyTitle")), QStringLiteral("projects.toml not found"));
    EXPECT_EQ(labelText(tab.projects, QStringLiteral("emptyDetail")),
        QStringLiteral("Create ") + toml
            + QStringLiteral(" with [[projects]] blocks listing each project’s name, path, and todo_path."));
    EXPECT_EQ(
        tab.projects->footer()->text(), QStringLiteral("Expected projects.toml at ") + toml + QStringLiteral("."));
    // The icon tells the two empty states apart: here the file is missing, and below it has no
    // entries.
    EXPECT_EQ(visibleChildren<SidebarIcon>(tab.projects).first()->symbol(), QStringLiteral("doc.badge.ellipsis"));

    // The file appears: the tab reads it again when it comes into view.
    std::ofstream(plans.path() / "projects.toml") << "# nothing yet\n[other]\nname = 'x'\n";
    // Moving to another section and back makes the tab read the file again. The file now has a
    // table `[other]` but no `[[projects]]`, so the tab reports "No projects parsed". The footer
    // then also mentions sessions.json.
    harness.model().setSection(SettingsSection::general);
    harness.model().setSection(SettingsSection::planning);
    EXPECT_EQ(labelText(tab.projects, QStringLiteral("emptyTitle")), QStringLiteral("No projects parsed"));
    EXPECT_EQ(labelText(tab.projects, QStringLiteral("emptyDetail")),
        QStringLiteral("The file exists but no [[projects]] entries were found."));
    EXPECT_EQ(visibleChildren<SidebarIcon>(tab.projects).first()->symbol(), QStringLiteral("questionmark.folder"));
    EXPECT_EQ(tab.projects->footer()->text(),
        QStringLiteral("Reads ") + toml + QStringLiteral(". Session counts come from ~/.havrel/sessions.json."));
}

// One existing project with one session, then a second project whose folder is absent.
TEST(PlanningTab, ProjectsWithBadgesSummaryAndMissingFolders)
{
    WindowHarness harness;
    TempDir plans;
    TempDir work;
    fs::create_directory(work.path() / "alpha");
    writeRoot(harness, plans.path().string());
    std::ofstream(plans.path() / "projects.toml")
        << "[[projects]]\nname = 'Alpha'\npath = '" << (work.path() / "alpha").string() << "'\n";
    // A session counts for a project when its cwd lies at or under the project's path. Here
    // `alpha/src` counts for `alpha`.
    harness.write(".havrel/sessions.json", "[{\"cwd\": \"" + (work.path() / "alpha/src").string() + "\"}]");
    auto& window = harness.open(SettingsSection::planning);
    auto tab = planningTab(window);

    auto rows = visibleChildren<QWidget>(tab.projects, QStringLiteral("planningProject"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(labelText(tab.projects, QStringLiteral("summaryLine")), QStringLiteral("1 project · 1 matched session"));
    auto* badge = visibleChildren<QWidget>(rows[0], QStringLiteral("sessionCountBadge")).value(0);
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->toolTip(), QStringLiteral("1 session with a cwd under this project"));
    EXPECT_TRUE(visibleChildren<QWidget>(rows[0], QStringLiteral("missingTag")).isEmpty());
    EXPECT_EQ(visibleChildren<SidebarIcon>(rows[0]).first()->symbol(), QStringLiteral("folder.fill"));
    // Dividers go only between rows, so a single row has none.
    EXPECT_TRUE(visibleChildren<SettingsRowDivider>(tab.projects).isEmpty()) << "no divider under the last row";

    // A second project whose folder is missing, and more sessions; Refresh reads them.
    std::ofstream(plans.path() / "projects.toml", std::ios::app)
        << "[[projects]]\nname = 'Gone'\npath = '" << (work.path() / "gone").string() << "'\n";
    // Three cwds: `alpha` and `alpha/x` match, but `alphabet` does not, even though it starts with
    // the same characters. That makes the badge count 2, and the summary's matched total 2.
    harness.write(".havrel/sessions.json",
        "[{\"cwd\": \"" + (work.path() / "alpha").string() + "\"}, {\"cwd\": \"" + (work.path() / "alpha/x").string()
            + "\"}, {\"cwd\": \"" + (work.path() / "alphabet").string() + "\"}]");
    // Refresh reads both projects.toml and sessions.json again, without leaving the section.
    click(child<QPushButton>(tab.projects, QStringLiteral("refreshPlanning")));
    rows = visibleChildren<QWidget>(tab.projects, QStringLiteral("planningProject"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(
        labelText(tab.projects, QStringLiteral("summaryLine")), QStringLiteral("2 projects · 2 matched sessions"));
    EXPECT_EQ(visibleChildren<QWidget>(rows[0], QStringLiteral("sessionCountBadge")).first()->toolTip(),
        QStringLiteral("2 sessions with a cwd under this project"));
    // A project with no sessions shows an em dash label with no tooltip, rather than the badge.
    auto* none = qobject_cast<QLabel*>(visibleChildren<QWidget>(rows[1], QStringLiteral("sessionCountBadge")).first());
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text(), QStringLiteral("—"));
    EXPECT_TRUE(none->toolTip().isEmpty());
    EXPECT_EQ(visibleChildren<QWidget>(rows[1], QStringLiteral("missingTag")).size(), 1);
    EXPECT_EQ(visibleChildren<SidebarIcon>(rows[1]).first()->symbol(), QStringLiteral("folder.badge.questionmark"));
    // Two rows give one divider.
    EXPECT_EQ(visibleChildren<SettingsRowDivider>(tab.projects).size(), 1);
}

TEST(PlanningTab, ProjectMenusOfferWhatExistsAndOpenItThroughXdgOpen)
{
    // The opener records each URL it is asked to open. `opened(n)` is called after each choice, so
    // each start finishes before the next one, and the returned list keeps their order.
    FakeOpener opener;
    WindowHarness harness;
    TempDir plans;
    TempDir work;
    fs::create_directory(work.path() / "alpha");
    std::ofstream(work.path() / "alpha/TODO.toml") << "";
    writeRoot(harness, plans.path().string());
    std::ofstream(plans.path() / "projects.toml")
        << "[[projects]]\nname = 'Alpha'\npath = '" << (work.path() / "alpha").string() << "'\ntodo_path = '"
        << (work.path() / "alpha/TODO.toml").string() << "'\n[[projects]]\nname = 'Gone'\npath = '/nonexistent/gone'\n"
        << "todo_path = '/nonexistent/gone/TODO.toml'\n";
    auto& window = harness.open(SettingsSection::planning);
    auto tab = planningTab(window);
    auto rows = visibleChildren<QWidget>(tab.projects, QStringLiteral("planningProject"));
    ASSERT_EQ(rows.size(), 2);

    // Menu entries depend on what exists on disk. With both the folder and the plan file missing,
    // only Copy Path is left.
    EXPECT_EQ(openProjectMenu(rows[1]), QStringList { QStringLiteral("Copy Path") })
        << "a missing folder and plan file offer only the copy";
    EXPECT_EQ(openProjectMenu(rows[0]),
        (QStringList { QStringLiteral("Show Project in File Manager"), QStringLiteral("Open TODO.toml"),
            QStringLiteral("Show TODO in File Manager"), QStringLiteral("Copy Path") }));

    openProjectMenu(rows[0], QStringLiteral("Copy Path"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), qs(work.path() / "alpha"));
    // Each start is waited for, so the log keeps their order. No file manager answers on the
    // session bus here, so "Show" opens the folder that holds the item.
    openProjectMenu(rows[0], QStringLiteral("Show Project in File Manager"));
    opener.opened(1);
    openProjectMenu(rows[0], QStringLiteral("Open TODO.toml"));
    opener.opened(2);
    openProjectMenu(rows[0], QStringLiteral("Show TODO in File Manager"));
    opener.opened(3);
    click(tab.reveal);
    const std::string alpha = "file://" + (work.path() / "alpha").string();
    EXPECT_EQ(opener.opened(4),
        (std::vector<std::string> { "file://" + work.path().string(), alpha + "/TODO.toml", alpha,
            "file://" + plans.path().parent_path().string() }));
}

// Cancel leaves the model, the file and the requests untouched. Choose stores the folder and asks
// for one planning reload, and Clear asks for another.
TEST(PlanningTab, ChooseTakesTheFolderFromTheDialogAndCancelChangesNothing)
{
    WindowHarness harness;
    TempDir first;
    TempDir chosen;
    writeRoot(harness, first.path().string());
    auto& window = harness.open(SettingsSection::planning);
    auto tab = planningTab(window);

    QString openedIn;
    // The callback runs on the dialog while it is modal. `reject` ends the dialog, which lets
    // `click` return.
    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Planning Project Folder"));
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Choose"));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        openedIn = dialog->directory().absolutePath();
        dialog->reject();
    });
    click(tab.choose);
    EXPECT_EQ(openedIn, qs(first.path())) << "the dialog opens in the current root";
    EXPECT_EQ(harness.model().planningRoot(), qs(first.path()));
    // An empty list means the cancelled dialog sent no request.
    EXPECT_TRUE(harness.settle().empty());

    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(qs(chosen.path()));
        click(dialogButton(dialog, QStringLiteral("Choose")));
    });
    click(tab.choose);
    EXPECT_EQ(harness.model().planningRoot(), qs(chosen.path()));
    EXPECT_EQ(tab.path->text(), qs(chosen.path()));
    // The chosen root is saved in planning.json and followed by one `/settings/reload-planning`
    // request.
    EXPECT_EQ(harness.settle(), std::vector<std::string> { "/settings/reload-planning" });
    EXPECT_NE(harness.read(".havrel/planning.json").find(chosen.path().string()), std::string::npos);

    // Clearing deletes planning.json instead of writing an empty root, and the projects group
    // hides again.
    click(tab.clear);
    EXPECT_FALSE(harness.model().planningRoot().has_value());
    EXPECT_FALSE(harness.exists(".havrel/planning.json"));
    EXPECT_FALSE(tab.projects->isVisible());
    EXPECT_EQ(
        harness.settle(), (std::vector<std::string> { "/settings/reload-planning", "/settings/reload-planning" }));
}

// In demo mode the tab shows a fixed root and fixed projects, and Clear and Choose leave both the
// display and the files unchanged.
TEST(PlanningTab, DemoModeKeepsItsRootAndProjectsWhateverIsChosenOrCleared)
{
    WindowHarness harness;
    harness.write(".havrel/demo-mode.json", R"({"enabled": true})");
    TempDir chosen;
    auto& window = harness.open(SettingsSection::planning);
    auto tab = planningTab(window);
    const QString demoRoot = QStringLiteral("/Users/demo/workspace/planning");
    EXPECT_EQ(tab.path->text(), demoRoot);
    auto rows = visibleChildren<QWidget>(tab.projects, QStringLiteral("planningProject"));
    ASSERT_EQ(rows.size(), 3);
    for (auto* row : rows)
        EXPECT_TRUE(visibleChildren<QWidget>(row, QStringLiteral("missingTag")).isEmpty())
            << "demo projects count as existing without a file-system test";
    EXPECT_EQ(
        labelText(tab.projects, QStringLiteral("summaryLine")), QStringLiteral("3 projects · 4 matched sessions"));

    click(tab.clear);
    EXPECT_EQ(tab.path->text(), demoRoot);
    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(qs(chosen.path()));
        click(dialogButton(dialog, QStringLiteral("Choose")));
    });
    click(tab.choose);
    EXPECT_EQ(tab.path->text(), demoRoot);
    EXPECT_EQ(visibleChildren<QWidget>(tab.projects, QStringLiteral("planningProject")).size(), 3);
    EXPECT_FALSE(harness.exists(".havrel/planning.json"));
    // Neither the ignored Clear nor the ignored Choose sends a reload request.
    EXPECT_TRUE(harness.settle().empty());
}

// `{"root": ""}` is a stored root, so the projects group, reveal and clear all show. But the path
// row falls back to "Not set", and the empty detail names no path.
TEST(PlanningTab, ARootStoredAsTheEmptyStringCountsAsPresentButReadsNotSet)
{
    FakeOpener opener;
    WindowHarness harness;
    writeRoot(harness, "");
    auto& window = harness.open(SettingsSection::planning);
    auto tab = planningTab(window);
    EXPECT_TRUE(tab.projects->isVisible());
    EXPECT_EQ(tab.path->text(), QStringLiteral("Not set"));
    EXPECT_EQ(tab.subtitle->text(), QStringLiteral("Click Choose… to point at a folder on disk."));
    EXPECT_TRUE(tab.reveal->isVisible());
    EXPECT_TRUE(tab.clear->isVisible());
    // The footer needs a root path to name, so it stays hidden for an empty one, unlike the
    // missing-file case above.
    EXPECT_FALSE(tab.projects->footer()->isVisible());
    EXPECT_EQ(labelText(tab.projects, QStringLiteral("emptyDetail")),
        QStringLiteral(
            "Create projects.toml with [[projects]] blocks listing each project’s name, path, and todo_path."));
    click(tab.reveal);
    QTest::qWait(100);
    // No log file means the opener was never started. The 100 ms wait gives a start that should
    // not happen the time to show up.
    EXPECT_FALSE(fs::exists(opener.log())) << "the reveal button does nothing for an empty root";
}

// The tab's text helpers, called directly without a window.
TEST(PlanningTab, TextsOfTheRootRowAndTheSummary)
{
    EXPECT_EQ(PlanningPathRow::displayPath(std::nullopt), QStringLiteral("Not set"));
    // An empty string reads the same as no root at all.
    EXPECT_EQ(PlanningPathRow::displayPath(QString()), QStringLiteral("Not set"));
    EXPECT_EQ(PlanningPathRow::displayPath(QStringLiteral("/w/plans")), QStringLiteral("/w/plans"));
    // A trailing slash is dropped before the last component is taken, while the root `/` is kept
    // as `/`.
    EXPECT_EQ(PlanningPathRow::subtitle(QStringLiteral("/w/plans/")), QStringLiteral("Selected folder: plans"));
    EXPECT_EQ(PlanningPathRow::subtitle(QStringLiteral("/")), QStringLiteral("Selected folder: /"));
    // With no root, there is no footer.
    EXPECT_EQ(PlanningSection::footerForProjects(std::nullopt, false), std::nullopt);
    QList<PlanningProject> projects;
    EXPECT_EQ(PlanningSection::summaryLine(projects), QStringLiteral("0 projects · 0 matched sessions"));
    // The summary adds up the session counts (the fifth field) across rows. Here 3 + 0 + 0 gives
    // "3 matched sessions", while the project count is the number of rows, also 3.
    projects.push_back({ QUuid::createUuid(), QStringLiteral("a"), {}, {}, 3, std::nullopt });
    projects.push_back({ QUuid::createUuid(), QStringLiteral("b"), {}, {}, 0, std::nullopt });
    projects.push_back({ QUuid::createUuid(), QStringLiteral("c"), {}, {}, 0, std::nullopt });
    EXPECT_EQ(PlanningSection::summaryLine(projects), QStringLiteral("3 projects · 3 matched sessions"));
}

} // namespace
} // namespace havrel::settings
