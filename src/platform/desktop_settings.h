// The desktop's settings as the XDG desktop portal publishes them on the session bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace havrel {

// The portal's appearance "color-scheme" setting: 0 no preference, 1 prefer dark, 2 prefer
// light. Read in process over a connection of its own that the call closes; none without a
// session bus or a portal, on an error, or when no answer came within `timeout` (connecting
// included).
std::optional<std::uint32_t> portal_colour_scheme(std::chrono::milliseconds timeout);

} // namespace havrel
