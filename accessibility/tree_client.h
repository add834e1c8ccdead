// AXTree: the agent's side of the accessibility bridge. Calls the bridge's C functions, takes
// over their text (releasing the bridge's copy at once) and reads it into records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accessibility/tree_node.h"
#include "common/json.h"

namespace havrel::axtree {

// The accessibility node: the bridge's node record, read by the rules below.
using AXNode = ax::AXTreeNode;

struct ElementAtPositionResult {
    AXNode element;
    std::string path; // "root/<child-index>/<child-index>"
    bool operator==(const ElementAtPositionResult&) const = default;
};

struct Application {
    std::string name;
    int32_t pid = 0;
    std::optional<std::string> bundle_id;
    bool operator==(const Application&) const = default;
};

struct AXTreeError {
    enum class Kind {
        NoData, // the list or tree query gave nothing, or text that is not UTF-8
        NoElement, // the position query gave nothing (usually: no element under the point)
        Json, // the text is not the expected JSON; message says why, with line and column
    };
    Kind kind;
    std::string message;
};

template<typename T> class [[nodiscard]] AXTreeResult {
public:
    AXTreeResult(T value)
        : m_value(std::move(value))
    {
    }
    AXTreeResult(AXTreeError error)
        : m_error(std::move(error))
    {
    }
    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    // Precondition: ok().
    const T& value() const& { return *m_value; }
    T& value() & { return *m_value; }
    T release_value() { return std::move(*m_value); }
    // Precondition: !ok().
    const AXTreeError& error() const { return *m_error; }

private:
    std::optional<T> m_value;
    std::optional<AXTreeError> m_error;
};

// The bridge functions a client calls; tests put recording fakes in their place.
struct AXBridgeFunctions {
    char* (*get_running_applications_json)();
    char* (*get_element_at_position_with_path_json)(float x, float y, int32_t maxDepth);
    char* (*get_tree_json)(int32_t pid, int32_t maxDepth);
    void (*free_string)(char* text);
    char* (*get_element_at_position_json)(float x, float y, int32_t maxDepth);
};
const AXBridgeFunctions& bridge_functions();

// Arrays and objects nest at most this deep in one text, the outermost value included.
constexpr int max_json_nesting = 127;

// Holds no state; any number may exist. Every operation is synchronous and may run on any
// thread. Every text the bridge gives is released exactly once.
class AXTree {
public:
    AXTree();
    explicit AXTree(const AXBridgeFunctions& bridge);

    AXTreeResult<std::vector<Application>> get_running_applications() const;
    // The element under a global screen point, with its subtree down to depth.
    AXTreeResult<ElementAtPositionResult> get_element_at_position_with_path(float x, float y, int32_t depth) const;
    // The same without its path from the application's root (which costs a walk up the tree):
    // what highlight mode's outline needs.
    AXTreeResult<AXNode> get_element_at_position(float x, float y, int32_t depth) const;
    // The application element of pid with its subtree down to depth.
    AXTreeResult<AXNode> get_tree(int32_t pid, int32_t depth) const;

private:
    const AXBridgeFunctions* m_bridge;
};

// The node as a JSON object: its present fields under their keys, children recursively (an
// empty list as an empty array). The containing document decides the key order.
Json write_node(const AXNode& node);

// The text read by the client's rules: one JSON value with white space around it, nesting
// at most max_json_nesting deep. Exposed for tests.
Result<Json> read_client_json(std::string_view text);

} // namespace havrel::axtree
