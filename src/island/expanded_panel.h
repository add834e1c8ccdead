// The Expanded panel: the top strip with the usage meters and the session dot grid's place,
// the header with the tabs and buttons, the selected tab's body (the Sessions tab is built
// here), the approval card of the first waiting request and the collapse chevron.
#pragma once

#include "island/content_inputs.h"

namespace havrel {

// The panel's root, `in.width` wide (and `in.height` high with in.scroll). Fills the anchors
// and the selection list of `out`.
NodeId build_panels(Scene& scene, const ContentInputs& in, ContentOutputs& out);

// The Sessions tab: cards in rows of two (under project headings when grouped), or
// "No Sessions".
NodeId build_sessions_tab(Scene& scene, const ContentInputs& in, ContentOutputs& out);

} // namespace havrel
