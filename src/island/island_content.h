// The content tree of each view mode: an empty row for Closed, the attention card with the
// chevron for MiniExpanded, the panel for Expanded and the centred message for Flash.
#pragma once

#include "island/content_inputs.h"

namespace havrel {

// The root, exactly in.width x in.height, with no paint and no action id. Fills the anchors
// (the chevron in MiniExpanded, the panel's in Expanded) and the selection list.
NodeId build_island_content(Scene& scene, const ContentInputs& in, ContentOutputs& out);

} // namespace havrel
