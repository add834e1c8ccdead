// The C interface of the accessibility bridge: trees as JSON text.
#include "accessibility/bridge.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "accessibility/application_manager.h"
#include "accessibility/ax_bridge.h"
#include "accessibility/tree_builder.h"
#include "common/clock.h"
#include "common/json.h"

namespace havrel::ax {

namespace {

// Exposes the accessibility layer to C callers: each ax_ function finds an element (an
// application, a window, the focused element, the element under a point, or a child reached by an
// index path) and returns its subtree as compact JSON in a malloc buffer, which the caller
// releases through ax_free_string. A null return means nothing was found, encoding failed or
// memory ran out. The position-with-path query keeps one process-wide memo under a mutex, so
// repeated queries on an unchanged element reuse the earlier text; forget_position_memo clears it.
// The permission functions forward to the current sources, with or without a prompt.
constexpr int64_t parallel_threshold = 4;
// The upward walk of the position query ends here even when a parent chain loops.
constexpr int max_path_levels = 1024;
// The search of ax_find_elements_json goes no deeper.
constexpr int64_t find_depth_limit = 16;
// How long the position query reuses the node of an unchanged element.
constexpr auto position_reuse = std::chrono::seconds(1);

// Copies the text into a NUL-terminated malloc buffer so a C caller can release it with
// ax_free_string, which calls std::free; gives null when allocation fails.
char* c_text(std::string_view text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// An empty optional, where no tree text was built, becomes null rather than an empty string.
char* c_text_or_null(const std::optional<std::string>& text)
{
    return text ? c_text(std::string_view(*text)) : nullptr;
}

AXTreeBuilder builder_for(int32_t maxDepth)
{
    return AXTreeBuilder(static_cast<int64_t>(maxDepth), parallel_threshold);
}

// Builds the subtree of from, down to maxDepth, as JSON text; null when the builder gives no text.
char* tree_text(const AXElementWrapper& from, int32_t maxDepth)
{
    return c_text_or_null(builder_for(maxDepth).buildTreeJSON(from));
}

// One array of node objects; none when a node cannot be encoded.
std::optional<std::string> node_array_text(const std::vector<AXElementWrapper>& elements, int32_t maxDepth)
{
    const AXTreeBuilder builder = builder_for(maxDepth);
    OrderedJson array = OrderedJson::array();
    for (const auto& element : elements) {
        // Each element is built from depth 0 with the same builder; the first one that fails to
        // encode drops the whole array, so a caller never gets a partial list.
        auto encoded = builder.buildTree(element, 0).encode();
        if (!encoded.ok())
            return std::nullopt;
        array.push_back(encoded.release_value());
    }
    return to_compact(array);
}

std::optional<AXElementWrapper> focused_element()
{
    // Both a failed read of the attribute and an empty reference give none.
    auto focused = AXElementWrapper::systemWide().getAttribute<ElementRef>("AXFocusedUIElement");
    if (!focused || !*focused)
        return std::nullopt;
    return AXElementWrapper(std::move(*focused));
}

// "root" followed by "/<index>" per level from the top: the child indices of the element
// from the element where the upward walk stops (normally the application element).
std::string element_path(const AXElementWrapper& element)
{
    std::deque<std::size_t> indices;
    AXElementWrapper current = element;
    // max_path_levels bounds the walk, so a parent chain that loops back on itself stops after
    // 1024 steps.
    for (int level = 0; level < max_path_levels; ++level) {
        auto parent = current.getParent();
        if (!parent)
            break;
        // When the parent does not list this element among its children, the walk stops and the
        // path is rooted at this element instead of further up.
        auto index = current.element().index_in(parent->element());
        if (!index)
            break;
        // push_front because the walk goes upward: for child 2 of child 0 of the top element,
        // indices end as [0, 2] and the path reads root/0/2.
        indices.push_front(*index);
        current = *parent;
    }
    std::string path = "root";
    for (auto index : indices)
        path += "/" + std::to_string(index);
    return path;
}

// The last answer of the position query. The hover query asks every 50 ms while the pointer
// mostly rests on one element; its node is built again only when the element, its path or
// its frame changes, or after position_reuse.
struct PositionMemo {
    ElementRef element;
    int32_t maxDepth = 0;
    std::string path;
    std::optional<Rect> frame;
    MonoTime built;
    // The compact JSON that was handed out; each reuse copies it into a fresh malloc buffer.
    std::string text;
};

// Every read and write of position_memo, including forget_position_memo, happens under this lock.
std::mutex position_memo_mutex;
std::optional<PositionMemo> position_memo;

std::optional<std::string> reused_position_text(const AXElementWrapper& element, int32_t maxDepth,
    const std::string& path, const std::optional<Rect>& frame, MonoTime now)
{
    std::lock_guard lock(position_memo_mutex);
    if (!position_memo)
        return std::nullopt;
    const PositionMemo& memo = *position_memo;
    // Any difference ends reuse: another depth, path or frame, an age of one second or more, a
    // clock reading earlier than the build time, or a different element. Built at 10.0 s, a query
    // at 10.4 s with everything equal reuses the text; one at 11.0 s builds again.
    if (memo.maxDepth != maxDepth || memo.path != path || memo.frame != frame || now - memo.built >= position_reuse
        || now < memo.built || !memo.element->equals(element.element()))
        return std::nullopt;
    return memo.text;
}

// A decimal piece of a children path: optional sign, digits, within 64 bits.
std::optional<int64_t> path_index(std::string_view piece)
{
    std::string_view digits = piece;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // from_chars accepts a leading '-' but not '+', so a '+' is dropped while a '-' stays: "+3" is
    // parsed from "3", and "-3" gives -3, which the caller rejects as an index.
    const std::string_view number = piece.front() == '+' ? digits : piece;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A value beyond the int64 range gives result_out_of_range, and then none.
    if (ec != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

// Shared by the whole recursive search: the criteria, the result cap, the collected nodes and a
// flag that halts everything once a node fails to encode. The builder builds each match to depth
// 1, and role and title view the caller's C strings, which must outlive the search.
struct FindState {
    std::optional<std::string_view> role;
    std::optional<std::string_view> title;
    int64_t maxResults = 0;
    AXTreeBuilder builder { 1, parallel_threshold };
    OrderedJson matches = OrderedJson::array();
    bool failed = false;
};

void find_matching_elements(const AXElementWrapper& element, int64_t depth, FindState& state)
{
    // Stops after a failure, on a full result list, or at find_depth_limit: the application
    // element is depth 0, so elements at depth 16 and deeper are never visited.
    if (state.failed || int64_t(state.matches.size()) >= state.maxResults || depth >= find_depth_limit)
        return;
    auto role = element.getRole();
    auto title = element.getTitle();
    // At least one criterion must be given. The role must be equal, while the title need only
    // contain the given text, so "Save" matches "Save As". A criterion that is absent matches
    // anything.
    const bool matches = (state.role || state.title) && (!state.role || (role && *role == *state.role))
        && (!state.title || (title && title->find(*state.title) != std::string::npos));
    if (matches) {
        auto encoded = state.builder.buildTree(element, 0).encode();
        if (!encoded.ok()) {
            state.failed = true;
            return;
        }
        state.matches.push_back(encoded.release_value());
    }
    // Depth-first pre-order: a parent is added before its children, and the cap is checked before
    // each child so no subtree is entered once the list is full.
    for (const auto& child : element.getChildren()) {
        if (int64_t(state.matches.size()) >= state.maxResults)
            break;
        find_matching_elements(child, depth + 1, state);
    }
}

} // namespace

// TrustPrompt::No only reads the state; the request functions below pass Ask and return the same
// kind of answer.
bool checkAccessibilityPermission()
{
    return current_sources().elements->is_trusted(TrustPrompt::No);
}

bool requestAccessibilityPermission()
{
    return current_sources().elements->is_trusted(TrustPrompt::Ask);
}

bool checkScreenCapturePermission()
{
    return current_sources().screen->capture_permitted(TrustPrompt::No);
}

bool requestScreenCapturePermission()
{
    return current_sources().screen->capture_permitted(TrustPrompt::Ask);
}

void forget_position_memo()
{
    std::lock_guard lock(position_memo_mutex);
    position_memo.reset();
}

} // namespace havrel::ax

using namespace havrel;
using namespace havrel::ax;

extern "C" {

bool ax_check_permission(void)
{
    return checkAccessibilityPermission();
}

bool ax_request_permission(void)
{
    return requestAccessibilityPermission();
}

// -1 when no frontmost application is known.
int32_t ax_get_frontmost_pid(void)
{
    auto app = AXApplicationManager::shared().getFrontmostApplication();
    return app ? app->pid : -1;
}

char* ax_get_tree_json(int32_t pid, int32_t maxDepth)
{
    return tree_text(AXApplicationManager::shared().getApplicationElement(pid), maxDepth);
}

char* ax_get_focused_window_json(int32_t pid, int32_t maxDepth)
{
    // A pid with no focused window gives null, not an empty JSON text.
    auto window = AXApplicationManager::shared().getFocusedWindow(pid);
    return window ? tree_text(*window, maxDepth) : nullptr;
}

char* ax_get_element_at_position_json(float x, float y, int32_t maxDepth)
{
    auto element = AXElementWrapper::systemWide().elementAtPoint({ x, y });
    return element ? tree_text(*element, maxDepth) : nullptr;
}

// Unlike ax_get_element_at_position_json, this reads through the current sources, wraps the node
// as {"element": ..., "path": ...} and may reuse the memo. Path and frame are read before the memo
// check, so an element that moved, was resized or changed its place in the tree is built again.
char* ax_get_element_at_position_with_path_json(float x, float y, int32_t maxDepth)
{
    const Sources sources = current_sources();
    auto element = AXElementWrapper(sources.elements->system_wide()).elementAtPoint({ x, y });
    if (!element)
        return nullptr;
    const std::string path = element_path(*element);
    const std::optional<Rect> frame = element->getFrame();
    const MonoTime now = sources.clock->mono_now();
    if (auto reused = reused_position_text(*element, maxDepth, path, frame, now))
        return c_text(*reused);

    const AXTreeNode node = builder_for(maxDepth).buildTree(*element, 0);
    // A node that reports itself as not finite is refused, since the object is written from its
    // dictionary instead of through encode.
    if (!node.is_finite())
        return nullptr;
    Json object = Json::object();
    object["element"] = node.toDictionary();
    object["path"] = path;
    std::string text = to_compact(object);
    {
        std::lock_guard lock(position_memo_mutex);
        position_memo = PositionMemo { element->elementRef(), maxDepth, path, frame, now, text };
    }
    return c_text(text);
}

char* ax_get_running_applications_json(void)
{
    Json array = Json::array();
    for (const auto& app : AXApplicationManager::shared().getRunningApplications()) {
        Json object = { { "pid", app.pid }, { "name", app.name } };
        // An application without a bundle id leaves the key out instead of writing null.
        if (app.bundleId)
            object["bundle_id"] = *app.bundleId;
        array.push_back(std::move(object));
    }
    return c_text(to_compact(array));
}

char* ax_get_windows_json(int32_t pid, int32_t maxDepth)
{
    return c_text_or_null(node_array_text(AXApplicationManager::shared().getAllWindows(pid), maxDepth));
}

// The path is walked down from the application element. Empty pieces and "root" are skipped
// anywhere, so "root/0/3", "/0//3" and "0/3" all reach child 3 of child 0. A piece that is not a
// number, or an index outside the children, gives null. The answer is the children of the reached
// element, each built to childDepth, not the element itself.
char* ax_get_children_at_path_json(int32_t pid, const char* path, int32_t childDepth)
{
    if (!path)
        return nullptr;
    AXElementWrapper current = AXApplicationManager::shared().getApplicationElement(pid);
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (piece.empty() || piece == "root")
            continue;
        auto index = path_index(piece);
        if (!index)
            return nullptr;
        auto children = current.getChildren();
        // Negative indices fail here; the comparison is done unsigned after that check, so a large
        // index cannot wrap.
        if (*index < 0 || uint64_t(*index) >= children.size())
            return nullptr;
        current = children[std::size_t(*index)];
    }
    return c_text_or_null(node_array_text(current.getChildren(), childDepth));
}

void ax_free_string(char* ptr)
{
    // Releases any text returned by these functions; std::free of null does nothing.
    std::free(ptr);
}

char* ax_get_focused_element_role(void)
{
    auto element = focused_element();
    // Gives only the role text, null when there is no focused element or it has no role.
    return element ? c_text_or_null(element->getRole()) : nullptr;
}

char* ax_get_focused_element_json(int32_t maxDepth)
{
    auto element = focused_element();
    return element ? tree_text(*element, maxDepth) : nullptr;
}

bool ax_press_focused_element(void)
{
    auto element = focused_element();
    // false when there is no focused element or the press does not succeed.
    return element && element->press();
}

char* ax_find_elements_json(int32_t pid, const char* role, const char* title, int32_t maxResults)
{
    FindState state;
    if (role)
        state.role = role;
    if (title)
        state.title = title;
    state.maxResults = maxResults;
    // Without a role or a title, or with a cap of zero or less, the search is skipped and the
    // answer is the empty array "[]".
    if ((state.role || state.title) && maxResults > 0)
        find_matching_elements(AXApplicationManager::shared().getApplicationElement(pid), 0, state);
    // Only an encoding failure gives null; any matches found before it are dropped.
    if (state.failed)
        return nullptr;
    return c_text(to_compact(state.matches));
}

} // extern "C"
