// The Plan tab of the open panel: a row of project chips and the selected project's phases
// and items, drawn from the planning model. Read-only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "integration/planning/planning_loader.h"
#include "ui/scene.h"

namespace havrel {

// The page shown for page index p: the last page when p is beyond it; none without pages.
std::optional<std::size_t> shown_planning_page(const PlanningState& model, std::size_t page);

// A chip's label: the name, else the title when there is one (even empty), else "(unnamed)";
// cut to 18 characters.
std::string planning_chip_label(const PlanningPage& page);
// The page's heading: its title when not empty, else its name when not empty, else
// "(unnamed project)"; cut to 40 characters.
std::string planning_heading(const PlanningPage& page);
// "NEAR TERM" of "near_term"; "PHASE" for an empty name.
std::string planning_phase_title(std::string_view name);
// At most 52 characters; a longer text is its first 51 and "…".
std::string planning_item_text(std::string_view text);
// The message of a page without phases.
std::string planning_empty_message(const PlanningPage& page);

// The chips shown: [first, last) around the selected chip s, within `available` points, the
// right side preferred; `widths` are the chips' widths.
struct ChipWindow {
    std::size_t first = 0;
    std::size_t last = 0;

    bool operator==(const ChipWindow&) const = default;
};
ChipWindow planning_chip_window(const std::vector<float>& widths, std::size_t selected, float available);

// The whole tab, `width` points wide: the empty states, or the chip row and the page card.
NodeId build_planning_tab(Scene& scene, const PlanningState& model, std::size_t page, float width, bool dark);

} // namespace havrel
