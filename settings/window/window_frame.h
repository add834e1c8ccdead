// The settings window's frame kept across launches, under the name
// "HavrelSettingsWindow" in ~/.havrel/settings-window.json.
#pragma once

#include <QList>
#include <QRect>
#include <QSize>
#include <optional>
#include <string_view>

namespace havrel::settings::WindowFrame {

inline constexpr const char* autosaveName = "HavrelSettingsWindow";
inline constexpr std::string_view file = ".havrel/settings-window.json";
inline constexpr QSize minimumSize { 780, 540 };
inline constexpr QSize firstSize { 860, 640 };

// The saved frame; none when the file is missing or invalid or holds no frame under the
// name with positive sizes.
std::optional<QRect> load();
// Writes the frame under the name, atomically, keeping other names the file holds;
// false when it cannot be written. A file that is not a JSON object is replaced.
bool save(const QRect& frame);

// The frame a window opens on: the saved one, at least the minimum size, when it lies
// on one of the screens (a part of at least 40 x 40 on one of them); otherwise the
// first size centred on the first screen (when none is given, at the origin).
QRect initialFrame(const std::optional<QRect>& saved, const QList<QRect>& screens);

} // namespace havrel::settings::WindowFrame
