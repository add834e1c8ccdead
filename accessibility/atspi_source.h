// The element source over AT-SPI2 (libatspi), the Linux accessibility service.
//
// Attribute mapping (where AT-SPI has no counterpart the attribute reads as absent):
//   AXRole            the role name ("push button", "text", "frame")
//   AXRoleDescription the localized role name
//   AXTitle           the accessible name, absent when empty
//   AXDescription     the accessible description, absent when empty
//   AXIdentifier      the accessible id, else the "id" object attribute (browsers give the
//                     DOM id there), absent when empty
//   AXValue           the text of the Text interface, else the current value of the Value
//                     interface (a number, which the node leaves out)
//   AXEnabled         the ENABLED state
//   AXFocused         the FOCUSED state, only on elements with the FOCUSABLE state
//   AXSelected        the SELECTED state, only on elements with the SELECTABLE state
//   AXPosition/AXSize the Component extents, mapped from the application's own pixels to the
//                     screen's (a program drawn at scale 2 reports half its size; the mapping
//                     is learnt from its window under the pointer, see window_scale.h)
//   AXChildren        the children by index; AXParent the parent, none for an application
//   AXWindows         an application's children; AXFocusedWindow the one with the ACTIVE state
//   AXFocusedUIElement the element with the FOCUSED state in the active window
//   AXLabelValue, AXHelp, AXSubrole: no counterpart
// The element under a point: the X server's topmost window there and its _NET_WM_PID give
// the application and its window (the one whose size matches at some scale), and Component
// "accessible at point" descends from there with the point in the application's pixels (in a
// container of many children, the learnt boxes of its children stand in for it: see
// atspi_layouts.h).
// Trust: the accessibility bus's IsEnabled is on (read on the session bus).
//
// libatspi is not thread-safe: every call into it runs under one process-wide lock, and the
// source reports no concurrent reads, so trees are built in order on the calling thread.
// atspi_init runs before any other call; when it fails (no session bus, no accessibility
// bus) nothing else is called, since libatspi would end the process on the next call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "accessibility/element_source.h"

namespace havrel::ax {

std::shared_ptr<ElementSource> make_atspi_source();
std::shared_ptr<ScreenSource> make_x11_screen_source();

// The learnt boxes of large containers' children (atspi_layouts.h), for tests: waits until
// nothing is being learnt, at most timeout (true when idle); and how many children were found
// by learnt boxes so far.
bool wait_for_learnt_boxes(std::chrono::milliseconds timeout);
std::uint64_t children_found_by_learnt_boxes();

} // namespace havrel::ax
