// Debug forms of the view mode and the tab, used by the scroll diagnostics.
#include "island/view_mode.h"

namespace havrel {

const char* debug_name(PanelTab tab)
{
    switch (tab) {
    case PanelTab::Sessions:
        return "Sessions";
    case PanelTab::Plan:
        return "Plan";
    case PanelTab::Usage:
        return "Usage";
    }
    return "Sessions";
}

std::string debug_form(const IslandView& view)
{
    switch (view.kind) {
    case IslandView::Kind::Closed:
        return "Closed";
    case IslandView::Kind::MiniExpanded:
        return "MiniExpanded";
    case IslandView::Kind::Expanded:
        return "Expanded";
    case IslandView::Kind::Flash:
        return "Flash(" + view.flash_text + ")";
    }
    return "Closed";
}

} // namespace havrel
