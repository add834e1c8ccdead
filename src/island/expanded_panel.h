// The Expanded panel: the top strip with the usage meters and the session dot grid's place,
// the header with the tabs and buttons, the selected tab's body (the Sessions tab is built
// here), the approval card of the first waiting request and the collapse chevron.
#pragma once

#include "island/content_inputs.h"

namespace havrel {

// The panel's root, `in.width` wide (and `in.height` high with in.scroll). Fills the anchors
// and the selection list of `out`.
NodeId build_panels(Scene& scene, const ContentInputs& in, ContentOutputs& out);

// The space between the panel's rows (top strip, header, body, approval card, chevron).
inline constexpr float panel_gap = 10;

// The height a panel laid out `laid_out` tall (without the scroll flag) needs so that its body
// shows whole: with an approval card, the body's viewport ends approval_card_cover above the
// card, where the layout leaves only panel_gap, so the difference is added.
float natural_panel_height(float laid_out, bool approval_card);

// The Sessions tab: cards in rows of two (under project headings when grouped), or
// "No Sessions".
NodeId build_sessions_tab(Scene& scene, const ContentInputs& in, ContentOutputs& out);

} // namespace havrel
