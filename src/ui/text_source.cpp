// The scene's text services over a renderer's glyph atlas.
#include "ui/text_source.h"

#include "gfx/text.h"

namespace havrel {

GlyphEntry AtlasTextSource::rasterize_text_line(
    std::string_view text, FontWeight weight, float size, float kerning, float scale)
{
    // Each override hands the call to the free function of the same name on the wrapped atlas, so
    // scene code depends only on TextSource.
    return havrel::rasterize_text_line(m_atlas, text, weight, size, kerning, scale);
}

GlyphEntry AtlasTextSource::rasterize_path_icon(const PathIcon& icon, float scale)
{
    return havrel::rasterize_path_icon(m_atlas, icon, scale);
}

float AtlasTextSource::measure_text_width(std::string_view text, FontWeight weight, float size, float kerning)
{
    return havrel::measure_text_width(m_atlas, text, weight, size, kerning);
}

std::uint64_t AtlasTextSource::generation() const
{
    // Scene stores this when it is made and compares it again in atlas_recycled.
    return m_atlas.generation();
}

} // namespace havrel
