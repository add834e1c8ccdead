// Reading the bridge's texts into the client's records.
#include "accessibility/tree_client.h"

#include <cstring>

#include "accessibility/ax_bridge.h"
#include "common/unicode.h"

namespace havrel::axtree {

namespace {

// Thin forwards to the bridge's C functions; bridge_functions collects them as the default table.
char* real_running_applications()
{
    return ax_get_running_applications_json();
}

char* real_element_at_position(float x, float y, int32_t maxDepth)
{
    return ax_get_element_at_position_with_path_json(x, y, maxDepth);
}

char* real_element(float x, float y, int32_t maxDepth)
{
    return ax_get_element_at_position_json(x, y, maxDepth);
}

char* real_tree(int32_t pid, int32_t maxDepth)
{
    return ax_get_tree_json(pid, maxDepth);
}

void real_free(char* text)
{
    ax_free_string(text);
}

// Line and column (1-based) of byte `offset`.
std::string position_of(std::string_view text, std::size_t offset)
{
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Refuses a text whose arrays and objects nest deeper than the limit, before anything is
// built from it, so no reader below ever recurses deeper.
Result<void> check_nesting(std::string_view text)
{
    // Brackets inside strings are skipped by tracking quotes and backslash escapes, so a value
    // "[[[" adds no depth. Closers at depth 0 are ignored; this pass only bounds depth and does
    // not judge whether the text is well formed.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The opening bracket that brings the depth to 128 fails, so 127 levels, the outermost
            // included, still pass.
            if (++depth > max_json_nesting)
                return make_error("recursion limit exceeded at " + position_of(text, i + 1));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

// Steps 1 to 4 of every operation: the bridge's text, copied and released; none for NULL
// or text that is not UTF-8.
std::optional<std::string> take_text(char* text, const AXBridgeFunctions& bridge)
{
    // A null text is never passed to free_string. Otherwise the text is copied and released at
    // once, before the UTF-8 check, so invalid text is still released exactly once.
    if (!text)
        return std::nullopt;
    std::string copy(text, std::strlen(text));
    bridge.free_string(text);
    if (!is_valid_utf8(copy))
        return std::nullopt;
    return copy;
}

AXTreeError json_error(std::string message)
{
    return AXTreeError { AXTreeError::Kind::Json, std::move(message) };
}

Result<int32_t> read_i32(const Json& value)
{
    // A non-integer such as 1.5 is a type error; an integer outside int32 such as 3000000000 is a
    // value error.
    if (!value.is_number_integer())
        return json_invalid_type(value, "i32");
    auto n = json_as<int64_t>(value);
    if (!n.ok() || n.value() < INT32_MIN || n.value() > INT32_MAX)
        return json_invalid_value(value, "i32");
    return static_cast<int32_t>(n.value());
}

Result<Application> read_application(const Json& value)
{
    if (!value.is_object())
        return json_invalid_type(value, "struct Application");
    auto object = TRY(JsonObject::from(value));
    Application app;
    app.name = TRY(object.required<std::string>("name"));
    // pid is looked up by hand so a missing pid reports "missing field `pid`" and a bad one gets
    // the field name in front of the read_i32 message.
    auto pid = TRY(object.find("pid"));
    if (!pid)
        return make_error("missing field `pid`");
    app.pid = TRY(with_context(read_i32(*pid), "field `pid`: "));
    app.bundle_id = TRY(object.optional<std::string>("bundle_id"));
    return app;
}

Result<std::vector<Application>> read_applications(const Json& value)
{
    if (!value.is_array())
        return json_invalid_type(value, "a sequence");
    std::vector<Application> apps;
    apps.reserve(value.size());
    // TRY stops at the first bad element, so one malformed application fails the whole list.
    for (const auto& element : value)
        apps.push_back(TRY(read_application(element)));
    return apps;
}

Result<ElementAtPositionResult> read_element_at_position(const Json& value)
{
    if (!value.is_object())
        return json_invalid_type(value, "struct ElementAtPositionResult");
    auto object = TRY(JsonObject::from(value));
    auto element = TRY(object.find("element"));
    if (!element)
        return make_error("missing field `element`");
    ElementAtPositionResult result;
    result.element = TRY(AXNode::decode(*element));
    result.path = TRY(object.required<std::string>("path"));
    return result;
}

// Every operation: the bridge's text, read as JSON and decoded; `missing` when the bridge gave
// nothing usable, a JSON error when either reading fails.
template<typename T, typename Decode>
AXTreeResult<T> read_reply(char* text, const AXBridgeFunctions& bridge, AXTreeError missing, Decode decode)
{
    // Only an absent or non-UTF-8 text maps to `missing`; a text that parses but decodes wrongly
    // is a Json error.
    auto taken = take_text(text, bridge);
    if (!taken)
        return missing;
    auto json = read_client_json(*taken);
    if (!json.ok())
        return json_error(json.error());
    auto value = decode(json.value());
    if (!value.ok())
        return json_error(value.error());
    return value.release_value();
}

} // namespace

const AXBridgeFunctions& bridge_functions()
{
    // Aggregate initialisation is positional: the order must follow the member order of
    // AXBridgeFunctions, where get_element_at_position_json comes last.
    static const AXBridgeFunctions functions
        = { real_running_applications, real_element_at_position, real_tree, real_free, real_element };
    return functions;
}

Result<Json> read_client_json(std::string_view text)
{
    // The depth check runs before parse_json, so parsing never meets nesting beyond
    // max_json_nesting.
    TRY(check_nesting(text));
    return parse_json(text);
}

AXTree::AXTree()
    : m_bridge(&bridge_functions())
{
}

// Keeps a pointer, not a copy: the given functions must outlive this AXTree.
AXTree::AXTree(const AXBridgeFunctions& bridge)
    : m_bridge(&bridge)
{
}

AXTreeResult<std::vector<Application>> AXTree::get_running_applications() const
{
    return read_reply<std::vector<Application>>(m_bridge->get_running_applications_json(), *m_bridge,
        { AXTreeError::Kind::NoData, "the bridge gave no application list" }, read_applications);
}

AXTreeResult<ElementAtPositionResult> AXTree::get_element_at_position_with_path(float x, float y, int32_t depth) const
{
    return read_reply<ElementAtPositionResult>(m_bridge->get_element_at_position_with_path_json(x, y, depth), *m_bridge,
        { AXTreeError::Kind::NoElement, "no element under the point" }, read_element_at_position);
}

AXTreeResult<AXNode> AXTree::get_element_at_position(float x, float y, int32_t depth) const
{
    return read_reply<AXNode>(m_bridge->get_element_at_position_json(x, y, depth), *m_bridge,
        { AXTreeError::Kind::NoElement, "no element under the point" }, AXNode::decode);
}

AXTreeResult<AXNode> AXTree::get_tree(int32_t pid, int32_t depth) const
{
    return read_reply<AXNode>(m_bridge->get_tree_json(pid, depth), *m_bridge,
        { AXTreeError::Kind::NoData, "the bridge gave no tree" }, AXNode::decode);
}

// The map form, whose key order is the Json type's own; AXTreeNode::encode gives the ordered form
// instead.
Json write_node(const AXNode& node)
{
    return node.toDictionary();
}

} // namespace havrel::axtree
