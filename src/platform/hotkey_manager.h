// The platform's global hot-key facility: its own X connection, and the presses it reports.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"

namespace havrel {

struct HotkeyEvent {
    std::uint32_t facility_id = 0;
    bool pressed = false; // false: released
};

class HotkeyManager {
public:
    virtual ~HotkeyManager() = default;
    // Every event reported since the last call, without waiting.
    virtual std::vector<HotkeyEvent> take_events() = 0;
};

// Opens the facility's own connection to the X display named by DISPLAY. Fails without a
// display: "DISPLAY is not set", or "cannot open display :N".
Result<std::unique_ptr<HotkeyManager>> create_hotkey_manager();

} // namespace havrel
