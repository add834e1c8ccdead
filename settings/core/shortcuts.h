// The three global shortcuts of the agent as the settings application keeps them: the
// actions, key combinations with their labels, and the observable bindings that are read
// from and written to ~/.havrel/shortcuts.json.
#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace havrel::settings {

enum class ShortcutAction {
    focusLast,
    focusPrevious,
    openPlan,
};

// Every action, in row order (also the order in which defaults are filled).
inline constexpr std::array<ShortcutAction, 3> allShortcutActions {
    ShortcutAction::focusLast,
    ShortcutAction::focusPrevious,
    ShortcutAction::openPlan,
};

// The key in shortcuts.json: "focusLast", "focusPrevious", "openPlan".
QString rawValue(ShortcutAction action);
// The action of a key of shortcuts.json; none for any other text. The aliases are not
// taken here (see Shortcuts::load).
std::optional<ShortcutAction> shortcutActionFromRaw(const QString& raw);
// The row title, e.g. "Focus next notification".
QString shortcutTitle(ShortcutAction action);
// The system symbol name of the row icon, e.g. "arrow.down.circle.fill".
QString shortcutSymbol(ShortcutAction action);

// Carbon modifier bits, as stored in shortcuts.json.
namespace modifiers {
inline constexpr uint32_t command = 0x100;
inline constexpr uint32_t shift = 0x200;
inline constexpr uint32_t option = 0x800;
inline constexpr uint32_t control = 0x1000;
} // namespace modifiers

// One key combination: a macOS virtual key code and Carbon modifier bits.
struct KeyCombo {
    uint32_t keyCode = 0;
    uint32_t modifiers = 0;

    bool operator==(const KeyCombo&) const = default;

    // The combination as the desktop names it: "Shift+", "Ctrl+", "Alt+", "Super+" for
    // the bits that are set, in that order whatever order they were pressed in, then the
    // key's name: "Shift+Super+J", "Ctrl+Return", "Shift+Super+F1", "Super+⟨65⟩".
    QString display() const;

    // Carbon bits of Qt's keyboard modifiers: Meta (the Super key on Linux) is command,
    // Shift shift, Alt option, Control control; every other flag is dropped.
    static uint32_t carbonModifiers(Qt::KeyboardModifiers flags);

    // The key's name: a fixed name for the keys that type no character ("Return",
    // "F1"), else the character the current layout gives the key, upper-cased, else the
    // code in angle brackets.
    static QString keyCodeString(uint32_t keyCode);

    // Translates a key code to the character it types with no modifier on the current
    // layout; none when it types none. The default knows the US layout of the keys a
    // hot key can use; the window installs one that reads the X keyboard layout.
    using LayoutTranslator = std::function<std::optional<QString>(uint16_t keyCode)>;
    static void setLayoutTranslator(LayoutTranslator translator);
};

using ShortcutBindings = std::map<ShortcutAction, KeyCombo>;

// The bindings the settings window shows and rebinds. Its one published value is
// `bindings`; every change emits bindingsChanged.
class Shortcuts : public QObject {
    Q_OBJECT

public:
    explicit Shortcuts(ShortcutBindings bindings, QObject* parent = nullptr);

    const ShortcutBindings& bindings() const { return m_bindings; }
    // The action's binding, its default when the mapping lacks it.
    KeyCombo binding(ShortcutAction action) const;
    void setBinding(ShortcutAction action, KeyCombo combo);

    // Shift+Super+J, Shift+Super+K and Shift+Super+L for the three actions.
    static ShortcutBindings defaults();
    static KeyCombo defaultBinding(ShortcutAction action);
    // The bindings of shortcuts.json, with a default for every action the file lacks;
    // none when the file is missing or unreadable or any entry fails to decode (a
    // missing field, a number that is not an unsigned 32-bit integer, a value that is
    // not an object). "openBrowsers" stands for openPlan and "openSessions" for
    // focusPrevious; keys of no action are ignored.
    static std::optional<ShortcutBindings> load();

    // Writes all bindings to shortcuts.json (the three action keys only); a failure is
    // dropped.
    void save() const;
    // Sets the action's default, publishes the change and saves.
    void reset(ShortcutAction action);

signals:
    void bindingsChanged();

private:
    ShortcutBindings m_bindings;
};

} // namespace havrel::settings
