// The bridge's module functions under its C interface (ax_bridge.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace havrel::ax {

bool checkAccessibilityPermission();
bool requestAccessibilityPermission();
bool checkScreenCapturePermission();
bool requestScreenCapturePermission();

// PNG bytes of an on-screen rectangle or of one window; none when the server makes no
// image or encoding fails. Each step logs its line on standard error.
std::optional<std::vector<uint8_t>> captureScreenRegion(double x, double y, double width, double height);
std::optional<std::vector<uint8_t>> captureWindow(uint32_t windowId);

// Forgets the element that the position query reuses (tests that change a fake tree).
void forget_position_memo();

} // namespace havrel::ax
