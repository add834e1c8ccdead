// The node record's JSON form.
#include "accessibility/tree_node.h"

#include <array>
#include <cmath>

namespace havrel::ax {

namespace {

// Entries follow CodingKeys order: key_text indexes this array by the enum's value and coding_key
// turns an index back into a key, so reordering the array breaks both.
constexpr std::array<std::string_view, AXTreeNode::coding_key_count> key_texts
    = { "role", "title", "value", "description", "identifier", "label", "help", "roleDescription", "subrole", "x", "y",
          "width", "height", "enabled", "focused", "selected", "children", "pid", "windowId" };

// Visits the present scalar fields in field order, with children between selected and pid.
template<typename Node, typename Visitor> void visit_fields(Node& node, Visitor&& visit)
{
    // The same sequence drives encoding and decoding, so the ordered JSON form lists keys in this
    // order; these keys are the same texts as key_texts.
    visit("role", node.role);
    visit("title", node.title);
    visit("value", node.value);
    visit("description", node.description);
    visit("identifier", node.identifier);
    visit("label", node.label);
    visit("help", node.help);
    visit("roleDescription", node.roleDescription);
    visit("subrole", node.subrole);
    visit("x", node.x);
    visit("y", node.y);
    visit("width", node.width);
    visit("height", node.height);
    visit("enabled", node.enabled);
    visit("focused", node.focused);
    visit("selected", node.selected);
    visit("children", node.children);
    visit("pid", node.pid);
    visit("windowId", node.windowId);
}

// Absent fields are left out entirely; children are written through child_form so each form
// recurses with its own JSON type.
template<typename J> void put_fields(const AXTreeNode& node, J& object, J (*child_form)(const AXTreeNode&))
{
    visit_fields(node, [&](const char* key, const auto& field) {
        if (!field)
            return;
        using T = std::decay_t<decltype(*field)>;
        if constexpr (std::is_same_v<T, std::vector<AXTreeNode>>) {
            J list = J::array();
            for (const auto& child : *field)
                list.push_back(child_form(child));
            object[key] = std::move(list);
        } else if constexpr (std::is_same_v<T, double>) {
            // A non-finite coordinate is written as null, so toDictionary never fails; encode
            // refuses such a node before it reaches here.
            if (std::isfinite(*field))
                object[key] = *field;
            else
                object[key] = nullptr;
        } else {
            object[key] = *field;
        }
    });
}

// OrderedJson keeps insertion order, so keys come out in visit_fields order.
OrderedJson ordered_form(const AXTreeNode& node)
{
    OrderedJson object = OrderedJson::object();
    put_fields<OrderedJson>(node, object, ordered_form);
    return object;
}

Json map_form(const AXTreeNode& node)
{
    Json object = Json::object();
    put_fields<Json>(node, object, map_form);
    return object;
}

} // namespace

// Precondition: key is one of the coding_key_count enumerators; the index is not checked.
std::string_view AXTreeNode::key_text(CodingKeys key)
{
    return key_texts[static_cast<std::size_t>(key)];
}

// A linear search over the key texts; an unknown text such as "frame" gives none.
std::optional<AXTreeNode::CodingKeys> AXTreeNode::coding_key(std::string_view text)
{
    for (std::size_t i = 0; i < key_texts.size(); ++i) {
        if (key_texts[i] == text)
            return static_cast<CodingKeys>(i);
    }
    return std::nullopt;
}

// Checks the four frame values of this node and, recursively, of every child; absent values count
// as finite.
bool AXTreeNode::is_finite() const
{
    for (const auto* c : { &x, &y, &width, &height }) {
        if (*c && !std::isfinite(**c))
            return false;
    }
    if (children) {
        for (const auto& child : *children) {
            if (!child.is_finite())
                return false;
        }
    }
    return true;
}

Result<OrderedJson> AXTreeNode::encode() const
{
    if (!is_finite())
        return make_error("a coordinate is not a finite number");
    return ordered_form(*this);
}

Json AXTreeNode::toDictionary() const
{
    return map_form(*this);
}

Result<AXTreeNode> AXTreeNode::decode(const Json& value)
{
    if (!value.is_object())
        return json_invalid_type(value, "struct AXNode");
    auto object = TRY(JsonObject::from(value));
    AXTreeNode node;
    Result<void> failed;
    // After the first failure every later visit returns at once, so the error reported is the
    // first failing field in visit order. A missing or null member leaves its field absent.
    visit_fields(node, [&](const char* key, auto& field) {
        if (!failed.ok())
            return;
        using T = std::decay_t<decltype(*field)>;
        auto member = object.find(key);
        if (!member.ok()) {
            failed = make_error(member.error());
            return;
        }
        if (!member.value() || member.value()->is_null())
            return;
        const Json& v = *member.value();
        // Each child is decoded recursively; a failing child's message is passed up without this
        // field's name in front.
        if constexpr (std::is_same_v<T, std::vector<AXTreeNode>>) {
            if (!v.is_array()) {
                failed = make_error(std::string("field `") + key + "`: " + json_invalid_type(v, "a sequence").message);
                return;
            }
            std::vector<AXTreeNode> children;
            children.reserve(v.size());
            for (const auto& element : v) {
                auto child = decode(element);
                if (!child.ok()) {
                    failed = make_error(child.error());
                    return;
                }
                children.push_back(child.release_value());
            }
            field = std::move(children);
        } else if constexpr (std::is_same_v<T, int32_t>) {
            // When the read fails or falls outside int32, the message is an invalid value for a
            // JSON integer and an invalid type otherwise; 2147483648 gives an invalid value.
            auto n = json_as<int64_t>(v);
            if (!n.ok() || n.value() < INT32_MIN || n.value() > INT32_MAX) {
                Error e = v.is_number_integer() ? json_invalid_value(v, "i32") : json_invalid_type(v, "i32");
                failed = make_error(std::string("field `") + key + "`: " + e.message);
                return;
            }
            field = static_cast<int32_t>(n.value());
        } else {
            auto typed = json_as<T>(v);
            if (!typed.ok()) {
                failed = make_error(std::string("field `") + key + "`: " + typed.error());
                return;
            }
            field = typed.release_value();
        }
    });
    if (!failed.ok())
        return make_error(failed.error());
    return node;
}

// None when a coordinate is not finite; otherwise compact text with keys in visit_fields order.
std::optional<std::string> encode_node_json(const AXTreeNode& node)
{
    auto encoded = node.encode();
    if (!encoded.ok())
        return std::nullopt;
    return to_compact(encoded.value());
}

} // namespace havrel::ax
