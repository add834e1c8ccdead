// Shortcut actions, key labels and the bindings file.
#include "core/shortcuts.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/persistence.h"
#include "src/common/key_labels.h"
#include "src/common/keycodes.h"

namespace havrel::settings {

namespace {

using Json = nlohmann::json;

// One row of the action table: the key written to shortcuts.json, the row title, the icon's symbol
// name and the combination that defaultBinding and defaults() hand out.
struct ActionInfo {
    const char16_t* raw;
    const char16_t* title;
    const char16_t* symbol;
    KeyCombo fallback;
};

// Command with Shift: 0x100 | 0x200 = 0x300, the modifier bits of every fallback in the table
// below.
constexpr uint32_t commandShift = modifiers::command | modifiers::shift;

// Looks an action up by using its enum value as an index, so the rows must stay in the enum's
// order; the static array is built once, on the first call.
const ActionInfo& info(ShortcutAction action)
{
    static const ActionInfo table[] = {
        { u"focusLast", u"Focus next notification", u"arrow.down.circle.fill", { 38, commandShift } },
        { u"focusPrevious", u"Focus previous notification", u"arrow.up.circle.fill", { 40, commandShift } },
        { u"openPlan", u"Open Planning tab", u"list.bullet.rectangle.fill", { 37, commandShift } },
    };
    return table[static_cast<std::size_t>(action)];
}

// Older names of two actions, read but never written.
struct Alias {
    const char* key;
    ShortcutAction action;
};
// Consulted only by load(); rawValue, shortcutActionFromRaw and save() know only the action keys.
constexpr Alias aliases[] = {
    { "openBrowsers", ShortcutAction::openPlan },
    { "openSessions", ShortcutAction::focusPrevious },
};

// The default translator: the US character of a known key code; none when the code is unknown or
// the key types no character (a us_char of 0).
std::optional<QString> usLayoutCharacter(uint16_t keyCode)
{
    auto key = keycodes::key_for_mac(keyCode);
    if (!key || key->us_char == 0)
        return std::nullopt;
    return QString(QChar(key->us_char));
}

// A function-local static, so the translator exists from the first call on and every KeyCombo
// shares the one instance.
KeyCombo::LayoutTranslator& layoutTranslator()
{
    static KeyCombo::LayoutTranslator translator = &usLayoutCharacter;
    return translator;
}

// Reads key as a uint32_t: 7 and 7u both give 7, while -1, 4294967296, 1.5, a string or a missing
// key all give none.
std::optional<uint32_t> decodeUInt32(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        auto value = it->get<uint64_t>();
        if (value <= std::numeric_limits<uint32_t>::max())
            return static_cast<uint32_t>(value);
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0
        && it->get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
        return static_cast<uint32_t>(it->get<int64_t>());
    }
    return std::nullopt;
}

// Both fields must decode and extra fields are ignored; e.g. {"keyCode": 38} lacks modifiers and
// gives none.
std::optional<KeyCombo> decodeKeyCombo(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto keyCode = decodeUInt32(value, "keyCode");
    auto mods = decodeUInt32(value, "modifiers");
    if (!keyCode || !mods)
        return std::nullopt;
    return KeyCombo { *keyCode, *mods };
}

} // namespace

QString rawValue(ShortcutAction action)
{
    return QString::fromUtf16(info(action).raw);
}

std::optional<ShortcutAction> shortcutActionFromRaw(const QString& raw)
{
    // Compares against each action's own key only, so "openBrowsers" gives none here.
    for (auto action : allShortcutActions) {
        if (raw == rawValue(action))
            return action;
    }
    return std::nullopt;
}

QString shortcutTitle(ShortcutAction action)
{
    return QString::fromUtf16(info(action).title);
}

QString shortcutSymbol(ShortcutAction action)
{
    return QString::fromUtf16(info(action).symbol);
}

QString KeyCombo::display() const
{
    return QString::fromStdString(keycodes::modifier_label(modifiers)) + keyCodeString(keyCode);
}

// E.g. Meta with Shift gives 0x100 | 0x200 = 0x300; a flag such as Keypad adds no bit.
uint32_t KeyCombo::carbonModifiers(Qt::KeyboardModifiers flags)
{
    uint32_t bits = 0;
    if (flags & Qt::MetaModifier)
        bits |= modifiers::command;
    if (flags & Qt::ShiftModifier)
        bits |= modifiers::shift;
    if (flags & Qt::AltModifier)
        bits |= modifiers::option;
    if (flags & Qt::ControlModifier)
        bits |= modifiers::control;
    return bits;
}

