// Key names from the X keyboard layout through Xkb.
#include "window/keyboard_layout.h"

#include <QGuiApplication>

#include <QtGui/qguiapplication_platform.h>

#include "core/shortcuts.h"
#include "src/common/keycodes.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>

namespace havrel::settings {

namespace {

// The X key code of the key the layout's letter A sits on in a US layout.
constexpr unsigned letterAKey = 30 + keycodes::x11_evdev_offset;

Display* xDisplay()
{
    if (!qGuiApp)
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

// The character of a Latin-1 or Unicode key symbol; none for the others (function
// keys, dead keys, the legacy symbols of non-Latin scripts).
std::optional<char32_t> keysymCharacter(KeySym symbol)
{
    if ((symbol >= 0x20 && symbol <= 0x7e) || (symbol >= 0xa0 && symbol <= 0xff))
        return static_cast<char32_t>(symbol);
    if ((symbol & 0xff000000) == 0x01000000)
        return static_cast<char32_t>(symbol & 0x00ffffff);
    return std::nullopt;
}

// The current group when it types ASCII letters, else the first group that does: the
// layout a Latin shortcut is named in.
int asciiCapableGroup(Display* display)
{
    XkbStateRec state {};
    int current = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    auto typesAscii = [display](int group) {
        auto character = keysymCharacter(XkbKeycodeToKeysym(display, letterAKey, group, 0));
        return character && *character < 0x80;
    };
    if (typesAscii(current))
        return current;
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
        if (typesAscii(group))
            return group;
    }
    return current;
}

} // namespace

std::optional<QString> xLayoutCharacter(uint16_t keyCode)
{
    Display* display = xDisplay();
    auto key = keycodes::key_for_mac(keyCode);
    if (!display || !key)
        return std::nullopt;
    const unsigned xKey = key->evdev + keycodes::x11_evdev_offset;
    auto character = keysymCharacter(XkbKeycodeToKeysym(display, xKey, asciiCapableGroup(display), 0));
    if (!character || *character == U' ')
        return std::nullopt;
    return QString::fromUcs4(&*character, 1);
}

void installKeyboardLayoutTranslator()
{
    if (!xDisplay())
        return;
    KeyCombo::setLayoutTranslator(&xLayoutCharacter);
}

} // namespace havrel::settings
