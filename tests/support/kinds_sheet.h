// The test sheet that shows every instance kind: all eight ear orientations, arc sweeps, lines,
// thin pixel-snapped strokes, a zero-width border, blur, gradient, glyphs from an odd-width atlas
// upload, and a clipped list whose clip radius is clamped.
#pragma once

#include <vector>

#include "gfx/atlas_upload.h"
#include "gfx/instance.h"

namespace havrel::testing {

struct KindsSheet {
    float width = 0; // points
    float height = 0;
    std::vector<Instance> unclipped;
    std::vector<Instance> clipped;
    ShellClip clip;
    AtlasUploadQueue atlas; // what the glyph quads sample
};

KindsSheet make_kinds_sheet();

// The 13 x 9 coverage pattern of the sheet's glyphs (odd width: rows are not 4-byte aligned).
AtlasUpload odd_width_glyph_upload(std::uint32_t x, std::uint32_t y);

} // namespace havrel::testing
