// Action ids of hit regions: a family in the top four bits and an index in the low 28 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace havrel {

enum class ActionFamily : std::uint8_t {
    FixedControl = 0x0, // index: the control number (constants below)
    SessionRow = 0x1, // index: row of the displayed session list
    PlanningPage = 0x2, // index: planning page
    ApprovalAnswer = 0x3, // index: 1 allow (or open), 2 deny
    UsageControl = 0x4, // index: 0x01..0x04 header meters (hover only), 0x20..0x23 sections
    SessionDot = 0x5, // index: row of the displayed session list; 0 also the small island card's dot
};

inline constexpr std::uint32_t action_index_mask = 0x0FFFFFFF;

// The index is cut to 28 bits, so it can never change the family.
constexpr std::uint32_t make_action_id(ActionFamily family, std::uint32_t index)
{
    return (std::uint32_t(family) << 28) | (index & action_index_mask);
}
// Families 6 to 15 are unused; callers compare against the known ones.
constexpr std::uint32_t action_family_bits(std::uint32_t id)
{
    return id >> 28;
}
constexpr bool action_in_family(std::uint32_t id, ActionFamily family)
{
    return action_family_bits(id) == std::uint32_t(family);
}
constexpr std::uint32_t action_index(std::uint32_t id)
{
    return id & action_index_mask;
}

// Fixed controls (family 0).
inline constexpr std::uint32_t action_drag_handle = 0;
inline constexpr std::uint32_t action_collapse = 1;
inline constexpr std::uint32_t action_open_settings = 2;
inline constexpr std::uint32_t action_toggle_mute = 4;
inline constexpr std::uint32_t action_toggle_pin = 5;
inline constexpr std::uint32_t action_toggle_highlight = 6;
inline constexpr std::uint32_t action_handle_hover_area = 7; // hover only
inline constexpr std::uint32_t action_chevron_hover_area = 8; // hover only
inline constexpr std::uint32_t action_toggle_grouping = 9;
inline constexpr std::uint32_t action_tab_sessions = 10;
inline constexpr std::uint32_t action_tab_plan = 12;
inline constexpr std::uint32_t action_tab_usage = 13;
inline constexpr std::uint32_t action_resize_grip = 14;
inline constexpr std::uint32_t action_new_terminal = 15;
// The answers to the question before highlight mode switches on the desktop's accessibility.
inline constexpr std::uint32_t action_accessibility_keep_on = 16;
inline constexpr std::uint32_t action_accessibility_while_highlighting = 17;
inline constexpr std::uint32_t action_accessibility_not_now = 18;

inline constexpr std::uint32_t action_approval_allow = make_action_id(ActionFamily::ApprovalAnswer, 1);
inline constexpr std::uint32_t action_approval_deny = make_action_id(ActionFamily::ApprovalAnswer, 2);

// Header meters (hover only): 1 and 2 the first provider's percentage and reset time, 3 and 4
// the second provider's.
constexpr std::uint32_t usage_meter_action(std::uint32_t meter)
{
    return make_action_id(ActionFamily::UsageControl, meter);
}
// Usage sections 0 "Overview", 1 "Tools", 2 "Shell", 3 "MCP".
constexpr std::uint32_t usage_section_action(std::uint32_t section)
{
    return make_action_id(ActionFamily::UsageControl, 0x20 + section);
}

constexpr std::uint32_t session_row_action(std::uint32_t row)
{
    return make_action_id(ActionFamily::SessionRow, row);
}
constexpr std::uint32_t session_dot_action(std::uint32_t row)
{
    return make_action_id(ActionFamily::SessionDot, row);
}
constexpr std::uint32_t planning_page_action(std::uint32_t page)
{
    return make_action_id(ActionFamily::PlanningPage, page);
}

// Indexed families (rows, dots, planning pages) carry at most 24 bits of index: every reader of
// an index, whether it keeps 24 or 28 bits, gets back the position that was drawn, and no index
// can run into another family or wrap onto a smaller one.
inline constexpr std::uint32_t max_action_index = 0x00FFFFFF;

// The action id of list position `index` in `family`; none past max_action_index (such an
// element is drawn without an action rather than under another element's id).
constexpr std::optional<std::uint32_t> indexed_action(ActionFamily family, std::size_t index)
{
    if (index > max_action_index)
        return std::nullopt;
    return make_action_id(family, std::uint32_t(index));
}
constexpr std::optional<std::uint32_t> session_row_id(std::size_t row)
{
    return indexed_action(ActionFamily::SessionRow, row);
}
constexpr std::optional<std::uint32_t> session_dot_id(std::size_t row)
{
    return indexed_action(ActionFamily::SessionDot, row);
}
constexpr std::optional<std::uint32_t> planning_page_id(std::size_t page)
{
    return indexed_action(ActionFamily::PlanningPage, page);
}

// The status dot of the approval card under the open panel: an index beyond every row's, so the
// card's dot never shares an id with the dot of its session's row (or of row 0).
inline constexpr std::uint32_t action_approval_card_dot = make_action_id(ActionFamily::SessionDot, action_index_mask);
static_assert(action_index(action_approval_card_dot) > max_action_index);

static_assert(action_approval_allow == 0x30000001 && action_approval_deny == 0x30000002);
static_assert(usage_meter_action(4) == 0x40000004 && usage_section_action(3) == 0x40000023);
static_assert(session_dot_action(0) == 0x50000000);

} // namespace havrel
