// AXTreeNode: one accessibility node as the bridge writes it, and its JSON form.
//
// The JSON form: one object per node; an absent field has no key at all (never null);
// "children" is an array of node objects in child order and is never written empty;
// coordinates are global screen coordinates (top-left origin) and either all four are
// there or none; the text is compact UTF-8. Readers take keys in any order and ignore
// keys they do not name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace havrel::ax {

struct AXTreeNode {
    std::optional<std::string> role;
    std::optional<std::string> title;
    std::optional<std::string> value;
    std::optional<std::string> description;
    std::optional<std::string> identifier;
    std::optional<std::string> label;
    std::optional<std::string> help;
    std::optional<std::string> roleDescription;
    std::optional<std::string> subrole;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<bool> enabled;
    std::optional<bool> focused;
    std::optional<bool> selected;
    std::optional<std::vector<AXTreeNode>> children;
    std::optional<int32_t> pid;
    std::optional<int64_t> windowId;

    bool operator==(const AXTreeNode&) const = default;

    // The 19 keys in field order.
    enum class CodingKeys {
        role,
        title,
        value,
        description,
        identifier,
        label,
        help,
        roleDescription,
        subrole,
        x,
        y,
        width,
        height,
        enabled,
        focused,
        selected,
        children,
        pid,
        windowId,
    };
    static constexpr int coding_key_count = 19;
    static std::string_view key_text(CodingKeys key);
    // Exact match only.
    static std::optional<CodingKeys> coding_key(std::string_view text);

    // The present fields under their keys, in field order. Fails when a coordinate anywhere
    // in the tree is not a finite number.
    Result<OrderedJson> encode() const;
    // Each key if present, in any order; other keys are ignored. Fails on a value of the
    // wrong type.
    static Result<AXTreeNode> decode(const Json& value);
    // The present fields as a map from key to value; "children" holds the children's own
    // maps (an empty list when the list is there but empty). Non-finite coordinates become
    // null, which a caller that must not write them checks with is_finite().
    Json toDictionary() const;
    // Whether every coordinate in the tree is a finite number.
    bool is_finite() const;
};

// Compact JSON text of the node; none when the encoding fails.
std::optional<std::string> encode_node_json(const AXTreeNode& node);

} // namespace havrel::ax
