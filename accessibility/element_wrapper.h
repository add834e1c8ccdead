// AXElementWrapper: typed reads of one accessibility element's attributes. Every failed
// read and every value of an unexpected kind gives an absent value, never an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessibility/element_source.h"

namespace havrel::ax {

// The node attributes of one element, read in one request.
struct BatchedNodeAttributes {
    std::optional<std::string> role;
    std::optional<std::string> title;
    std::optional<std::string> value;
    std::optional<std::string> description;
    std::optional<std::string> identifier;
    std::optional<std::string> label; // from AXLabelValue
    std::optional<std::string> help;
    std::optional<std::string> roleDescription;
    std::optional<std::string> subrole;
    std::optional<bool> enabled;
    std::optional<bool> focused;
    std::optional<bool> selected;
    std::optional<Point> position;
    std::optional<Size> size;
};

// Holds its element for its whole life; copies share it.
class AXElementWrapper {
public:
    // Precondition: element is not null.
    explicit AXElementWrapper(ElementRef element);

    // The starting points, from the services in use.
    static AXElementWrapper systemWide();
    static AXElementWrapper application(int32_t pid);

    // The attribute as T, one of the AttributeValue alternatives; absent unless the value
    // is of that kind.
    template<typename T> std::optional<T> getAttribute(std::string_view name) const
    {
        auto value = m_element->attribute(name);
        if (!value)
            return std::nullopt;
        if (auto* typed = std::get_if<T>(&*value))
            return std::move(*typed);
        return std::nullopt;
    }

    std::optional<std::string> getStringAttribute(std::string_view name) const;
    // The integer part of a number value.
    std::optional<int64_t> getIntAttribute(std::string_view name) const;
    // A number value; non-zero is true.
    std::optional<bool> getBoolAttribute(std::string_view name) const;
    std::optional<Point> getPointAttribute(std::string_view name) const;
    std::optional<Size> getSizeAttribute(std::string_view name) const;
    std::optional<Rect> getRectAttribute(std::string_view name) const;

    // AXChildren, in order; empty when missing or not a list of elements.
    std::vector<AXElementWrapper> getChildren() const;
    std::optional<AXElementWrapper> getParent() const;
    std::vector<std::string> getAttributeNames() const;

    // One multiple-attribute read: each name with its entry when the entry is there and not
    // null (a name given twice keeps the later entry); empty when the read fails.
    std::map<std::string, AttributeValue> getMultipleAttributes(const std::vector<std::string_view>& names) const;
    // The 14 node attributes in one multiple-attribute read.
    BatchedNodeAttributes getBatchedNodeAttributes() const;

    std::optional<std::string> getRole() const;
    std::optional<std::string> getTitle() const;
    std::optional<std::string> getValue() const;
    std::optional<std::string> getDescription() const;
    std::optional<Point> getPosition() const;
    std::optional<Size> getSize() const;
    // AXPosition first; AXSize is read only when the position is there.
    std::optional<Rect> getFrame() const;
    // False when absent or not a number.
    bool isEnabled() const;
    bool isFocused() const;

    bool performAction(std::string_view action) const;
    bool press() const; // "AXPress"
    bool focus() const; // "AXRaise"

    // The element under the point, asked of this element.
    std::optional<AXElementWrapper> elementAtPoint(Point point) const;
    std::optional<int32_t> getPid() const;

    Element& element() const { return *m_element; }
    const ElementRef& elementRef() const { return m_element; }

private:
    ElementRef m_element;
};

// The attribute names of the batched node read, in request order.
const std::vector<std::string_view>& batched_node_attribute_names();

} // namespace havrel::ax
