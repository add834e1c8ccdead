// GNOME Terminal's own bus interface for bringing one of its tabs forward: the search provider
// that the terminal server registers lists its tabs by UUID and shows one in its window. One
// process serves every GNOME Terminal window, so its windows cannot be told apart otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace havrel {

// Shows the tab `uuid` (a GNOME_TERMINAL_SCREEN's UUID with '-') of the GNOME Terminal server
// at the unique bus name `service`, on the session bus. Before asking, checks that the name is
// owned by one of `ancestors` (so a name handed down from another terminal is never used) and
// that the server has that tab. An error when there is no session bus, the server is another
// process or does not register its search provider (its shell integration is off), the tab is
// gone, or a call fails or takes longer than two seconds. Any thread; a connection per call.
// `timestamp` is the X server time of the request (0 when unknown), which the window manager's
// focus-stealing prevention weighs.
Result<void> present_gnome_terminal_screen(const std::string& service, const std::string& uuid,
    std::span<const std::int32_t> ancestors, std::uint32_t timestamp);

// The UUID of the one tab of the GNOME Terminal server at `service` whose title is exactly
// `title` (a window's title is the title of the tab it shows), asked through the same search
// provider after the same check of the name's owner; none when no tab or several have that
// title. An error as above.
Result<std::optional<std::string>> gnome_terminal_tab_titled(
    const std::string& service, const std::string& title, std::span<const std::int32_t> ancestors);

} // namespace havrel
