// What the tabs ask of the desktop: opening a folder or file in the user's applications,
// the clipboard, and the running program's own path and version.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

namespace havrel::settings::desktop {

// Opens the item with the desktop's default application (a folder in the file manager)
// by starting "xdg-open" (the first one on an absolute $PATH entry) with the item's
// file:// URL as its one argument, so no path can read as an option; a relative path
// is taken from the current folder. Returns at once; false when xdg-open is not found
// or cannot be started. Nothing is reported to the user.
bool openItem(const QString& path);
// Opens the folder that holds the item.
bool openEnclosingFolder(const QString& path);

// Shows the item selected in the user's file manager: ShowItems of
// org.freedesktop.FileManager1 on the session bus, with the item's file:// URL. When no file
// manager answers there (no bus, no such service, an error or no reply within 5 s), the
// folder that holds the item is opened instead. Returns at once; nothing is reported.
void showItem(const QString& path);
// The same on a given bus, with the fallback given; tests use it.
void showItem(const QString& path, QDBusConnection bus, std::function<void(const QString& path)> fallback);

// The desktop's accessibility switch: IsEnabled of org.a11y.Status on the org.a11y.Bus
// service of the bus. While it is on, programs publish their accessibility trees (which the
// agent's highlight mode reads); the accessibility bus launcher keeps it in the desktop's
// settings (toolkit-accessibility), so a change lasts. None when nothing answers within a
// second (no session bus, no launcher).
std::optional<bool> accessibilityEnabled(QDBusConnection bus = QDBusConnection::sessionBus());
// Sets it; true when the service took the change.
bool setAccessibilityEnabled(bool on, QDBusConnection bus = QDBusConnection::sessionBus());

// Clears the clipboard and puts the text on it.
void copyText(const QString& text);

// The running executable's path; none when it cannot be found.
std::optional<QString> executablePath();

// The X.app folder when the executable lies in X.app/Contents/MacOS/; none otherwise.
std::optional<std::filesystem::path> bundleOf(const std::filesystem::path& executable);

// The build's version: the project's version and, for a build from a git checkout, what
// `git describe` said of it at build time ("0.1.0 (6021f91)"); window/version.cpp.
QString programVersion();

} // namespace havrel::settings::desktop
