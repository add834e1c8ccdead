// The recorder's key rules.
#include "core/shortcut_recorder.h"

#include "src/common/keycodes.h"

namespace havrel::settings {

namespace {

// Escape's key code in the key table's mac field, which keyPressed compares against after
// translating the X11 code.
constexpr uint32_t escapeKeyCode = 53;
// A recorded combination needs at least one of these; shift alone is not enough.
constexpr uint32_t qualifyingModifiers = modifiers::command | modifiers::option | modifiers::control;

} // namespace

ShortcutRecorderState::KeyResult ShortcutRecorderState::keyPressed(uint32_t x11KeyCode, Qt::KeyboardModifiers flags)
{
    if (!m_recording)
        return {};
    auto key = keycodes::key_for_x11(x11KeyCode);
    // Escape is checked before the modifiers, so it cancels whatever is held.
    if (key && key->mac == escapeKeyCode) {
        m_recording = false;
        return { Outcome::Cancelled, std::nullopt };
    }
    // Keeps shift as well, so a recorded combination includes it when held.
    uint32_t bits = KeyCombo::carbonModifiers(flags);
    // A key with no table entry is ignored, and recording goes on.
    if (!key || (bits & qualifyingModifiers) == 0)
        return {};
    m_recording = false;
    return { Outcome::Recorded, KeyCombo { key->mac, bits } };
}

} // namespace havrel::settings