QString KeyCombo::keyCodeString(uint32_t keyCode)
{
    if (auto name = keycodes::named_key(keyCode))
        return QString::fromUtf8(name->data(), static_cast<qsizetype>(name->size()));
    // The layout takes 16-bit codes; a larger one (only a hand-edited file holds one)
    // has no character.
    if (keyCode <= std::numeric_limits<uint16_t>::max() && layoutTranslator()) {
        // An empty string counts as no character, so that key falls through to its number.
        if (auto text = layoutTranslator()(static_cast<uint16_t>(keyCode)); text && !text->isEmpty())
            return text->toUpper();
    }
    // E.g. 65 with no name and no character gives "⟨65⟩"; a code above 65535 always ends here, as
    // in "⟨70000⟩".
    return QChar(u'⟨') + QString::number(keyCode) + QChar(u'⟩');
}

void KeyCombo::setLayoutTranslator(LayoutTranslator translator)
{
    // An empty function restores the US default rather than leaving no translator installed.
    layoutTranslator() = translator ? std::move(translator) : LayoutTranslator(&usLayoutCharacter);
}

Shortcuts::Shortcuts(ShortcutBindings bindings, QObject* parent)
    : QObject(parent)
    , m_bindings(std::move(bindings))
{
}

// The constructor takes any map, so m_bindings may lack an action; the fallback keeps every action
// bound.
KeyCombo Shortcuts::binding(ShortcutAction action) const
{
    auto it = m_bindings.find(action);
    return it == m_bindings.end() ? defaultBinding(action) : it->second;
}

void Shortcuts::setBinding(ShortcutAction action, KeyCombo combo)
{
    // Emits even when combo equals the current binding; nothing is written to the file here.
    m_bindings[action] = combo;
    emit bindingsChanged();
}

ShortcutBindings Shortcuts::defaults()
{
    ShortcutBindings bindings;
    for (auto action : allShortcutActions)
        bindings[action] = defaultBinding(action);
    return bindings;
}

KeyCombo Shortcuts::defaultBinding(ShortcutAction action)
{
    return info(action).fallback;
}

std::optional<ShortcutBindings> Shortcuts::load()
{
    auto file = Persistence::readJson(paths::shortcuts);
    if (!file || !file->is_object())
        return std::nullopt;
    // Every entry is decoded before any is used, so one bad value, even under a key no action
    // knows, rejects the whole file.
    std::map<std::string, KeyCombo> entries;
    for (const auto& [key, value] : file->items()) {
        auto combo = decodeKeyCombo(value);
        if (!combo)
            return std::nullopt;
        entries[key] = *combo;
    }
    ShortcutBindings bindings;
    // Aliases first, so a file holding an action's own key and its alias takes the own key.
    for (const auto& alias : aliases) {
        if (auto it = entries.find(alias.key); it != entries.end())
            bindings[alias.action] = it->second;
    }
    for (const auto& [key, combo] : entries) {
        if (auto action = shortcutActionFromRaw(QString::fromStdString(key)))
            bindings[*action] = combo;
    }
    // try_emplace leaves bindings taken from the file alone and only fills the gaps.
    for (auto action : allShortcutActions)
        bindings.try_emplace(action, defaultBinding(action));
    return bindings;
}

void Shortcuts::save() const
{
    Json file = Json::object();
    for (auto action : allShortcutActions) {
        // binding() falls back to the default, so the file always gets all three action keys.
        KeyCombo combo = binding(action);
        // Each entry is the object {"keyCode": n, "modifiers": m}, the shape decodeKeyCombo reads
        // back.
        file[rawValue(action).toStdString()] = Json { { "keyCode", combo.keyCode }, { "modifiers", combo.modifiers } };
    }
    (void)Persistence::writeStateFile(paths::shortcuts, file);
}

void Shortcuts::reset(ShortcutAction action)
{
    // The change is published before the file is written, so listeners see the new binding even
    // when the write fails.
    setBinding(action, defaultBinding(action));
    save();
}

} // namespace havrel::settings
