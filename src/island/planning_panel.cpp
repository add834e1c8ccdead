// The Plan tab.
#include "island/planning_panel.h"

#include <algorithm>

#include "common/unicode.h"
#include "island/palette.h"
#include "island/presentation.h"
#include "ui/action_ids.h"

namespace havrel {

namespace {

// One gap serves both the chip row's layout and planning_chip_window's measurement, so the two
// agree.
constexpr float chip_gap = 6;
// Space kept for an "…" marker on each side that still has hidden chips.
constexpr float marker_room = 20;

struct Colours {
    Rgba primary;
    Rgba secondary;
};

// Only the red channel of the palette's text colours is used, giving opaque greys.
Colours colours(bool dark)
{
    const IslandText text = island_text(dark);
    const float c = text.primary.r;
    const float g = text.secondary.r;
    return { { c, c, c, 1 }, { g, g, g, 1 } };
}

// A full-width column that centres its children and does not shrink.
Style centred_column(float gap)
{
    Style style;
    style.direction = FlexDirection::Column;
    style.width = Dimension::percent(100);
    style.gap = gap;
    style.align_items = AlignItems::Center;
    style.flex_shrink = 0;
    return style;
}

NodeId empty_state(Scene& scene, const Colours& c, std::string_view title, std::string_view line)
{
    Style style = centred_column(4);
    style.padding = { 0, 0, 20, 20 };
    style.justify_content = JustifyContent::Center;
    return scene.tree().new_node(style,
        { text_leaf(scene, title, FontWeight::SemiBold, 14, -0.1f, c.primary),
            text_leaf(scene, line, FontWeight::Regular, 12, 0, c.secondary) });
}

// The label is measured semibold at 11 pt, and 12 + 16 pt is added, matching the 6 pt dot, the 6
// pt gap and the two 8 pt paddings in chip().
float chip_width(Scene& scene, std::string_view label)
{
    return scene.text().measure_text_width(label, FontWeight::SemiBold, 11, 0) + 12 + 16;
}

// The dot is blue when the chip is selected, green when the project folder exists, grey otherwise;
// planning_page_id(k) makes the chip a hit region for its page.
NodeId chip(Scene& scene, const PlanningState& model, std::size_t k, bool selected, const Colours& c)
{
    const PlanningPage& page = model.pages[k];
    // The loader has looked at the folder already; the frame does no file system calls.
    const bool exists = k < model.projects.size() ? model.projects[k].exists : is_existing_folder(page.path);
    const Rgba dot = selected ? Rgba { 0.25f, 0.6f, 1.0f, 1 }
        : exists              ? Rgba { 0.3f, 0.78f, 0.36f, 1 }
                              : Rgba { 0.55f, 0.55f, 0.55f, 1 };
    Style style;
    style.padding = { 8, 8, 4, 4 };
    style.gap = 6;
    style.align_items = AlignItems::Center;
    style.flex_shrink = 0;
    return scene.tree().new_node(style,
        { sized_leaf(scene, CornerRadii::all(3), dot, 6, 6),
            text_leaf(scene, planning_chip_label(page), selected ? FontWeight::SemiBold : FontWeight::Medium, 11, 0,
                selected ? c.primary : c.secondary) },
        NodeContext {
            planning_page_id(k), NodePaint::Fill { CornerRadii::all(9), { 1, 1, 1, selected ? 0.14f : 0.05f } } });
}

NodeId chip_row(Scene& scene, const PlanningState& model, std::size_t s, float width, const Colours& c)
{
    std::vector<float> widths;
    widths.reserve(model.pages.size());
    for (const PlanningPage& page : model.pages)
        widths.push_back(chip_width(scene, planning_chip_label(page)));
    // The 20 pt taken off the width is the row's 10 pt padding on each side.
    const ChipWindow window = planning_chip_window(widths, s, std::max(width - 20, 0.0f));
    std::vector<NodeId> children;
    // Leading and trailing "…" markers show that chips outside the window are hidden.
    if (window.first > 0)
        children.push_back(text_leaf(scene, "…", FontWeight::Regular, 11, 0, c.secondary));
    for (std::size_t k = window.first; k < window.last; ++k)
        children.push_back(chip(scene, model, k, k == s, c));
    if (window.last < model.pages.size())
        children.push_back(text_leaf(scene, "…", FontWeight::Regular, 11, 0, c.secondary));
    Style row;
    row.width = Dimension::percent(100);
    row.padding = { 10, 10, 0, 0 };
    row.gap = chip_gap;
    row.align_items = AlignItems::Center;
    row.flex_shrink = 0;
    return scene.tree().new_node(row, children);
}

// A heading with the phase's title and item count, then one row per item with a 4 pt round bullet.
NodeId phase_block(Scene& scene, const PlanPhase& phase, const Colours& c)
{
    SceneTree& tree = scene.tree();
    Style heading;
    heading.width = Dimension::percent(100);
    heading.padding = { 12, 12, 0, 0 };
    heading.gap = 6;
    heading.align_items = AlignItems::Center;
    std::vector<NodeId> children { tree.new_node(heading,
        { text_leaf(scene, planning_phase_title(phase.name), FontWeight::SemiBold, 9, 0.8f, c.secondary),
            text_leaf(scene, std::to_string(phase.items.size()), FontWeight::SemiBold, 9, 0.8f, c.secondary) }) };
    for (const PlanItem& item : phase.items) {
        Style row;
        row.width = Dimension::percent(100);
        row.padding = { 20, 20, 2, 2 };
        row.gap = 8;
        row.align_items = AlignItems::Center;
        row.flex_shrink = 0;
        Style bullet;
        bullet.width = Dimension::points(4);
        bullet.height = Dimension::points(4);
        bullet.flex_shrink = 0;
        children.push_back(tree.new_node(row,
            { tree.new_leaf(
                  bullet, NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(2), { 1, 1, 1, 0.45f } } }),
                text_leaf(scene, planning_item_text(item.title), FontWeight::Medium, 11.5f, 0, c.primary) }));
    }
    return tree.new_node(centred_column(2), children);
}

