// The General tab and the shared blocks, driven through the widgets: groups, subtitle
// cuts, the typeface texts, switches and pickers, and the shortcut recorder.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include "settings/window/window_support.h"
#include "window/blocks.h"
#include "window/controls.h"
#include "window/elided_text.h"
#include "window/shortcut_views.h"
#include "window/theme.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;

// X key codes (evdev + 8) of the keys the tests press.
constexpr quint32 xK = 45;
constexpr quint32 xW = 25;
constexpr quint32 xEscape = 9;

// The endpoint that each shortcut change or reset posts.
const std::string reloadShortcuts = "/settings/reload-shortcuts";

// Visible groups only, in the order the tab lays them out.
QList<SettingsGroup*> groupsOf(QWidget* tab)
{
    return visibleChildren<SettingsGroup>(tab);
}

// Picks a picker's entry the way a user does: open the pop-up, click the entry.
void choose(QComboBox* picker, int index)
{
    // Opens the real pop-up and waits until its view is shown before clicking. An ASSERT failure
    // here returns from choose only.
    picker->showPopup();
    QAbstractItemView* view = picker->view();
    ASSERT_TRUE(spin_until([&] { return view->isVisible(); }));
    // The click lands on the centre of the entry's rectangle inside the view's viewport.
    QRect entry = view->visualRect(view->model()->index(index, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, entry.center());
    // Waits for the pop-up to close; the result is not checked.
    spin_until([&] { return !view->isVisible(); });
}

ShortcutRecorder* recorderOf(QWidget* window, ShortcutAction action)
{
    // Shortcut rows are named "shortcut-" followed by the action's raw value. A missing row gives
    // nullptr instead of a recorder.
    auto* row = child<ShortcutSettingsRow>(window, QStringLiteral("shortcut-") + rawValue(action));
    return row ? row->recorder() : nullptr;
}

TEST(SettingsBlocks, GroupsShowUpperCasedHeadersAndTheirFootersOnlyWhenGiven)
{
    WindowHarness harness;
    auto& window = harness.open();
    auto groups = groupsOf(window.pane(SettingsSection::general));
    // The General pane holds four visible groups, checked against the header table below.
    ASSERT_EQ(groups.size(), 4);
    // std::nullopt marks the first group, which has no header; the others show their titles
    // upper-cased.
    const std::optional<QString> headers[] = { std::nullopt, QStringLiteral("RECORDING"), QStringLiteral("UPDATES"),
        QStringLiteral("KEYBOARD SHORTCUTS") };
    for (int i = 0; i < 4; ++i) {
        if (headers[i]) {
            ASSERT_NE(groups[i]->header(), nullptr);
            EXPECT_EQ(groups[i]->header()->text(), *headers[i]);
        } else {
            EXPECT_EQ(groups[i]->header(), nullptr) << "a group without header shows only its card";
        }
    }
    // Groups given no footer keep their footer label hidden rather than showing it empty.
    EXPECT_FALSE(groups[0]->footer()->isVisible());
    // The recording footer is built from several sentences. Only its opening and its closing
    // sentence are checked.
    EXPECT_TRUE(groups[1]->footer()->text().endsWith(
        QStringLiteral("This repository has no scene-recording script: start the agent with HAVREL_DEMO_SCENE set to a "
                       "scene's name to play it for capture, then key and export it with your own tools.")))
        << "the footer names no script that does not exist";
    EXPECT_TRUE(groups[1]->footer()->text().startsWith(QStringLiteral("Fills the island's window with chroma magenta "
                                                                      "(#FF00FF)")));
    EXPECT_FALSE(groups[2]->footer()->isVisible());
    EXPECT_EQ(groups[3]->footer()->text(), QStringLiteral("Click a shortcut to rebind it. Press Esc to cancel."));

    // Dividers between rows, never after the last: three rows, two dividers in the first card.
    EXPECT_EQ(visibleChildren<SettingsRowDivider>(groups[0]).size(), 2);
    // Three rows in the first card, matched by the two dividers above.
    EXPECT_EQ(visibleChildren<SettingsRow>(groups[0]).size(), 3);
    // The shortcut card's Reset all row gets no divider before it.
    EXPECT_EQ(visibleChildren<SettingsRowDivider>(groups[3]).size(), 2) << "none before the Reset all row";
}

TEST(SettingsBlocks, ALongSubtitleIsCutInItsMiddleOnTwoLinesAndARowWithoutOneShowsItsTitleAlone)
{
    // The distinct words at the start and end show which parts survive a cut in the middle.
    const QString long_text = QStringLiteral("Beginning of a very long subtitle that goes on and on about nothing in "
                                             "particular, far longer than two lines of a narrow row could ever hold, "
                                             "until it reaches its distinctive END");
    SettingsRow row(QStringLiteral("power"), Qt::green, QStringLiteral("Title"), long_text, nullptr);
    // A narrow width forces the long subtitle past two lines.
    row.resize(360, 80);
    row.show();
    // Events are processed so that layout gives the subtitle its real width before linesAt reads
    // it.
    QCoreApplication::processEvents();
    // linesAt returns the lines drawn at a given width, capped at the label's line limit.
    const QStringList lines = row.subtitle()->linesAt(row.subtitle()->width());
    // The cut keeps both ends, "Beginning" and "END", and puts the ellipsis between them.
    ASSERT_EQ(lines.size(), 2);
    const QString shown = lines.join(u' ');
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Beginning"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("END"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();

    // Text that fits within its limit comes back whole, as a single line.
    ElidedText fits(QStringLiteral("Short enough"), theme::font(11), Qt::gray, 2);
    EXPECT_EQ(fits.linesAt(300), QStringList { QStringLiteral("Short enough") });
    // With a one-line limit and a mono font, a long path is cut in its middle. It keeps the
    // leading '/' and the "json" ending.
    ElidedText oneLine(QStringLiteral("/Users/someone/a/very/deep/folder/of/projects/and/more/file.json"),
        theme::monoFont(11), Qt::gray, 1);
    const QString cut = oneLine.linesAt(150).first();
    EXPECT_TRUE(cut.startsWith(u'/') && cut.endsWith(QStringLiteral("json")) && cut.contains(QStringLiteral("…")))
        << cut.toStdString();

    // A row built with std::nullopt keeps its subtitle label hidden, and the title stands alone.
    SettingsRow bare(QStringLiteral("power"), Qt::green, QStringLiteral("Title"), std::nullopt, nullptr);
    bare.show();
    EXPECT_FALSE(bare.subtitle()->isVisible());
    EXPECT_EQ(bare.title()->text(), QStringLiteral("Title"));
}

TEST(GeneralTab, TypefaceSubtitlesAndLabels)
{
    // The desktop's UI face is the one the tests fix (window_main.cpp).
    const QString overlay = QStringLiteral("Used for every label rendered by the island.");
    const QString install
        = QStringLiteral("Install JetBrains Mono to enable. The agent falls back to DejaVu Sans when missing.");
    // For System the subtitle never depends on whether the face is installed; only an uninstalled
    // JetBrains Mono changes it.
    EXPECT_EQ(GeneralSection::typefaceSubtitle(TypefaceOption::system, true), overlay);
    EXPECT_EQ(GeneralSection::typefaceSubtitle(TypefaceOption::system, false), overlay);
    EXPECT_EQ(GeneralSection::typefaceSubtitle(TypefaceOption::jetbrainsMono, true), overlay);
    EXPECT_EQ(GeneralSection::typefaceSubtitle(TypefaceOption::jetbrainsMono, false), install);
    EXPECT_EQ(GeneralSection::typefaceLabel(TypefaceOption::system, false), QStringLiteral("System (DejaVu Sans)"));
    EXPECT_EQ(GeneralSection::typefaceLabel(TypefaceOption::jetbrainsMono, true), QStringLiteral("JetBrains Mono"));
    EXPECT_EQ(GeneralSection::typefaceLabel(TypefaceOption::jetbrainsMono, false),
        QStringLiteral("JetBrains Mono — not installed"));
    // The iterm option is labelled "Desktop Terminal", not by its enum name.
    EXPECT_EQ(GeneralSection::terminalLabel(TerminalBackendOption::iterm), QStringLiteral("Desktop Terminal"));
    EXPECT_EQ(GeneralSection::terminalLabel(TerminalBackendOption::havrelTerm), QStringLiteral("Havrel Terminal"));

    // Without the face: the picker says so, the subtitle follows the choice.
    WindowHarness harness;
    // The first Options callable answers false, so JetBrains Mono counts as not installed. The
    // last answers true, so Havrel Terminal counts as installed.
    auto& window = harness.open(SettingsSection::general,
        { [] { return false; }, std::nullopt, false, QStringLiteral("0.1.0 (4f3e2d1)"), [] { return true; } });
    auto* picker = child<QComboBox>(&window, QStringLiteral("typefacePicker"));
    ASSERT_NE(picker, nullptr);
    // Entry 1 is JetBrains Mono, labelled as not installed.
    EXPECT_EQ(picker->itemText(1), QStringLiteral("JetBrains Mono — not installed"));
    auto rows = visibleChildren<SettingsRow>(window.pane(SettingsSection::general));
    SettingsRow* typeface = nullptr;
    for (auto* row : rows) {
        if (row->title()->text() == u"Typeface")
            typeface = row;
    }
    ASSERT_NE(typeface, nullptr);
    EXPECT_EQ(typeface->subtitle()->text(), install);
    // Choosing System updates the model and the subtitle, posts one reload-typeface and writes the
    // file.
    choose(picker, 0);
    EXPECT_EQ(harness.model().typeface(), TypefaceOption::system);
    EXPECT_EQ(typeface->subtitle()->text(), overlay);
    EXPECT_EQ(harness.settle(), std::vector<std::string> { "/settings/reload-typeface" });
    EXPECT_NE(harness.read(".havrel/typeface.json").find("\"system\""), std::string::npos);
}

// The updater is not part of this build: the switch says what it keeps and for whom, and
// names the updater's schedule only once an updater program is installed.
TEST(GeneralTab, AutomaticUpdatesSaysWhatItControls)
{
    // Gives an empty QString when no row with that title is visible.
    auto subtitle = [](QWidget* window) {
        for (auto* row : visibleChildren<SettingsRow>(window)) {
            if (row->title()->text() == u"Automatic Updates")
                return row->subtitle()->text();
        }
        return QString();
    };
    WindowHarness harness;
    EXPECT_EQ(subtitle(&harness.open()),
        QStringLiteral("Kept in ~/.havrel/updates.json for the standalone updater, which is not installed."));
    // The window is closed so that the reopened one reads the new file state.
    harness.closeWindow();
    harness.write(".claude/bin/havrel-updater", "#!/bin/sh\n");
    // The updater script is given execute permission before the window is reopened.
    std::filesystem::permissions(harness.homePath() / ".claude/bin/havrel-updater", std::filesystem::perms(0755));
    EXPECT_EQ(subtitle(&harness.open()),
        QStringLiteral("Let havrel-updater check for signed Havrel releases at login and every six hours."));
}

TEST(GeneralTab, PickingTheSelectedChoicePostsNothingAndAnotherWritesAndPostsOnce)
{
    WindowHarness harness;
    auto& window = harness.open();
    auto* terminal = child<QComboBox>(&window, QStringLiteral("terminalPicker"));
    auto* typeface = child<QComboBox>(&window, QStringLiteral("typefacePicker"));
    ASSERT_TRUE(terminal && typeface);
    // With no terminal or typeface file, the pickers open on Desktop Terminal and JetBrains Mono.
    EXPECT_EQ(terminal->currentText(), QStringLiteral("Desktop Terminal"));
    EXPECT_EQ(typeface->currentText(), QStringLiteral("JetBrains Mono"));
    // Re-picking what is already selected (terminal entry 0, typeface entry 1) posts nothing and
    // writes no file.
    choose(terminal, 0);
    choose(typeface, 1);
    EXPECT_TRUE(harness.settle().empty());
    EXPECT_FALSE(harness.exists(".havrel/terminal-backend.json"));
    EXPECT_FALSE(harness.exists(".havrel/typeface.json"));

    // A different choice updates the model, posts one reload and writes the file.
    choose(terminal, 1);
    EXPECT_EQ(terminal->currentText(), QStringLiteral("Havrel Terminal"));
    EXPECT_EQ(harness.model().terminalBackend(), TerminalBackendOption::havrelTerm);
    EXPECT_EQ(harness.settle(), std::vector<std::string> { "/settings/reload-terminal-backend" });
    // The file is written as pretty JSON with a two-space indent and a trailing newline. It holds
    // the raw value "havrel-term".
    EXPECT_EQ(harness.read(".havrel/terminal-backend.json"), "{\n  \"backend\": \"havrel-term\"\n}\n");
}

// Only an installed terminal is offered. A setting that names havrel-term where it is not
// installed shows the desktop's terminal, which the agent uses instead, and the row says so
// until a terminal is chosen.
TEST(GeneralTab, TheTerminalPickerOffersOnlyInstalledTerminalsAndSaysWhenTheAgentFallsBack)
{
    using T = TerminalBackendOption;
    const QString usual = QStringLiteral("Which terminal the agent focuses, lists, and launches sessions in.");
    const QString fallback
        = QStringLiteral("Havrel Terminal is not installed: the agent uses Desktop Terminal instead.");
    // Havrel Terminal is offered only when it is installed. Desktop Terminal is always offered.
    EXPECT_EQ(GeneralSection::terminalOptions(true), (std::vector<T> { T::iterm, T::havrelTerm }));
    EXPECT_EQ(GeneralSection::terminalOptions(false), (std::vector<T> { T::iterm }));
    // setting is what the file says and installed whether Havrel Terminal is present. inUse is the
    // terminal the agent ends up with, and subtitle is what the row shows.
    struct Case {
        T setting;
        bool installed;
        T inUse;
        QString subtitle;
    };
    // Only a havrel-term setting without the terminal installed changes the terminal in use and
    // the subtitle.
    const Case cases[] = {
        { T::iterm, true, T::iterm, usual },
        { T::iterm, false, T::iterm, usual },
        { T::havrelTerm, true, T::havrelTerm, usual },
        { T::havrelTerm, false, T::iterm, fallback },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GeneralSection::terminalInUse(c.setting, c.installed), c.inUse);
        EXPECT_EQ(GeneralSection::terminalSubtitle(c.setting, c.installed), c.subtitle);
    }

    auto terminalRow = [](QWidget* window) -> SettingsRow* {
        for (auto* row : visibleChildren<SettingsRow>(window)) {
            if (row->title()->text() == u"Terminal")
                return row;
        }
        return nullptr;
    };
    auto entries = [](QComboBox* picker) {
        QStringList texts;
        for (int i = 0; i < picker->count(); ++i)
            texts << picker->itemText(i);
        return texts;
    };
    // The last callable answers false, so Havrel Terminal counts as not installed in the first two
    // blocks.
    const SettingsWindow::Options notInstalled { [] { return true; }, std::nullopt, false,
        QStringLiteral("0.1.0 (4f3e2d1)"), [] { return false; } };

    // The setting names havrel-term, which is not installed.
    {
        WindowHarness harness;
        harness.write(".havrel/terminal-backend.json", R"({"backend": "havrel-term"})");
        auto& window = harness.open(SettingsSection::general, notInstalled);
        auto* picker = child<QComboBox>(&window, QStringLiteral("terminalPicker"));
        SettingsRow* row = terminalRow(&window);
        ASSERT_TRUE(picker && row);
        EXPECT_EQ(entries(picker), QStringList { QStringLiteral("Desktop Terminal") }) << "no uninstalled terminal";
        // The picker shows the terminal in use, while the model keeps the stored setting and
        // nothing is posted.
        EXPECT_EQ(picker->currentText(), QStringLiteral("Desktop Terminal")) << "what the agent uses";
        EXPECT_EQ(row->subtitle()->text(), fallback);
        EXPECT_EQ(harness.model().terminalBackend(), T::havrelTerm) << "the setting itself is left as it is";
        EXPECT_TRUE(harness.settle().empty());

        // Choosing the only entry, whose text is already current, still writes and posts, because
        // the stored setting differs from it.
        choose(picker, 0);
        EXPECT_EQ(harness.model().terminalBackend(), T::iterm);
        EXPECT_EQ(row->subtitle()->text(), usual);
        EXPECT_EQ(harness.settle(), std::vector<std::string> { "/settings/reload-terminal-backend" });
        EXPECT_EQ(harness.read(".havrel/terminal-backend.json"), "{\n  \"backend\": \"iterm\"\n}\n");
    }
    // No setting: the desktop's terminal, the only one offered, is already chosen.
    {
        WindowHarness harness;
        auto& window = harness.open(SettingsSection::general, notInstalled);
        auto* picker = child<QComboBox>(&window, QStringLiteral("terminalPicker"));
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(entries(picker), QStringList { QStringLiteral("Desktop Terminal") });
        EXPECT_EQ(terminalRow(&window)->subtitle()->text(), usual);
        // With no file the setting is already the desktop terminal, so re-picking it posts nothing
        // and writes nothing.
        choose(picker, 0);
        EXPECT_TRUE(harness.settle().empty());
        EXPECT_FALSE(harness.exists(".havrel/terminal-backend.json"));
    }
    // Installed: both are offered and the setting shows as it is.
    {
        WindowHarness harness;
        harness.write(".havrel/terminal-backend.json", R"({"backend": "havrel-term"})");
        // Opened with the default Options, both terminals are offered.
        auto& window = harness.open();
        auto* picker = child<QComboBox>(&window, QStringLiteral("terminalPicker"));
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(
            entries(picker), (QStringList { QStringLiteral("Desktop Terminal"), QStringLiteral("Havrel Terminal") }));
        EXPECT_EQ(picker->currentText(), QStringLiteral("Havrel Terminal"));
        EXPECT_EQ(terminalRow(&window)->subtitle()->text(), usual);
    }
}

