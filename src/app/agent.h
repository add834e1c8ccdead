// The agent's run function and its start-up helpers.
#pragma once

#include <optional>

#include "island/notch_geometry.h"
#include "platform/geometry.h"
#include "session/settings_files.h"

namespace havrel {

// Runs the agent on the main thread: loads the persisted state, starts the HTTP thread, the
// hook socket and the scanning threads, creates the platform hot-key manager, and runs the
// island's event loop until it is asked to end (the island window's close, the tray's Quit, or
// SIGINT / SIGTERM, each after saving the sessions). Without a display it ends early with
// "Havrel: hotkey manager unavailable: " and the error. The caller ends the process with the
// status returned: 0, or 1 when the final save failed.
int run_agent();

// The stored island position on the current screen: unchanged without geometry; dropped when
// larger than the screen; otherwise kept flush with the edges it touched (within 0.5 pt) and
// clamped onto the screen.
std::optional<RectF> reanchor_stored_position(const StoredRect& stored, const std::optional<NotchGeometry>& geometry);

} // namespace havrel
