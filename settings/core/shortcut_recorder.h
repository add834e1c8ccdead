// The rules of the shortcut recorder, apart from its button: which key presses record a
// combination, which cancel, and which are ignored while recording goes on.
#pragma once

#include <QtGlobal>
#include <cstdint>
#include <optional>

#include "core/shortcuts.h"

namespace havrel::settings {

// A recorder is idle or recording. While it records, the view swallows every key press
// of the application and hands it to keyPressed.
class ShortcutRecorderState {
public:
    enum class Outcome {
        Ignored, // recording goes on
        Cancelled, // Escape: recording stops, nothing is recorded
        Recorded, // recording stops with `combo`
    };

    struct KeyResult {
        Outcome outcome = Outcome::Ignored;
        std::optional<KeyCombo> combo;
    };

    bool recording() const { return m_recording; }

    // The button: starts recording when idle, stops it when recording.
    void press() { m_recording = !m_recording; }
    void stop() { m_recording = false; }

    // One key press while recording, given by its X11 key code (Qt's native scan code
    // on X11) and Qt's modifiers. Escape cancels, whatever modifiers are held. A key
    // that no global hot key can use (modifier keys, keypad, arrows, unknown keys) and a
    // key without command, option or control (shift alone is not enough) are ignored:
    // the agent could not register them. Anything else is recorded, shift included when
    // held. Idle, every key is ignored.
    KeyResult keyPressed(uint32_t x11KeyCode, Qt::KeyboardModifiers modifiers);

private:
    bool m_recording = false;
};

} // namespace havrel::settings
