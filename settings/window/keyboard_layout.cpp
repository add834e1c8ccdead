// Key names from the X keyboard layout through Xkb.
#include "window/keyboard_layout.h"

#include <QGuiApplication>

#include <QtGui/qguiapplication_platform.h>

#include "core/shortcuts.h"
#include "src/common/key_labels.h"
#include "src/common/keycodes.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>

namespace havrel::settings {

namespace {

Display* xDisplay()
{
    // With no QGuiApplication, there is no native interface to ask.
    if (!qGuiApp)
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // A platform other than X11 yields no QX11Application, so callers get no display.
    return x11 ? x11->display() : nullptr;
}

} // namespace

std::optional<QString> xLayoutCharacter(uint16_t keyCode)
{
    Display* display = xDisplay();
    // A key code with no entry in the keycodes table gives no character.
    auto key = keycodes::key_for_mac(keyCode);
    if (!display || !key)
        return std::nullopt;
    XkbStateRec state {};
    // A failed state query falls back to group 0.
    const int current = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    // The probe reads the keysym of the letter A key at level 0 in a given group.
    // ascii_capable_group uses it to choose a group that types ASCII.
    const int group = keycodes::ascii_capable_group(current, XkbNumKbdGroups,
        [display](int g) { return XkbKeycodeToKeysym(display, keycodes::letter_a_x11, g, 0); });
    // X key codes are the evdev codes shifted by a fixed offset.
    const unsigned xKey = key->evdev + keycodes::x11_evdev_offset;
    auto character = keycodes::keysym_character(static_cast<uint32_t>(XkbKeycodeToKeysym(display, xKey, group, 0)));
    if (!character)
        return std::nullopt;
    return QString::fromUcs4(&*character, 1);
}

void installKeyboardLayoutTranslator()
{
    if (!xDisplay())
        return;
    // The translator is only installed when an X display exists, so other platforms keep the
    // default labels.
    KeyCombo::setLayoutTranslator(&xLayoutCharacter);
}

} // namespace havrel::settings
