// The cards the user answers: the MiniExpanded notification card, the approval card with its
// Allow and Deny (or Open) buttons, and the collapse chevron under the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "island/content_inputs.h"

namespace havrel {

// Colour of the Allow and Open buttons' label.
inline constexpr Rgba allow_label_colour { 0.08f, 0.08f, 0.09f, 1 };

// The card for `session`, which waits for `context`: its status dot, "Approve {tool}?" with
// the summary, and Deny and Allow buttons (ids 0x30000002, 0x30000001), or one Open button
// (0x30000001) when the request cannot be answered from the island. Each button shows the
// keys that answer it under its label (`keys`), and is as wide as they need, from 48 to 96 pt.
// The buttons carry the session and the request they were drawn for, so a click answers that
// request or nothing. The tool's name stays whole and the summary keeps its end in view. With
// `name_session` (several sessions wait) the card names the session by its label: beside the
// question when both fit, else on a line of its own, cut to what tells sessions apart.
// Buttons that are not `live` (their card has not been on screen long enough) are drawn dimmed
// and unlit, at the same size.
// `dot_action` is the id of its status dot (null: none). The card counts as hovered while the
// pointer is on a button or on that dot.
NodeId build_approval_card(Scene& scene, const SessionState& session, const PermissionContext& context,
    std::optional<std::uint32_t> dot_action, const HoverState& hover, bool dark, float width, float t,
    const AnswerKeys& keys = {}, bool name_session = false, bool live = true);

// The MiniExpanded card of a session that does not wait for approval: dot, title, second line
// and waveform, and "+{n - 1}" when `notification_count` n is 2 or more (the text then 40 pt
// narrower). Card id 0x10000000, dot id 0x50000000.
NodeId build_notification_card(Scene& scene, const SessionState& session, std::size_t notification_count,
    const TokenHistory* history, const HoverState& hover, bool dark, float width, const FrameClock& clock,
    std::string_view home);

// The question the open panel asks before highlight mode switches on the desktop's
// accessibility: what it switches on and why, that the setting lasts, and where it is switched
// off again, with three answers: "Not Now" (id 18), "While Highlighting" (17) and "Keep On"
// (16).
NodeId build_accessibility_consent_card(Scene& scene, const HoverState& hover, bool dark, float width);

// The 32 x 14 "⌃" pill; it fades in with the smoothstep of `progress` and takes clicks
// (id 1) only past half of it.
NodeId collapse_button(Scene& scene, bool dark, bool hovered_exactly, float progress);

// The chevron under the content: revealed by the hover level while the pointer is on it (id
// 1) or on the area around it (id 8).
NodeId content_chevron(Scene& scene, const ContentInputs& in);

// A row of a fixed size with its children centred vertically from the left, not shrinking: the
// shape of the cards, the top strip and the header.
Style card_row_style(float width, float height, Edges padding, float gap);

// The agent's notices about itself, one after the other, each wrapped whole (wrap_text) to
// `max_width` at `size` in the colour of a request waiting for an answer, the lines centred. At
// most `max_lines` lines in all: past that the last one shown ends in "…".
NodeId notice_column(
    Scene& scene, std::span<const std::string_view> notices, float size, float max_width, std::size_t max_lines);

// x^2 (3 - 2x) of x clamped to 0..1.
float smoothstep01(float x);

} // namespace havrel
