// The default element operations and the bridge's choice of services.
#include "accessibility/element_source.h"

#include <mutex>

#include "common/clock.h"

namespace havrel::ax {

// The default answers every name with its own single read, so it never fails as a whole and always
// gives one entry per name; a read that fails becomes OtherValue, the same marker a failing
// attribute has in a real multiple-attribute read.
std::optional<std::vector<AttributeEntry>> Element::attributes(const std::vector<std::string_view>& names)
{
    std::vector<AttributeEntry> entries;
    entries.reserve(names.size());
    for (auto name : names) {
        auto value = attribute(name);
        entries.emplace_back(value ? std::move(*value) : AttributeValue(OtherValue {}));
    }
    return entries;
}

// Reads the parent's whole AXChildren list and compares each entry with equals, so the first equal
// child gives the index; null entries are skipped, and a failed read or a value that is not an
// element list gives none.
std::optional<std::size_t> Element::index_in(Element& parent)
{
    auto children = parent.attribute("AXChildren");
    if (!children)
        return std::nullopt;
    auto* list = std::get_if<std::vector<ElementRef>>(&*children);
    if (!list)
        return std::nullopt;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if ((*list)[i] && (*list)[i]->equals(*this))
            return i;
    }
    return std::nullopt;
}

namespace {

std::mutex sources_mutex;
Sources installed_sources;

} // namespace

// Copies the installed services under the lock and fills null members outside it, so the installed
// set stays null where a test left it and the system's services are fetched on every call.
Sources current_sources()
{
    Sources sources;
    {
        std::lock_guard lock(sources_mutex);
        sources = installed_sources;
    }
    if (!sources.elements)
        sources.elements = system_element_source();
    if (!sources.screen)
        sources.screen = system_screen_source();
    if (!sources.clock)
        sources.clock = &system_clock();
    return sources;
}

void set_sources(Sources sources)
{
    std::lock_guard lock(sources_mutex);
    installed_sources = std::move(sources);
}

} // namespace havrel::ax
