// The per-renderer coverage atlas: glyph keys and entries, the shelf packer and the two caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gfx/atlas_upload.h"
#include "gfx/instance.h"

namespace havrel {

class FontLibrary;

enum class FontWeight : std::uint8_t { Regular = 0, Medium = 1, SemiBold = 2 };

// Which faces text lines use. The value is the key's typeface byte.
enum class Typeface : std::uint8_t { System = 0, JetBrainsMono = 1 };

// The key's weight byte for a path icon (never a FontWeight).
inline constexpr std::uint8_t path_icon_weight = 250;

// Packing bounds in device pixels: a 2-pixel gap around every rectangle, so nothing is placed
// beyond 1022 and no rectangle may be wider or taller than 1020.
inline constexpr std::uint32_t atlas_gap = 2;
inline constexpr std::uint32_t atlas_pack_limit = atlas_texture_size - atlas_gap;
inline constexpr std::uint32_t atlas_max_extent = atlas_pack_limit - atlas_gap;
// The tallest picture of colour glyphs the colour texture takes.
inline constexpr std::uint32_t colour_max_height = colour_texture_height - 2 * atlas_gap;

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);
// round(size x 4), saturated to u32; negative and NaN give 0.
std::uint32_t glyph_size_key(float size);
// round(value), saturated to i16; NaN gives 0. Kerning keys pass kerning x 10.
std::int16_t saturate_i16(double value);

// What a rasterised line or icon is cached under. No backing scale: the atlas is reset when
// the scale changes.
struct GlyphKey {
    std::uint64_t text_hash = 0;
    std::uint32_t size_key = 0;
    std::int16_t kerning_key = 0;
    std::uint8_t weight = 0;
    std::uint8_t typeface = 0;

    bool operator==(const GlyphKey&) const = default;
};

// The key of a text line: FNV-1a of its UTF-8 bytes, size x 4, kerning x 10, weight, typeface.
GlyphKey text_glyph_key(std::string_view text, FontWeight weight, float size, float kerning, Typeface typeface);

struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& key) const;
};

// A rectangle of the atlas handed to the scene. u, v, du, dv are device pixels / 1024; width
// and height are device pixels / scale (points); ascent is in points. All zero: draw nothing.
// `colour`: the line has colour glyphs, whose picture the colour texture holds in a rectangle of
// the same size, (colour_u, colour_v) away from (u, v) scaled to the colour texture: its texel
// coordinates are (u + colour_u, v x 4 + colour_v).
struct GlyphEntry {
    float u = 0;
    float v = 0;
    float du = 0;
    float dv = 0;
    float width = 0;
    float height = 0;
    float ascent = 0;
    bool colour = false;
    float colour_u = 0;
    float colour_v = 0;

    bool operator==(const GlyphEntry&) const = default;
    bool is_zero() const { return *this == GlyphEntry {}; }
};

// Shelf packing with 2-pixel gaps, in device pixels. Rows fill left to right; a rectangle that
// would pass x = 1022 opens a new row below the tallest of the current one; one that would
// pass y = height - 2 recycles the whole area and lands at (2, 2).
class ShelfPacker {
public:
    explicit ShelfPacker(std::uint32_t height = atlas_texture_size)
        : m_limit_y(height - atlas_gap)
    {
    }

    struct Placement {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        bool recycled = false; // the area was full: everything placed before is void
    };

    // Precondition: 1 <= w, h <= atlas_max_extent.
    Placement place(std::uint32_t w, std::uint32_t h);
    void reset();

    std::uint32_t x() const { return m_x; }
    std::uint32_t y() const { return m_y; }
    std::uint32_t row_height() const { return m_row_height; }

private:
    std::uint32_t m_limit_y;
    std::uint32_t m_x = atlas_gap;
    std::uint32_t m_y = atlas_gap;
    std::uint32_t m_row_height = 0;
};

// One renderer's atlas state: the uploads it queues for the renderer's texture, the glyph and
// width caches, the packer, the typeface and the backing scale of the cached pictures.
//
// Entries stay valid until the atlas recycles its space (full, typeface switch, scale change);
// each recycling increments generation(). A frame built while the generation moved may hold
// entries that point at overwritten space and is to be built again.
class GlyphAtlas {
public:
    // `uploads` is the renderer's queue (Renderer::atlas_uploads()); `fonts` supplies the
    // faces. Both outlive the atlas. Starts with the JetBrains Mono faces and no scale.
    GlyphAtlas(AtlasUploadQueue& uploads, FontLibrary& fonts);
    GlyphAtlas(const GlyphAtlas&) = delete;
    GlyphAtlas& operator=(const GlyphAtlas&) = delete;

    FontLibrary& fonts() { return m_fonts; }
    Typeface typeface() const { return m_typeface; }
    // 0 until the first rasterisation.
    float scale() const { return m_scale; }
    std::uint64_t generation() const { return m_generation; }
    const ShelfPacker& packer() const { return m_packer; }
    const ShelfPacker& colour_packer() const { return m_colour_packer; }
    std::size_t cached_entries() const { return m_entries.size(); }
    std::size_t cached_widths() const { return m_widths.size(); }

    const GlyphEntry* find_entry(const GlyphKey& key) const;
    std::optional<float> find_width(const GlyphKey& key) const;
    void store_entry(const GlyphKey& key, const GlyphEntry& entry);
    void store_width(const GlyphKey& key, float width);

    // Packs a w x h coverage bitmap (rows top to bottom, w x h bytes), with the picture of its
    // colour glyphs when it has some (w x h premultiplied RGBA texels, else empty), queues its
    // upload and stores and returns its entry. A bitmap larger than atlas_max_extent on either
    // side, an empty one, a colour picture of another size or taller than colour_max_height,
    // or one before any scale is set is refused: the zero entry, nothing stored or queued. When
    // either texture's space is full, both are recycled.
    GlyphEntry insert(const GlyphKey& key, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> coverage,
        float ascent, std::vector<std::uint8_t> colour = {});

    // A different typeface empties both caches, drops the pending uploads and resets the
    // packer; the same one changes nothing.
    void set_typeface(Typeface typeface);
    // The backing scale of the pictures about to be rasterised. A change from an earlier scale
    // resets the atlas as a typeface switch does; the first scale just takes effect.
    void set_scale(float scale);

private:
    void recycle();

    AtlasUploadQueue& m_uploads;
    FontLibrary& m_fonts;
    std::unordered_map<GlyphKey, GlyphEntry, GlyphKeyHash> m_entries;
    std::unordered_map<GlyphKey, float, GlyphKeyHash> m_widths;
    ShelfPacker m_packer;
    ShelfPacker m_colour_packer { colour_texture_height };
    Typeface m_typeface = Typeface::JetBrainsMono;
    float m_scale = 0;
    std::uint64_t m_generation = 0;
};

// The glyph instance that draws an atlas entry in the box, tinted: a line with colour glyphs
// keeps their colours, taking the tint's alpha alone.
Instance glyph_instance(QuadRect box, const GlyphEntry& entry, Rgba tint);

} // namespace havrel
