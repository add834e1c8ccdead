// BrowserTabStore: the tab lists that a browser-side client last posted, by browser.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "intake/http_bodies.h"

namespace havrel {

// Shared by the App (which replaces a browser's list when "/tabs" is applied) and the
// element capture (which reads it). Hold the mutex only to copy, insert or swap.
struct BrowserTabStore {
    mutable std::mutex mutex;
    // By the payload's "browser" text, exactly as received.
    std::map<std::string, std::vector<BrowserTab>> tabs;
};

} // namespace havrel