TEST(GeneralTab, SwitchesWriteTheirFilesAndLaunchAtLoginShowsTheAutostartEntry)
{
    WindowHarness harness;
    auto& window = harness.open();
    auto* login = child<Switch>(&window, QStringLiteral("launchAtLoginSwitch"));
    auto* green = child<Switch>(&window, QStringLiteral("greenScreenSwitch"));
    auto* updates = child<Switch>(&window, QStringLiteral("automaticUpdatesSwitch"));
    ASSERT_TRUE(login && green && updates);
    EXPECT_FALSE(login->isChecked());
    EXPECT_FALSE(green->isChecked());
    // A missing updates.json reads as automatic updates on.
    EXPECT_TRUE(updates->isChecked()) << "no updates.json: automatic updates on";

    // A hidden autostart entry that runs another program counts as off. Switching on replaces it.
    harness.autostart.write_entry("[Desktop Entry]\nType=Application\nExec=other\nHidden=true\n");
    click(login);
    EXPECT_TRUE(login->isChecked()) << "a hidden entry is replaced by one that starts the agent";
    click(login);
    EXPECT_FALSE(login->isChecked());
    // Switching off removes the autostart entry file.
    EXPECT_FALSE(std::filesystem::exists(harness.autostart.entry()));

    click(green);
    EXPECT_TRUE(green->isChecked());
    click(updates);
    EXPECT_FALSE(updates->isChecked());
    // Of the two switches, only green screen posts a reload. The updates switch writes its file
    // and posts nothing.
    EXPECT_EQ(harness.settle(), std::vector<std::string> { "/settings/reload-green-screen" });
    EXPECT_EQ(harness.read(".havrel/green-screen.json"), "{\n  \"enabled\": true\n}\n");
    EXPECT_EQ(harness.read(".havrel/updates.json"), "{\n  \"automatic\": false\n}\n");

    // A directory at the entry's path makes writing the entry fail.
    std::filesystem::create_directories(harness.autostart.entry());
    click(login);
    // When the entry cannot be written, the switch falls back to off within the same click.
    EXPECT_FALSE(login->isChecked()) << "an entry that cannot be written: the switch falls back to off at once";
}

