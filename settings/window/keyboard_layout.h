// Key names from the user's X keyboard layout, for the shortcut labels.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace havrel::settings {

// The character the key at the macOS key code's position types with no modifier on the
// current X keyboard layout (its ASCII-capable group); none for a key of no hot key, a
// key that types nothing printable, or no X display.
std::optional<QString> xLayoutCharacter(uint16_t keyCode);

// Makes the shortcut labels follow the X keyboard layout when the application runs on
// X11; elsewhere (offscreen, Wayland) the labels keep the US layout's characters.
void installKeyboardLayoutTranslator();

} // namespace havrel::settings
