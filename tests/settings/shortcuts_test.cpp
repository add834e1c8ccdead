// Tests of the shortcut bindings: the file, the labels, the recorder's key rules and the hot-key table.
#include <set>

#include <gtest/gtest.h>

#include "core/shortcut_recorder.h"
#include "core/shortcuts.h"
#include "src/common/keycodes.h"
#include "support/temp_home.h"

namespace havrel::settings {
namespace {

using havrel::testing::TempHome;

// The two modifiers every default binding uses. The file cases below write this mask as 768, and
// 88 shows it labelled Shift+Super.
constexpr uint32_t cmd_shift = modifiers::command | modifiers::shift;

// Builds a KeyCombo by brace initialisation from a key code and a modifier mask, so the case
// tables below stay one line per binding.
KeyCombo combo(uint32_t code, uint32_t mods)
{
    return { code, mods };
}

TEST(Shortcuts, ReadsTheFile)
{
    const ShortcutBindings defaults = Shortcuts::defaults();
    // A null content means no file is written at all. An empty expected means load() gives no
    // bindings, because the file is absent or was discarded.
    struct Case {
        const char* name;
        const char* content; // nullptr: no file
        std::optional<ShortcutBindings> expected;
    };
    // With no override, the defaults are 38 (J) for focusLast, 40 (K) for focusPrevious and 37 (L)
    // for openPlan, all with cmd_shift. A good file changes only the actions it names:
    // openBrowsers 35/768 moves openPlan to 35 and leaves the other two at their defaults. Any
    // malformed entry rejects the whole file, even one under an unknown key. A value must be a
    // whole number from 0 to 4294967295, so 4294967296, -1 and 1.5 each fail.
    const Case cases[] = {
        { "no file", nullptr, std::nullopt },
        { "the old name of openPlan", R"({"openBrowsers":{"keyCode":35,"modifiers":768}})",
            ShortcutBindings { { ShortcutAction::focusLast, combo(38, cmd_shift) },
                { ShortcutAction::focusPrevious, combo(40, cmd_shift) },
                { ShortcutAction::openPlan, combo(35, cmd_shift) } } },
        { "the old name of focusPrevious", R"({"openSessions":{"keyCode":1,"modifiers":4096}})",
            ShortcutBindings { { ShortcutAction::focusLast, combo(38, cmd_shift) },
                { ShortcutAction::focusPrevious, combo(1, modifiers::control) },
                { ShortcutAction::openPlan, combo(37, cmd_shift) } } },
        { "an action's own key wins over its old name",
            R"({"openSessions":{"keyCode":1,"modifiers":256},"focusPrevious":{"keyCode":2,"modifiers":256}})",
            ShortcutBindings { { ShortcutAction::focusLast, combo(38, cmd_shift) },
                { ShortcutAction::focusPrevious, combo(2, modifiers::command) },
                { ShortcutAction::openPlan, combo(37, cmd_shift) } } },
        { "a key of no action is ignored",
            R"({"foo":{"keyCode":1,"modifiers":256},"focusLast":{"keyCode":0,"modifiers":2048}})",
            ShortcutBindings { { ShortcutAction::focusLast, combo(0, modifiers::option) },
                { ShortcutAction::focusPrevious, combo(40, cmd_shift) },
                { ShortcutAction::openPlan, combo(37, cmd_shift) } } },
        { "a missing field discards the file",
            R"({"focusLast":{"keyCode":0},"openPlan":{"keyCode":1,"modifiers":256}})", std::nullopt },
        { "a negative number discards the file", R"({"focusLast":{"keyCode":-1,"modifiers":256}})", std::nullopt },
        { "a number beyond 32 bits discards the file", R"({"focusLast":{"keyCode":4294967296,"modifiers":256}})",
            std::nullopt },
        { "a fraction discards the file", R"({"focusLast":{"keyCode":1.5,"modifiers":256}})", std::nullopt },
        { "a bad entry of no action discards the file", R"({"foo":1,"focusLast":{"keyCode":0,"modifiers":256}})",
            std::nullopt },
        { "the largest 32-bit numbers", R"({"openPlan":{"keyCode":4294967295,"modifiers":4294967295}})",
            ShortcutBindings { { ShortcutAction::focusLast, combo(38, cmd_shift) },
                { ShortcutAction::focusPrevious, combo(40, cmd_shift) },
                { ShortcutAction::openPlan, combo(4294967295u, 4294967295u) } } },
        { "not an object", "[]", std::nullopt },
    };
    // Each case gets a fresh home, so a file written for one case cannot be read by the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // The "no file" case skips the write, so load() meets a missing file rather than an empty
        // one.
        if (c.content)
            home.write(".havrel/shortcuts.json", c.content);
        // The values are compared as optionals, so a discarded file must give nullopt and not the
        // defaults.
        EXPECT_EQ(Shortcuts::load(), c.expected);
    }
}

TEST(Shortcuts, SavesTheThreeActionKeysOnly)
{
    TempHome home;
    // Only the old name openBrowsers is written, so after loading, openPlan holds 35 and the other
    // two actions hold their defaults.
    home.write(".havrel/shortcuts.json", R"({"openBrowsers":{"keyCode":35,"modifiers":768}})");
    Shortcuts shortcuts(*Shortcuts::load());
    shortcuts.save();
    // The expected text has the keys in alphabetical order, two-space indentation and a closing
    // newline. openBrowsers does not appear, although it was the only key read.
    EXPECT_EQ(home.read(".havrel/shortcuts.json"),
        "{\n"
        "  \"focusLast\": {\n    \"keyCode\": 38,\n    \"modifiers\": 768\n  },\n"
        "  \"focusPrevious\": {\n    \"keyCode\": 40,\n    \"modifiers\": 768\n  },\n"
        "  \"openPlan\": {\n    \"keyCode\": 35,\n    \"modifiers\": 768\n  }\n"
        "}\n")
        << "the old name is not written back";
    // Key 35 with mask 768 shows as Shift+Super+P, which ties the numbers in the file to the
    // labels.
    EXPECT_EQ(combo(35, 768).display(), "Shift+Super+P");
}

TEST(Shortcuts, ResetPublishesAndSaves)
{
    TempHome home;
    // Only focusLast is bound here, and binding() falls back to the default for any action the
    // bindings lack.
    Shortcuts shortcuts({ { ShortcutAction::focusLast, combo(0, modifiers::control) } });
    EXPECT_EQ(shortcuts.binding(ShortcutAction::openPlan), combo(37, cmd_shift))
        << "a missing action shows its default";
    int changed = 0;
    // Counts each emission of bindingsChanged, so the check after reset sees exactly how many
    // times it was published.
    QObject::connect(&shortcuts, &Shortcuts::bindingsChanged, [&] { ++changed; });
    shortcuts.reset(ShortcutAction::focusLast);
    EXPECT_EQ(changed, 1);
    // Reset must also write the file. Loading it gives the full default set, so the save writes
    // all three actions and not only the one that was reset.
    EXPECT_EQ(Shortcuts::load(), Shortcuts::defaults());
}

// Unknown bits in the mask, such as 0x4000 and 0x1 below, add nothing to the label. A key code
// with no name is shown as its number in angle brackets, e.g. ⟨65⟩ or ⟨70000⟩.
TEST(KeyCombo, Labels)
{
    struct Case {
        KeyCombo combo;
        QString label;
    };
    // As the desktop names them: Shift, Ctrl, Alt, Super in that order, then the key.
    const Case cases[] = {
        { combo(38, cmd_shift), "Shift+Super+J" },
        { combo(40, cmd_shift), "Shift+Super+K" },
        { combo(37, cmd_shift), "Shift+Super+L" },
        { combo(35, modifiers::control | modifiers::option), "Ctrl+Alt+P" },
        { combo(36, modifiers::control), "Ctrl+Return" },
        { combo(122, cmd_shift), "Shift+Super+F1" },
        { combo(0, 0x1000 | 0x800 | 0x200 | 0x100), "Shift+Ctrl+Alt+Super+A" },
        { combo(0, 0x100 | 0x1000 | 0x4000 | 0x1), "Ctrl+Super+A" },
        { combo(49, modifiers::option), "Alt+Space" },
        { combo(48, modifiers::option), "Alt+Tab" },
        { combo(51, modifiers::control), "Ctrl+Backspace" },
        { combo(53, 0), "Escape" },
        { combo(123, 0), "Left" },
        { combo(126, 0), "Up" },
        { combo(116, 0), "Page Up" },
        { combo(117, 0), "Delete" },
        { combo(111, 0), "F12" },
        { combo(27, 0), "-" },
        { combo(42, 0), "\\" },
        { combo(65, 0), "⟨65⟩" },
        { combo(10, 0), "⟨10⟩" },
        { combo(70000, modifiers::command), "Super+⟨70000⟩" },
    };
    // On failure, streams the raw code and mask so the failing row can be found.
    for (const auto& c : cases)
        EXPECT_EQ(c.combo.display(), c.label) << c.combo.keyCode << " " << c.combo.modifiers;
}

TEST(KeyCombo, UsesTheInstalledLayout)
{
    // The translator is global state on KeyCombo. It is cleared at 148 so later tests see the
    // built-in names again.
    KeyCombo::setLayoutTranslator([](uint16_t code) -> std::optional<QString> {
        if (code == 6)
            return QStringLiteral("y"); // a German layout puts Y where US has Z
        return std::nullopt;
    });
    EXPECT_EQ(combo(6, modifiers::command).display(), "Super+Y");
    // While a translator is installed, a code it does not name shows as ⟨0⟩, not as the built-in
    // "A".
    EXPECT_EQ(combo(0, modifiers::command).display(), "Super+⟨0⟩") << "a key the layout cannot name";
    KeyCombo::setLayoutTranslator(nullptr);
    // With no translator, code 6 falls back to the built-in name Z.
    EXPECT_EQ(combo(6, modifiers::command).display(), "Super+Z");
}

TEST(KeyCombo, CarbonModifiers)
{
    EXPECT_EQ(KeyCombo::carbonModifiers(Qt::MetaModifier), modifiers::command);
    EXPECT_EQ(KeyCombo::carbonModifiers(Qt::ShiftModifier | Qt::AltModifier), modifiers::shift | modifiers::option);
    // Only Meta, Shift, Alt and Control are mapped. Keypad and group-switch flags leave no bit in
    // the mask.
    EXPECT_EQ(KeyCombo::carbonModifiers(Qt::ControlModifier | Qt::KeypadModifier | Qt::GroupSwitchModifier),
        modifiers::control)
        << "flags other than the four are dropped";
}

// X11 key codes of the keys the cases press.
constexpr uint32_t x_escape = 9;
// The KeyRules cases show this key recorded as code 40, the K of the labels above.
constexpr uint32_t x_k = 45;
constexpr uint32_t x_f1 = 67;
constexpr uint32_t x_control_l = 37;
constexpr uint32_t x_up = 111;
constexpr uint32_t x_kp_1 = 87;

// Each case starts a new recorder, so a key ending one case cannot leave state for the next.
TEST(ShortcutRecorder, KeyRules)
{
    using Outcome = ShortcutRecorderState::Outcome;
    struct Case {
        const char* name;
        uint32_t key;
        Qt::KeyboardModifiers mods;
        Outcome outcome;
        std::optional<KeyCombo> recorded;
    };
    // To record, a key needs Control, Alt or Meta; Shift alone is not enough but is kept beside
    // one of them. Escape cancels even with a modifier held. A key without a hot-key code is
    // ignored: a bare modifier key, Up, keypad 1 or code 0.
    const Case cases[] = {
        { "shift and K records nothing", x_k, Qt::ShiftModifier, Outcome::Ignored, std::nullopt },
        { "K alone records nothing", x_k, Qt::NoModifier, Outcome::Ignored, std::nullopt },
        { "option and K", x_k, Qt::AltModifier, Outcome::Recorded, combo(40, modifiers::option) },
        { "shift is kept beside a qualifying modifier", x_k, Qt::ShiftModifier | Qt::MetaModifier, Outcome::Recorded,
            combo(40, cmd_shift) },
        { "control and F1", x_f1, Qt::ControlModifier, Outcome::Recorded, combo(122, modifiers::control) },
        { "Escape cancels", x_escape, Qt::NoModifier, Outcome::Cancelled, std::nullopt },
        { "command and Escape cannot be recorded", x_escape, Qt::MetaModifier, Outcome::Cancelled, std::nullopt },
        { "a modifier key alone", x_control_l, Qt::ControlModifier, Outcome::Ignored, std::nullopt },
        { "an arrow no hot key can use", x_up, Qt::MetaModifier, Outcome::Ignored, std::nullopt },
        { "a keypad key no hot key can use", x_kp_1, Qt::MetaModifier, Outcome::Ignored, std::nullopt },
        { "an unknown key", 0, Qt::MetaModifier, Outcome::Ignored, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutRecorderState recorder;
        // Before press() the recorder is idle, so even Meta+K, which would record, comes back
        // Ignored.
        EXPECT_EQ(recorder.keyPressed(x_k, Qt::MetaModifier).outcome, Outcome::Ignored) << "idle, nothing records";
        recorder.press();
        ASSERT_TRUE(recorder.recording());
        auto result = recorder.keyPressed(c.key, c.mods);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.combo, c.recorded);
        // Both Recorded and Cancelled end recording; an ignored key leaves the recorder waiting
        // for the next key.
        EXPECT_EQ(recorder.recording(), c.outcome == Outcome::Ignored) << "only an ignored key keeps recording";
    }
    ShortcutRecorderState recorder;
    recorder.press();
    // press() toggles the state, so a second press while recording stops it without a key.
    recorder.press();
    EXPECT_FALSE(recorder.recording()) << "a second press of the button stops recording";
}

TEST(HotKeyTable, HoldsExactlyTheRegisterableCodes)
{
    // The codes that can be registered are 0–9 and 11–51, plus the listed codes above 51; 10 and
    // 52 are not among them. The labels show 111 as F12 and 122 as F1.
    std::set<uint32_t> expected;
    for (uint32_t c = 0; c <= 9; ++c)
        expected.insert(c);
    for (uint32_t c = 11; c <= 51; ++c)
        expected.insert(c);
    for (uint32_t c : { 53, 96, 97, 98, 99, 100, 101, 103, 109, 111, 118, 120, 122 })
        expected.insert(c);
    std::set<uint32_t> table;
    // Collecting into a set compares which codes the table holds, not how many entries it has.
    for (const auto& key : keycodes::hot_keys)
        table.insert(key.mac);
    EXPECT_EQ(table, expected);
    // A few physical positions, X11 key code (evdev + 8) against the macOS code.
    EXPECT_EQ(keycodes::key_for_x11(44)->mac, 38u) << "J";
    EXPECT_EQ(keycodes::key_for_x11(46)->mac, 37u) << "L";
    EXPECT_EQ(keycodes::key_for_x11(36)->mac, 36u) << "Return";
    EXPECT_EQ(keycodes::key_for_x11(49)->mac, 50u) << "grave";
    EXPECT_EQ(keycodes::key_for_x11(96)->mac, 111u) << "F12";
    // Escape has evdev 1, so its X11 code is 1 + 8 = 9, the x_escape used above.
    EXPECT_EQ(keycodes::key_for_mac(53)->evdev, 1u) << "Escape";
    // No entry exists for mac code 10, which is why it is missing from the expected set.
    EXPECT_FALSE(keycodes::key_for_mac(10)) << "the ISO section key";
}

} // namespace
} // namespace havrel::settings