NodeId page_card(Scene& scene, const PlanningPage& page, const Colours& c)
{
    SceneTree& tree = scene.tree();
    // The card's task count adds up the items of all its phases.
    std::size_t tasks = 0;
    for (const PlanPhase& phase : page.phases)
        tasks += phase.items.size();
    Style heading;
    heading.width = Dimension::percent(100);
    heading.padding = { 8, 8, 0, 0 };
    heading.gap = 8;
    heading.align_items = AlignItems::Center;
    std::vector<NodeId> children { tree.new_node(heading,
        { text_leaf(scene, planning_heading(page), FontWeight::SemiBold, 13, -0.1f, c.primary),
            text_leaf(scene, std::to_string(tasks) + " tasks", FontWeight::Regular, 10, 0, c.secondary) }) };
    // A page without phases shows the message from planning_empty_message instead.
    if (page.phases.empty()) {
        Style row;
        row.padding = { 16, 16, 4, 4 };
        row.align_items = AlignItems::Center;
        children.push_back(tree.new_node(
            row, { text_leaf(scene, planning_empty_message(page), FontWeight::Regular, 11, 0, c.secondary) }));
    } else {
        for (const PlanPhase& phase : page.phases)
            children.push_back(phase_block(scene, phase, c));
    }
    Style card = centred_column(6);
    card.padding = { 6, 6, 8, 8 };
    return tree.new_node(
        card, children, NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(10), { 1, 1, 1, 0.011f } } });
}

} // namespace

// The requested page is clamped to the last one, so page 7 of 3 shows page index 2; no pages gives
// none.
std::optional<std::size_t> shown_planning_page(const PlanningState& model, std::size_t page)
{
    if (model.pages.empty())
        return std::nullopt;
    return std::min(page, model.pages.size() - 1);
}