TEST(ShortcutRecorder, ShiftAloneIsIgnoredOptionKRecordsWritesAndPosts)
{
    WindowHarness harness;
    auto& window = harness.open();
    auto* recorder = recorderOf(&window, ShortcutAction::focusLast);
    ASSERT_NE(recorder, nullptr);
    // Before anything is recorded, the label shows the default binding for focusLast.
    EXPECT_EQ(recorder->label(), QStringLiteral("Shift+Super+J"));
    click(recorder);
    ASSERT_TRUE(recorder->recording());
    EXPECT_EQ(recorder->label(), QStringLiteral("Press shortcut…"));

    // The third argument is the modifier state; with Shift alone the key is not recorded.
    pressNativeKey(xK, Qt::Key_K, Qt::ShiftModifier, QStringLiteral("K"));
    EXPECT_TRUE(recorder->recording()) << "shift alone records nothing";
    // Nothing recorded means no shortcuts file is written.
    EXPECT_FALSE(harness.exists(".havrel/shortcuts.json"));

    pressNativeKey(xK, Qt::Key_K, Qt::AltModifier, QStringLiteral("k"));
    EXPECT_FALSE(recorder->recording());
    // The stored combo holds key code 40 with the option modifier, not the X key code 45 that was
    // pressed.
    EXPECT_EQ(recorder->combo(), (KeyCombo { 40, modifiers::option }));
    EXPECT_EQ(recorder->label(), QStringLiteral("Alt+K"));
    EXPECT_EQ(harness.settle(), std::vector<std::string> { reloadShortcuts });
    const std::string file = harness.read(".havrel/shortcuts.json");
    // The file nests the combo under the action's name, with the exact keyCode and modifiers
    // values shown.
    EXPECT_NE(file.find("\"focusLast\": {\n    \"keyCode\": 40,\n    \"modifiers\": 2048\n  }"), std::string::npos)
        << file;
}

