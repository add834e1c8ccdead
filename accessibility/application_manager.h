// AXApplicationManager: the running applications and the application elements, windows
// and focused window of a process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/element_wrapper.h"

namespace havrel::ax {

struct AXApplication {
    int32_t pid = 0;
    std::string name;
    std::optional<std::string> bundleId;
    bool operator==(const AXApplication&) const = default;
};

class AXApplicationManager {
public:
    // The one instance, made on first use (safe against concurrent first use).
    static AXApplicationManager& shared();

    // In the service's order; applications without a name are left out.
    std::vector<AXApplication> getRunningApplications() const;
    // None when there is none or it has no name.
    std::optional<AXApplication> getFrontmostApplication() const;
    // Always made; whether the process has one shows only in its reads.
    AXElementWrapper getApplicationElement(int32_t pid) const;
    // AXFocusedWindow of the application, when it is an element.
    std::optional<AXElementWrapper> getFocusedWindow(int32_t pid) const;
    // AXWindows of the application, in order; empty when missing.
    std::vector<AXElementWrapper> getAllWindows(int32_t pid) const;

private:
    AXApplicationManager() = default;
};

} // namespace havrel::ax
