// Building the element-capture document.
#include "accessibility/capture_document.h"

#include <charconv>
#include <climits>
#include <cmath>

#include "accessibility/selector_candidates.h"
#include "common/time.h"
#include "common/unicode.h"

namespace havrel::axtree {

namespace {

// Assembles the capture document for the element under the pointer: its owning application, a
// detected browser and that browser's active tab, its hierarchy from the application root down the
// child-index path, and AX and DOM-like selector candidates, written as pretty JSON.
// ElementCapturer keeps the application, browser and hierarchy of its last build and reuses them
// for under capture_reuse while the same result is asked for again; the cursor, the time and the
// tab are read on every call. path_indices turns the position query's path into the indices that
// hierarchy_entries follows through a freshly fetched tree. Failed lookups make fields null or
// shrink the document instead of failing.
constexpr std::string_view dom_note = "macOS Accessibility does not expose Chrome/Firefox DOM node identity or "
                                      "guaranteed CSS selectors. These candidates are inferred from AX attributes "
                                      "and should be verified against the page DOM.";
constexpr std::string_view hierarchy_note = "Each entry includes the full AX node available at that depth plus AX "
                                            "and DOM-like selector candidates inferred from AX attributes.";
// The age below which ElementCapturer reuses its last application, browser and hierarchy.
constexpr auto capture_reuse = std::chrono::seconds(1);

template<typename T> Json or_null(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json coordinate(float value)
{
    // NaN and infinite coordinates become null, since JSON has no number for them.
    return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr);
}

Json string_list(const std::vector<std::string>& texts)
{
    Json list = Json::array();
    for (const auto& text : texts)
        list.push_back(text);
    return list;
}

// "2025-03-01T12:00:00.250+00:00": RFC 3339 with the fewest of 0, 3, 6 or 9 fraction digits.
std::string captured_at(UtcTime now)
{
    // A trailing 'Z' becomes the explicit offset "+00:00"; any other ending stays as the formatter
    // wrote it.
    std::string text = format_rfc3339(now);
    if (!text.empty() && text.back() == 'Z')
        text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

// Writes the matching application into found so the caller can detect the browser from it. found
// is cleared first, so a missing pid, a failed listing or no match leave it empty and give null.
// The first application with the element's pid wins.
Json application_json(const AXTree& tree, const AXNode& element, std::optional<Application>& found)
{
    found.reset();
    if (!element.pid)
        return nullptr;
    auto apps = tree.get_running_applications();
    if (!apps.ok())
        return nullptr;
    for (const auto& app : apps.value()) {
        if (app.pid == *element.pid) {
            found = app;
            return Json { { "bundleId", or_null(app.bundle_id) }, { "name", app.name }, { "pid", app.pid } };
        }
    }
    return nullptr;
}

// The active tab is the first tab flagged active, else the first stored tab; a browser with no
// stored tabs gets activeTab null. The store's mutex is held only while the tab is copied into
// JSON.
Json browser_json(const std::optional<std::string>& browser, const BrowserTabStore& store)
{
    if (!browser)
        return nullptr;
    Json active_tab = nullptr;
    {
        std::lock_guard lock(store.mutex);
        auto it = store.tabs.find(*browser);
        if (it != store.tabs.end() && !it->second.empty()) {
            const BrowserTab* chosen = &it->second.front();
            for (const auto& tab : it->second) {
                if (tab.active) {
                    chosen = &tab;
                    break;
                }
            }
            active_tab = Json { { "active", chosen->active }, { "id", chosen->id }, { "title", chosen->title },
                { "url", chosen->url }, { "windowId", chosen->window_id } };
        }
    }
    return Json { { "activeTab", std::move(active_tab) }, { "browser", *browser } };
}

// Without a pid, or when the tree cannot be fetched, the one entry is the element itself as target
// at depth 0. Otherwise the tree is fetched n + 1 levels deep so the node at the end of an n-index
// path still has its children: root/2/0 fetches depth 3 and gives root, ancestor root/2 and target
// root/2/0.
Json hierarchy_entries(const AXTree& tree, const ElementAtPositionResult& result)
{
    Json entries = Json::array();
    if (!result.element.pid) {
        entries.push_back(hierarchy_entry_json(result.path, 0, "target", result.element));
        return entries;
    }
    const std::vector<uint64_t> indices = path_indices(result.path);
    const std::size_t n = indices.size();
    // n + 1 is capped at INT32_MAX because get_tree takes an int32 depth.
    const int32_t depth = n + 1 > std::size_t(INT32_MAX) ? INT32_MAX : int32_t(n + 1);
    auto root = tree.get_tree(*result.element.pid, depth);
    if (!root.ok()) {
        entries.push_back(hierarchy_entry_json(result.path, 0, "target", result.element));
        return entries;
    }
    // With an empty path the root itself is the target.
    entries.push_back(hierarchy_entry_json("root", 0, n == 0 ? "target" : "root", root.value()));
    const AXNode* node = &root.value();
    std::string path = "root";
    for (std::size_t j = 1; j <= n; ++j) {
        // A walk that stops early (the tree changed since the position query) leaves no
        // target: no ancestor is labelled as the element.
        const uint64_t index = indices[j - 1];
        if (!node->children || index >= node->children->size())
            break;
        node = &(*node->children)[std::size_t(index)];
        path += "/" + std::to_string(index);
        entries.push_back(hierarchy_entry_json(path, j, j == n ? "target" : "ancestor", *node));
    }
    return entries;
}

// Every entry whose relationship is not the string "target", in order: the root and the ancestors
// from the top.
Json parents_of(const Json& entries)
{
    Json parents = Json::array();
    for (const auto& entry : entries) {
        const auto& relationship = entry["relationship"];
        if (!(relationship.is_string() && relationship.get_ref<const std::string&>() == "target"))
            parents.push_back(entry);
    }
    return parents;
}

// Any exception while building or writing the JSON gives "{}", which is how capture_ax_element
// never fails.
std::string write_document(const ElementAtPositionResult& result, const Json& application,
    const std::optional<std::string>& browser, const Json& entries, const BrowserTabStore& tabs, float x, float y,
    UtcTime now)
{
    const AXNode& element = result.element;
    try {
        Json document = Json::object();
        // The address repeats the element's identifying attributes beside its application, pid and
        // axPath, so a later lookup can start at the application and follow the path.
        document["address"] = Json { { "application", application }, { "axPath", result.path },
            { "axPathFormat", "root/<child-index>/<child-index> from the owning app AX root" },
            { "description", or_null(element.description) }, { "identifier", or_null(element.identifier) },
            { "label", or_null(element.label) }, { "pid", or_null(element.pid) }, { "role", or_null(element.role) },
            { "subrole", or_null(element.subrole) }, { "title", or_null(element.title) },
            { "value", or_null(element.value) }, { "windowId", or_null(element.windowId) } };
        document["browser"] = browser_json(browser, tabs);
        document["capturedAt"] = captured_at(now);
        document["cursor"]
            = Json { { "coordinateSystem", "macOS Accessibility global screen coordinates, top-left origin" },
                  { "x", coordinate(x) }, { "y", coordinate(y) } };
        document["element"] = write_node(element);
        document["hierarchy"] = Json { { "entries", entries }, { "note", hierarchy_note },
            { "parents", parents_of(entries) }, { "path", result.path } };
        document["kind"] = "havrel.ax_element_capture";
        document["selectors"] = Json { { "ax", string_list(ax_selector_candidates(element, result.path)) },
            { "browserDomCss",
                Json { { "candidates", string_list(dom_selector_candidates(element)) }, { "note", dom_note },
                    { "status", "best_effort_from_accessibility_only" } } } };
        return to_pretty(document);
    } catch (const std::exception&) {
        return "{}";
    }
}

} // namespace

// The first piece, normally "root", is skipped whatever it says. Later pieces that are empty,
// start with '-', hold other characters or exceed 64 bits are dropped silently instead of failing,
// so "root/1/x/+2" gives [1, 2].
std::vector<uint64_t> path_indices(std::string_view path)
{
    std::vector<uint64_t> indices;
    bool first = true;
    while (true) {
        const auto slash = path.find('/');
        std::string_view piece = path.substr(0, slash);
        if (!first) {
            if (!piece.empty() && piece.front() == '+')
                piece.remove_prefix(1);
            uint64_t value = 0;
            if (!piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos) {
                auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
                if (ec == std::errc() && end == piece.data() + piece.size())
                    indices.push_back(value);
            }
        }
        first = false;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return indices;
}

// Case-insensitive substring test on both texts in the fixed order chrome, firefox, safari; the
// first hit wins, so a name containing both "chrome" and "safari" gives chrome.
std::optional<std::string> detect_browser(std::string_view bundle_id, std::string_view name)
{
    const std::string a = ascii_lowercase(bundle_id);
    const std::string b = ascii_lowercase(name);
    for (const char* browser : { "chrome", "firefox", "safari" }) {
        if (a.find(browser) != std::string::npos || b.find(browser) != std::string::npos)
            return std::string(browser);
    }
    return std::nullopt;
}

Json hierarchy_entry_json(std::string_view path, uint64_t depth, std::string_view relationship, const AXNode& node)
{
    Json frame = nullptr;
    // A frame is written only when x, y, width and height are all present; otherwise it is null.
    if (node.x && node.y && node.width && node.height)
        frame = Json { { "height", *node.height }, { "width", *node.width }, { "x", *node.x }, { "y", *node.y } };
    Json address = Json { { "description", or_null(node.description) }, { "frame", std::move(frame) },
        { "identifier", or_null(node.identifier) }, { "label", or_null(node.label) }, { "pid", or_null(node.pid) },
        { "role", or_null(node.role) }, { "subrole", or_null(node.subrole) }, { "title", or_null(node.title) },
        { "value", or_null(node.value) }, { "windowId", or_null(node.windowId) } };
    return Json { { "address", std::move(address) }, { "depth", depth }, { "element", write_node(node) },
        { "path", std::string(path) }, { "relationship", std::string(relationship) },
        { "selectors",
            Json { { "ax", string_list(ax_selector_candidates(node, path)) },
                { "browserDomCss",
                    Json { { "candidates", string_list(dom_selector_candidates(node)) },
                        { "status", "best_effort_from_accessibility_only" } } } } } };
}

std::string format_capture_note(std::string_view note, std::string_view capture)
{
    std::string text = "User note:\n";
    text += note;
    if (!capture.empty()) {
        text += "\n\nAXTree:\n";
        text += capture;
    }
    return text;
}

// Keeps a pointer to the clock, which must outlive the capturer.
ElementCapturer::ElementCapturer(const Clock& clock)
    : m_clock(&clock)
{
}

std::string ElementCapturer::capture(
    const AXTree& tree, ElementAtPositionResult result, const BrowserTabStore& tabs, float x, float y)
{
    const MonoTime now = m_clock->mono_now();
    // Reuse needs an earlier build, an equal result and an age from zero up to just under one
    // second; a clock reading earlier than the build forces a rebuild.
    const bool reuse
        = m_last && m_last->result == result && now >= m_last->built && now - m_last->built < capture_reuse;
    if (!reuse) {
        Reused fresh;
        std::optional<Application> app;
        fresh.application = application_json(tree, result.element, app);
        if (app)
            fresh.browser = detect_browser(app->bundle_id.value_or(""), app->name);
        fresh.hierarchy_entries = hierarchy_entries(tree, result);
        fresh.built = now;
        fresh.result = result;
        m_last = std::move(fresh);
    }
    // The tab store and cursor are used on every call, so the active tab and the coordinates are
    // current even when the hierarchy is reused; the timestamp comes from wall-clock time, while
    // reuse is timed on the monotonic clock.
    return write_document(
        result, m_last->application, m_last->browser, m_last->hierarchy_entries, tabs, x, y, m_clock->utc_now());
}

// A capturer for one call only, so nothing is reused between calls.
std::string capture_ax_element(const AXTree& tree, ElementAtPositionResult result, const BrowserTabStore& tabs, float x,
    float y, const Clock& clock)
{
    ElementCapturer capturer(clock);
    return capturer.capture(tree, std::move(result), tabs, x, y);
}

} // namespace havrel::axtree