TEST(ShortcutRecorder, EscapeCancelsAndCtrlWIsRecordedWhileTheWindowStaysOpen)
{
    WindowHarness harness;
    auto& window = harness.open();
    auto* recorder = recorderOf(&window, ShortcutAction::openPlan);
    ASSERT_NE(recorder, nullptr);
    click(recorder);
    // Escape ends recording even with Meta held, and keeps the old binding.
    pressNativeKey(xEscape, Qt::Key_Escape, Qt::MetaModifier);
    EXPECT_FALSE(recorder->recording()) << "Escape stops recording whatever modifiers are held";
    EXPECT_EQ(recorder->combo(), Shortcuts::defaultBinding(ShortcutAction::openPlan));
    EXPECT_FALSE(harness.exists(".havrel/shortcuts.json"));
    EXPECT_TRUE(harness.settle().empty());

    click(recorder);
    // Ctrl+W is taken by the recorder, so the window stays open.
    pressNativeKey(xW, Qt::Key_W, Qt::ControlModifier, QStringLiteral("\x17"));
    EXPECT_TRUE(window.isVisible()) << "while recording, every key goes to the recorder, Ctrl+W too";
    EXPECT_EQ(recorder->combo(), (KeyCombo { 13, modifiers::control }));
    EXPECT_EQ(recorder->label(), QStringLiteral("Ctrl+W"));
    EXPECT_EQ(harness.settle(), std::vector<std::string> { reloadShortcuts });

    // Not recording, Ctrl+W is the window's again.
    QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
    // Once recording has ended, Ctrl+W hides the window.
    EXPECT_FALSE(window.isVisible());
}

