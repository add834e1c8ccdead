// The element-capture document of highlight mode: where an element lives (application,
// process, path), selectors that may find it again, its ancestors from the application
// root, the browser tab it may belong to and the element with its subtree; and the text
// that joins it with the user's note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accessibility/tree_client.h"
#include "common/clock.h"
#include "common/json.h"
#include "intake/browser_tab_store.h"

namespace havrel::axtree {

// The document as pretty JSON (two-space indentation, keys in byte order, no final line
// feed), kind "havrel.ax_element_capture", for the element that the position query found
// under the pointer at (x, y). Never fails: a lookup that fails gives null or a smaller
// document; a document that cannot be written gives "{}". Reads the running applications
// and one tree of depth n + 1 (n: the indices of the path) from the application root.
std::string capture_ax_element(const AXTree& tree, ElementAtPositionResult result, const BrowserTabStore& tabs, float x,
    float y, const Clock& clock = system_clock());

// One entry of the hierarchy: the node's address, depth, subtree, path, relationship
// ("root", "ancestor" or "target") and selector candidates.
Json hierarchy_entry_json(std::string_view path, uint64_t depth, std::string_view relationship, const AXNode& node);

// "User note:\n" + note, and "\n\nAXTree:\n" + capture when the capture is not empty.
std::string format_capture_note(std::string_view note, std::string_view capture);

// Builds capture documents for the hover query, which asks again every 50 ms while the
// pointer mostly rests on one element: the application and the hierarchy (the tree fetched
// from the application root) are reused while the element, its process and its path stay
// the same, for at most a second; the cursor, the time and the browser tab are always new.
class ElementCapturer {
public:
    explicit ElementCapturer(const Clock& clock = system_clock());
    std::string capture(
        const AXTree& tree, ElementAtPositionResult result, const BrowserTabStore& tabs, float x, float y);

private:
    struct Reused {
        ElementAtPositionResult result;
        MonoTime built;
        Json application;
        std::optional<std::string> browser;
        Json hierarchy_entries;
    };
    const Clock* m_clock;
    std::optional<Reused> m_last;
};

// The child indices of a path: every piece after the first that reads as an unsigned
// decimal number (optional '+', digits only, within 64 bits).
std::vector<uint64_t> path_indices(std::string_view path);

// The browser an application is, from its bundle id and name: "chrome", "firefox",
// "safari" or none.
std::optional<std::string> detect_browser(std::string_view bundle_id, std::string_view name);

} // namespace havrel::axtree
