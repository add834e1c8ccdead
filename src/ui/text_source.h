// What a scene asks of the text services: rasterised lines and icons, widths, atlas recycling.
#pragma once

#include <cstdint>
#include <string_view>

#include "gfx/glyph_atlas.h"
#include "gfx/icons.h"

namespace havrel {

// Implemented over a renderer's GlyphAtlas for real frames, and by fakes in tests. All calls
// come from the thread that builds the frame.
class TextSource {
public:
    virtual ~TextSource() = default;

    // The line rasterised at `scale` (device pixels per point) into the atlas; the zero entry
    // draws nothing (empty text, no width, or a line too large for the atlas).
    virtual GlyphEntry rasterize_text_line(
        std::string_view text, FontWeight weight, float size, float kerning, float scale)
        = 0;

    // The icon at 11 pt high, rasterised at `scale`; the zero entry draws nothing.
    virtual GlyphEntry rasterize_path_icon(const PathIcon& icon, float scale) = 0;

    // Width in points; a line already rasterised reports its rasterised (whole-pixel) width.
    virtual float measure_text_width(std::string_view text, FontWeight weight, float size, float kerning) = 0;

    // Counts the times the atlas recycled its space. Entries handed out before a change may
    // point at overwritten atlas space.
    virtual std::uint64_t generation() const = 0;
};

// The text services of one renderer's glyph atlas, for the scenes that renderer draws.
class AtlasTextSource final : public TextSource {
public:
    // The atlas outlives this source.
    explicit AtlasTextSource(GlyphAtlas& atlas)
        : m_atlas(atlas)
    {
    }

    GlyphAtlas& atlas() { return m_atlas; }

    GlyphEntry rasterize_text_line(
        std::string_view text, FontWeight weight, float size, float kerning, float scale) override;
    GlyphEntry rasterize_path_icon(const PathIcon& icon, float scale) override;
    float measure_text_width(std::string_view text, FontWeight weight, float size, float kerning) override;
    std::uint64_t generation() const override;

private:
    GlyphAtlas& m_atlas;
};

} // namespace havrel