TEST(ShortcutRecorder, NeverStaysListeningAfterItsRowLosesFocusOrTheWindowCloses)
{
    WindowHarness harness;
    auto& window = harness.open();
    auto* first = recorderOf(&window, ShortcutAction::focusLast);
    auto* second = recorderOf(&window, ShortcutAction::focusPrevious);
    ASSERT_TRUE(first && second);

    click(first);
    ASSERT_TRUE(first->recording());
    // Clicking another row stops the first one and starts the second.
    click(second);
    EXPECT_FALSE(first->recording()) << "focus moved to another row";
    EXPECT_TRUE(second->recording());
    // The key press is recorded by the second row only; the first keeps its default.
    pressNativeKey(xK, Qt::Key_K, Qt::AltModifier, QStringLiteral("k"));
    EXPECT_EQ(first->combo(), Shortcuts::defaultBinding(ShortcutAction::focusLast));
    EXPECT_EQ(second->combo(), (KeyCombo { 40, modifiers::option }));

    click(first);
    ASSERT_TRUE(first->recording());
    // Leaving the tab stops recording.
    harness.model().setSection(SettingsSection::data);
    EXPECT_FALSE(first->recording()) << "the tab was left";

    harness.model().setSection(SettingsSection::general);
    click(first);
    ASSERT_TRUE(first->recording());
    // Closing the window stops recording.
    window.close();
    EXPECT_FALSE(first->recording()) << "the window closed";
    // Only the Alt+K on the second row posted; stopping a recording posts nothing.
    EXPECT_EQ(harness.settle(), std::vector<std::string> { reloadShortcuts });
}

