// The accessibility bus's on switch: the IsEnabled property of org.a11y.Status on the session
// bus's org.a11y.Bus. Toolkits that register only on demand (Qt) follow it.
#pragma once

#include <optional>
#include <string>

namespace havrel::ax::a11y_bus {

// None when the session bus or the property cannot be reached.
std::optional<bool> is_enabled();
// Sets the property; false when the bus refuses or cannot be reached.
bool set_enabled(bool enabled);
// The accessibility bus's address, as libatspi finds it: AT_SPI_BUS_ADDRESS when set, else
// org.a11y.Bus's GetAddress on the session bus. None when neither gives one.
std::optional<std::string> address();
// Keeps a lost session bus from ending the process: libdbus's shared session connection
// (which libatspi opens) would otherwise call exit() when it drops.
void keep_process_on_disconnect();

} // namespace havrel::ax::a11y_bus