// Uses the name, else the title (even an empty one), else unnamed_project, cut to 18 characters.
std::string planning_chip_label(const PlanningPage& page)
{
    std::string label = !page.name.empty() ? page.name : page.title ? *page.title : std::string(unnamed_project);
    return truncate_with_ellipsis(label, 18);
}

// Unlike the chip label, an empty title falls through to the name here, and the heading is cut to
// 40 characters.
std::string planning_heading(const PlanningPage& page)
{
    const std::string label = page.title && !page.title->empty() ? *page.title
        : !page.name.empty()                                     ? page.name
                                                                 : std::string("(unnamed project)");
    return truncate_with_ellipsis(label, 40);
}

// An empty name gives "PHASE"; otherwise it is uppercased with underscores turned into spaces, so
// "build_out" becomes "BUILD OUT".
std::string planning_phase_title(std::string_view name)
{
    if (name.empty())
        return "PHASE";
    std::string title = unicode_uppercase(name);
    std::replace(title.begin(), title.end(), '_', ' ');
    return title;
}

std::string planning_item_text(std::string_view text)
{
    return truncate_with_ellipsis(text, 52);
}

std::string planning_empty_message(const PlanningPage& page)
{
    if (page.loaded)
        return "No tasks yet — add [[phase.item]] entries to TODO.toml.";
    if (!page.todo_path.empty())
        return "TODO.toml not found for this project.";
    return "No todo_path configured for this project.";
}

// Returns the half-open range [first, last) grown outward from the selected chip, clamped to the
// last index, trying one chip to the right and then one to the left each round, counting marker
// room for each side that still hides chips. Once the left end reaches 0 it grows rightward only,
// and it stops when neither side fits. With five 50 pt chips, selection 2 and 200 pt available,
// the result is [2, 5].
ChipWindow planning_chip_window(const std::vector<float>& widths, std::size_t selected, float available)
{
    const std::size_t n = widths.size();
    if (n == 0)
        return {};
    const std::size_t s = std::min(selected, n - 1);
    std::size_t a = s;
    std::size_t b = s + 1;
    float w = widths[s];
    for (;;) {
        bool grown = false;
        if (b < n) {
            const float wider = w + chip_gap + widths[b];
            const float needed = wider + (a > 0 ? marker_room : 0) + (b + 1 < n ? marker_room : 0);
            if (needed <= available) {
                ++b;
                w = wider;
                if (a == 0)
                    continue;
                grown = true;
            }
        }
        if (a == 0 && !grown)
            break;
        if (a > 0) {
            const float wider = w + chip_gap + widths[a - 1];
            const float needed = wider + (a - 1 > 0 ? marker_room : 0) + (b < n ? marker_room : 0);
            if (needed <= available) {
                --a;
                w = wider;
                grown = true;
            }
        }
        if (!grown)
            break;
    }
    return { a, b };
}

NodeId build_planning_tab(Scene& scene, const PlanningState& model, std::size_t page, float width, bool dark)
{
    const Colours c = colours(dark);
    // Without a planning root or without any projects, the tab shows a two-line message instead.
    if (!model.root)
        return empty_state(
            scene, c, "Planning project not set", "Open Settings → Planning to point at your planning folder.");
    const std::optional<std::size_t> s = shown_planning_page(model, page);
    if (model.projects.empty() || !s)
        return empty_state(
            scene, c, "No projects", "Add [[projects]] entries to projects.toml under the planning root.");
    Style tab = centred_column(10);
    tab.flex_grow = 1;
    // The chip row sits above the shown page's card, and the column grows to fill the tab.
    return scene.tree().new_node(tab, { chip_row(scene, model, *s, width, c), page_card(scene, model.pages[*s], c) });
}

} // namespace havrel
