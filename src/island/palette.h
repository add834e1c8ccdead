// The island's colours by appearance. The island's body is black in both appearances, so its
// text, marks and fills are light on it in both: where the light appearance's colours assume a
// light island (near-black text, black fills and strokes), they are drawn in white here, and
// the appearance chooses only the fills' and marks' alphas.
#pragma once

#include "gfx/instance.h"

namespace havrel {

struct IslandText {
    Rgba primary; // titles and values
    Rgba secondary; // labels and hints: at least 4.5:1 on the black body and its card fills
};

inline IslandText island_text(bool /*dark*/)
{
    return { { 1, 1, 1, 1 }, { 0.65f, 0.65f, 0.65f, 1 } };
}

// The grey of the fills, strokes and marks drawn over the black body, whose alphas the
// appearance chooses: white in both appearances.
inline float island_ink(bool /*dark*/)
{
    return 1;
}

// The note a card shows when a click brought no terminal forward: amber, legible on the black
// body and its card fills.
inline constexpr Rgba terminal_note_colour { 1.0f, 0.6f, 0.3f, 0.95f };

} // namespace havrel
