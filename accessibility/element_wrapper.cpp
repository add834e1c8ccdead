// Typed attribute reads over one element.
#include "accessibility/element_wrapper.h"

#include <cmath>
#include <limits>

namespace havrel::ax {

namespace {

// The range is [-2^63, 2^63): 2^63 itself would overflow int64_t while -2^63 fits. The cast
// truncates toward zero, so 3.9 gives 3 and -3.9 gives -3.
std::optional<int64_t> integer_of(double value)
{
    // Out-of-range or non-finite numbers have no integer value.
    if (!std::isfinite(value) || value >= 0x1p63 || value < -0x1p63)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

// Absent both when the name is not in the map and when its value is another alternative; for
// example AXRole stored as a Number reads as none.
template<typename T>
std::optional<T> entry_as(const std::map<std::string, AttributeValue>& entries, std::string_view name)
{
    auto it = entries.find(std::string(name));
    if (it == entries.end())
        return std::nullopt;
    if (auto* typed = std::get_if<T>(&it->second))
        return *typed;
    return std::nullopt;
}

// Batched booleans follow the same rule as getBoolAttribute: a Number, non-zero true, anything
// else absent.
std::optional<bool> bool_entry(const std::map<std::string, AttributeValue>& entries, std::string_view name)
{
    auto number = entry_as<Number>(entries, name);
    if (!number)
        return std::nullopt;
    return number->value != 0;
}

} // namespace

AXElementWrapper::AXElementWrapper(ElementRef element)
    : m_element(std::move(element))
{
}

// current_sources always fills elements, so this uses a test's installed source when there is one
// and the system's otherwise.
AXElementWrapper AXElementWrapper::systemWide()
{
    return AXElementWrapper(current_sources().elements->system_wide());
}

AXElementWrapper AXElementWrapper::application(int32_t pid)
{
    return AXElementWrapper(current_sources().elements->application(pid));
}

std::optional<std::string> AXElementWrapper::getStringAttribute(std::string_view name) const
{
    return getAttribute<std::string>(name);
}

std::optional<int64_t> AXElementWrapper::getIntAttribute(std::string_view name) const
{
    auto number = getAttribute<Number>(name);
    if (!number)
        return std::nullopt;
    return integer_of(number->value);
}

std::optional<bool> AXElementWrapper::getBoolAttribute(std::string_view name) const
{
    auto number = getAttribute<Number>(name);
    if (!number)
        return std::nullopt;
    return number->value != 0;
}

std::optional<Point> AXElementWrapper::getPointAttribute(std::string_view name) const
{
    return getAttribute<Point>(name);
}

std::optional<Size> AXElementWrapper::getSizeAttribute(std::string_view name) const
{
    return getAttribute<Size>(name);
}

std::optional<Rect> AXElementWrapper::getRectAttribute(std::string_view name) const
{
    return getAttribute<Rect>(name);
}

std::vector<AXElementWrapper> AXElementWrapper::getChildren() const
{
    std::vector<AXElementWrapper> children;
    // A missing AXChildren attribute, or one of another kind, gives the empty list.
    auto list = getAttribute<std::vector<ElementRef>>("AXChildren");
    if (!list)
        return children;
    children.reserve(list->size());
    // A single null entry discards the whole list, not only that child: [a, null, b] gives an
    // empty result. Children are moved out of the local copy.
    for (auto& child : *list) {
        // A list with a hole is not a list of elements.
        if (!child)
            return {};
        children.emplace_back(std::move(child));
    }
    return children;
}

std::optional<AXElementWrapper> AXElementWrapper::getParent() const
{
    auto parent = getAttribute<ElementRef>("AXParent");
    // A missing attribute, a value of another kind and a null element all give none.
    if (!parent || !*parent)
        return std::nullopt;
    return AXElementWrapper(std::move(*parent));
}

std::vector<std::string> AXElementWrapper::getAttributeNames() const
{
    return m_element->attribute_names();
}

std::map<std::string, AttributeValue> AXElementWrapper::getMultipleAttributes(
    const std::vector<std::string_view>& names) const
{
    std::map<std::string, AttributeValue> map;
    // A failed request gives an empty map, which the typed lookups read as every attribute absent.
    auto entries = m_element->attributes(names);
    if (!entries)
        return map;
    // The loop stops at the shorter of the two lists, so a shortened answer leaves the trailing
    // names out. None entries are skipped, but OtherValue entries are kept, so a typed lookup of
    // them later still finds nothing.
    for (std::size_t i = 0; i < names.size() && i < entries->size(); ++i) {
        auto& entry = (*entries)[i];
        if (entry)
            map.insert_or_assign(std::string(names[i]), *entry);
    }
    return map;
}

const std::vector<std::string_view>& batched_node_attribute_names()
{
    // Built once on first call. getBatchedNodeAttributes looks entries up by name, so this order
    // only sets the order of the request.
    static const std::vector<std::string_view> names
        = { "AXRole", "AXTitle", "AXValue", "AXDescription", "AXIdentifier", "AXLabelValue", "AXHelp",
              "AXRoleDescription", "AXSubrole", "AXEnabled", "AXFocused", "AXSelected", "AXPosition", "AXSize" };
    return names;
}

BatchedNodeAttributes AXElementWrapper::getBatchedNodeAttributes() const
{
    // A failed batch is not retried with single reads; every field then stays absent.
    auto entries = getMultipleAttributes(batched_node_attribute_names());
    BatchedNodeAttributes a;
    a.role = entry_as<std::string>(entries, "AXRole");
    a.title = entry_as<std::string>(entries, "AXTitle");
    a.value = entry_as<std::string>(entries, "AXValue");
    a.description = entry_as<std::string>(entries, "AXDescription");
    a.identifier = entry_as<std::string>(entries, "AXIdentifier");
    a.label = entry_as<std::string>(entries, "AXLabelValue");
    a.help = entry_as<std::string>(entries, "AXHelp");
    a.roleDescription = entry_as<std::string>(entries, "AXRoleDescription");
    a.subrole = entry_as<std::string>(entries, "AXSubrole");
    a.enabled = bool_entry(entries, "AXEnabled");
    a.focused = bool_entry(entries, "AXFocused");
    a.selected = bool_entry(entries, "AXSelected");
    a.position = entry_as<Point>(entries, "AXPosition");
    a.size = entry_as<Size>(entries, "AXSize");
    return a;
}

std::optional<std::string> AXElementWrapper::getRole() const
{
    return getStringAttribute("AXRole");
}

std::optional<std::string> AXElementWrapper::getTitle() const
{
    return getStringAttribute("AXTitle");
}

std::optional<std::string> AXElementWrapper::getValue() const
{
    return getStringAttribute("AXValue");
}

std::optional<std::string> AXElementWrapper::getDescription() const
{
    return getStringAttribute("AXDescription");
}

std::optional<Point> AXElementWrapper::getPosition() const
{
    return getPointAttribute("AXPosition");
}

std::optional<Size> AXElementWrapper::getSize() const
{
    return getSizeAttribute("AXSize");
}

// Two separate reads, so the position and the size can come from different moments of a changing
// element.
std::optional<Rect> AXElementWrapper::getFrame() const
{
    auto position = getPosition();
    if (!position)
        return std::nullopt;
    auto size = getSize();
    if (!size)
        return std::nullopt;
    return Rect { *position, *size };
}

bool AXElementWrapper::isEnabled() const
{
    // A missing attribute and a non-number both count as not enabled, so the result cannot tell
    // "no" apart from "unknown".
    return getBoolAttribute("AXEnabled").value_or(false);
}

bool AXElementWrapper::isFocused() const
{
    return getBoolAttribute("AXFocused").value_or(false);
}

bool AXElementWrapper::performAction(std::string_view action) const
{
    return m_element->perform_action(action);
}

bool AXElementWrapper::press() const
{
    return performAction("AXPress");
}

bool AXElementWrapper::focus() const
{
    return performAction("AXRaise");
}

std::optional<AXElementWrapper> AXElementWrapper::elementAtPoint(Point point) const
{
    // Coordinates are narrowed from double to float, the element interface's type.
    auto element = m_element->element_at_position(static_cast<float>(point.x), static_cast<float>(point.y));
    if (!element)
        return std::nullopt;
    return AXElementWrapper(std::move(element));
}

std::optional<int32_t> AXElementWrapper::getPid() const
{
    return m_element->pid();
}

} // namespace havrel::ax