TEST(ShortcutRecorder, RowsShowTheirDefaultsAndResetOneOrAll)
{
    WindowHarness harness;
    // Each action loaded from the file must show the label listed in loaded, in order.
    harness.write(".havrel/shortcuts.json",
        R"({"focusLast": {"keyCode": 0, "modifiers": 4096}, "focusPrevious": {"keyCode": 1, "modifiers": 4096},
            "openPlan": {"keyCode": 2, "modifiers": 4096}})");
    auto& window = harness.open();
    const char* defaults[] = { "Shift+Super+J", "Shift+Super+K", "Shift+Super+L" };
    const char* loaded[] = { "Ctrl+A", "Ctrl+S", "Ctrl+D" };
    // defaults and loaded are indexed by the position in allShortcutActions, so their entries
    // follow that order.
    for (std::size_t i = 0; i < allShortcutActions.size(); ++i) {
        auto action = allShortcutActions[i];
        auto* row = child<ShortcutSettingsRow>(&window, QStringLiteral("shortcut-") + rawValue(action));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->title()->text(), shortcutTitle(action));
        EXPECT_EQ(row->subtitle()->text(), QStringLiteral("Default ") + QString::fromUtf8(defaults[i]));
        EXPECT_EQ(row->resetButton()->toolTip(),
            QStringLiteral("Reset to default (") + QString::fromUtf8(defaults[i]) + QStringLiteral(")"));
        EXPECT_EQ(row->recorder()->label(), QString::fromUtf8(loaded[i]));
    }

    auto* openPlan = child<ShortcutSettingsRow>(&window, QStringLiteral("shortcut-openPlan"));
    // Resetting one row restores its default label and posts one reload.
    click(openPlan->resetButton());
    EXPECT_EQ(openPlan->recorder()->label(), QStringLiteral("Shift+Super+L"));
    EXPECT_EQ(harness.settle(), std::vector<std::string> { reloadShortcuts });

    // Reset all posts one reload for each action, whether or not it already had its default.
    click(child<QPushButton>(&window, QStringLiteral("resetAllShortcuts")));
    EXPECT_EQ(harness.settle(),
        (std::vector<std::string> { reloadShortcuts, reloadShortcuts, reloadShortcuts, reloadShortcuts }))
        << "Reset all posts once per action, even for one that already has its default";
    for (std::size_t i = 0; i < allShortcutActions.size(); ++i)
        EXPECT_EQ(recorderOf(&window, allShortcutActions[i])->label(), QString::fromUtf8(defaults[i]));
    // After Reset all, what is saved on disk loads back as the defaults.
    EXPECT_EQ(Shortcuts::load(), Shortcuts::defaults());
}

} // namespace
} // namespace havrel::settings
