// The instance renderer of one window: GL ES 3.0 objects, the atlas texture, three frame slots
// of instance buffers, and the frame that draws an unclipped and a clipped instance list.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "gfx/atlas_upload.h"
#include "gfx/draw_areas.h"
#include "gfx/instance.h"
#include "gfx/render_target.h"

namespace havrel {

// The green-screen setting: the frame clears to opaque magenta instead of transparent, for
// captures on a display that composes no transparency.
enum class GreenScreen : std::uint8_t { Off, On };

enum class InstanceList : std::uint8_t { Unclipped = 0, Clipped = 1 };

inline constexpr int frame_slot_count = 3;
// Bytes of the pixels a renderer keeps for redrawn rectangles, with what they were drawn from, as
// kept (in runs of repeated words).
inline constexpr std::size_t rect_cache_limit_bytes = 512 * 1024;
inline constexpr std::uint64_t min_instance_buffer_bytes = 4096;

// Capacity in bytes of an instance buffer that must hold `needed` bytes when it now holds
// `capacity` (0 = no buffer): unchanged when it is large enough, else
// max(4096, the smallest power of two not below `needed`). Buffers never shrink.
std::uint64_t instance_buffer_capacity(std::uint64_t capacity, std::uint64_t needed);

struct DrawableSize {
    int width = 1;
    int height = 1;
};
// Device pixels of a viewport of w x h points: each side rounded, at least 1.
DrawableSize drawable_size(float width, float height, float scale);

class Renderer {
public:
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // New glyph bitmaps for the atlas texture; drained by the next draw_frame.
    AtlasUploadQueue& atlas_uploads() { return m_atlas_uploads; }

    void set_green_screen(GreenScreen mode)
    {
        if (mode != m_green_screen) {
            m_kept_valid = false;
            clear_rect_cache();
        }
        m_green_screen = mode;
    }

    // The next frame is drawn whole instead of only where it changed.
    void redraw_whole_next_frame() { m_kept_valid = false; }
    // Whether a frame of these lists would show what the last one showed: the kept picture
    // is valid at the drawable's size, no glyphs wait for the atlas, and the lists and the clip
    // are the ones it was drawn from. Such a frame needs no GL work at all.
    bool shows(std::span<const Instance> unclipped, std::span<const Instance> clipped,
        const std::optional<ShellClip>& clip) const;
    // Device pixels the last drawn frame cleared and drew again (the rest it kept).
    std::uint64_t redrawn_pixels() const { return m_redrawn_pixels; }
    // Rectangles the last drawn frame cleared and drew again, each by itself.
    std::size_t redrawn_rects() const { return m_redraws.size(); }
    // Draw calls the last drawn frame made.
    std::uint64_t draw_calls() const { return m_draw_calls; }
    // Instances the last drawn frame drew, once for each rectangle it redrew.
    std::uint64_t drawn_instances() const { return m_drawn_instances; }
    // Rectangles the last frame showed from the pixels kept for them, without drawing them.
    std::size_t served_rects() const { return m_served_rects; }
    // Rectangles whose pixels are kept, and their bytes with what they were drawn from.
    std::size_t cached_rects() const { return m_rect_cache.size(); }
    std::size_t rect_cache_bytes() const { return m_rect_cache_bytes; }
    // Instance programs linked so far: the first one, and each other one (of one kind or of a set
    // of kinds) once a frame drew with it.
    std::size_t linked_programs() const
    {
        const auto linked = [](unsigned p) { return p != 0; };
        return std::size_t(std::count_if(m_programs.begin(), m_programs.end(), linked))
            + std::size_t(std::count_if(m_kinds_programs.begin(), m_kinds_programs.end(),
                [&](const KindsProgram& k) { return linked(k.program); }));
    }

    float viewport_width() const { return m_viewport_width; }
    float viewport_height() const { return m_viewport_height; }
    float scale() const { return m_scale; }
    // The slot the next frame fills: 0, 1 or 2.
    int frame_slot() const { return m_frame_slot; }
    std::uint64_t buffer_capacity(int slot, InstanceList list) const
    {
        return m_slots[std::size_t(slot)].capacity[std::size_t(list)];
    }

private:
    friend Result<std::unique_ptr<Renderer>> create_renderer(RenderTarget&, float, float, float);
    friend void resize_renderer(Renderer&, float, float, float);
    friend void draw_frame(
        Renderer&, std::span<const Instance>, std::span<const Instance>, const std::optional<ShellClip>&);

    explicit Renderer(RenderTarget& target)
        : m_target(target)
    {
    }
    Result<void> build();
    // The program of kind x 2 + (1 with the clip), linked on first use; 0 when it cannot link.
    unsigned program(std::size_t index);
    void apply_atlas_uploads();
    unsigned colour_texture();
    // The program for a set of kinds (bit k for kind k) with or without the clip: the kind's own
    // for one kind, else one linked for the set on first use; 0 when it cannot link or the
    // sets' programs are all taken.
    unsigned kinds_program(unsigned kinds, bool clipped);
    // The list's gathered instances into the frame slot's buffers.
    void upload_list(InstanceList list);
    // The frame's uniforms, bound for every draw: both lists read them, the unclipped list's
    // programs all but the clip.
    void upload_uniforms(const std::optional<ShellClip>& clip);
    // Appends to the list's gathered instances those from `from` on that meet the rectangle being
    // redrawn.
    void gather(InstanceList list, std::span<const Instance> instances, std::size_t from);
    struct GatheredRange {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    // Draws the list's gathered instances in `range` into the rectangle being redrawn.
    void encode_draw(InstanceList list, std::span<const Instance> instances, const std::optional<ShellClip>& clip,
        GatheredRange range);
    bool ensure_kept_framebuffer();
    struct DeviceRect {
        int x = 0; // GL's bottom-up rows
        int y = 0;
        int width = 0;
        int height = 0;
    };
    // Draws the instance whose attributes are bound with its solid area painted flat; its other
    // pixels blended or (over the transparent clear) not.
    void draw_solid_instance(unsigned program, const SolidArea& solid, bool blend, int vertices);
    // The device pixels to draw again this frame, into m_redraws: the whole drawable, or only
    // the rectangles where the lists changed since the kept picture was drawn (possibly none).
    void plan_redraws(
        std::span<const Instance> unclipped, std::span<const Instance> clipped, const std::optional<ShellClip>& clip);
    // Where the drawing of a redrawn rectangle starts in each list: after the last instance whose
    // solid area covers the rectangle, which then needs no clear either.
    struct FirstDrawn {
        bool covered = false;
        std::array<std::size_t, 2> from {};
    };
    FirstDrawn first_drawn(const DeviceRect& rect) const;
    void keep_frame(
        std::span<const Instance> unclipped, std::span<const Instance> clipped, const std::optional<ShellClip>& clip);
    // Gathers each planned rectangle's instances into m_gathered and m_plans.
    void gather_redraws(bool whole_frame, std::span<const Instance> unclipped, std::span<const Instance> clipped);
    // The bytes the pixels of planned rectangle r depend on, into m_keys[r] (after
    // gather_redraws): the rectangle, the drawable, the settings, the clip where the clipped list
    // draws, and the instances and draw areas gathered for it.
    void make_rect_key(std::size_t r, const std::optional<ShellClip>& clip);
    // The cached rectangle with key m_keys[r], or null.
    struct CachedRect;
    CachedRect* find_cached(std::size_t r);
    // Keeps `pixels` (RGBA, rows top first) for key m_keys[r] when they fit.
    void cache_rect(std::size_t r, std::span<const std::uint8_t> pixels);
    void clear_rect_cache()
    {
        m_rect_cache.clear();
        m_rect_cache_bytes = 0;
        m_seen_hashes.clear();
    }

    struct FrameSlot {
        std::array<unsigned, 2> buffer {};
        std::array<std::uint64_t, 2> capacity {};
        std::array<unsigned, 2> area_buffer {}; // the lists' DrawArea records
        std::array<std::uint64_t, 2> area_capacity {};
    };

    AtlasUploadQueue m_atlas_uploads;
    RenderTarget& m_target;
    // One program per kind and clip mode: kind x 2 + (1 with the clip).
    static constexpr std::size_t program_count = 16;
    std::array<unsigned, program_count> m_programs {}; // 0 until first drawn with
    std::array<bool, program_count> m_link_failed {};
    struct KindsProgram {
        unsigned key = 0; // the kinds' bits, 256 with the clip
        unsigned program = 0; // 0: it failed to link
        std::uint64_t last_drawn = 0; // the frame that last drew with it
    };
    // Those of sets of kinds: a few; the other sets draw kind by kind. A set's program no frame
    // drew with for kinds_program_idle_frames (10 s at 30 frames a second) gives its place to
    // a set drawn now, so that the steady animation of the moment keeps its one draw a list.
    static constexpr std::size_t max_kinds_programs = 2;
    static constexpr std::uint64_t kinds_program_idle_frames = 300;
    std::vector<KindsProgram> m_kinds_programs;
    std::uint64_t m_frames_drawn = 0;
    unsigned m_solid_program = 0; // the solid areas' flat colour
    unsigned m_vertex_array = 0;
    unsigned m_uniform_buffer = 0; // written once a frame, before its first draw
    unsigned m_sampler = 0;
    unsigned m_atlas_texture = 0;
    // The colours of the lines with colour glyphs (emoji), made with the first such line: a
    // renderer that never draws one keeps no 1 MB texture.
    unsigned m_colour_texture = 0;
    float m_viewport_width = 0;
    float m_viewport_height = 0;
    std::array<FrameSlot, frame_slot_count> m_slots {};
    int m_frame_slot = 0;
    float m_scale = 1;
    GreenScreen m_green_screen = GreenScreen::Off;

    // Frames are drawn into a framebuffer the renderer keeps, then copied to the drawable: a
    // frame redraws only the rectangle its lists changed and the rest stays as it was.
    unsigned m_kept_framebuffer = 0;
    unsigned m_kept_colour = 0;
    DrawableSize m_drawable;
    DrawableSize m_kept_size { 0, 0 };
    bool m_kept_valid = false; // the kept picture shows m_kept_lists with the current settings
    std::array<std::vector<Instance>, 2> m_kept_lists;
    std::array<ListAreas, 2> m_kept_areas;
    std::optional<ShellClip> m_kept_clip;
    std::array<ListAreas, 2> m_areas; // this frame's
    std::uint64_t m_redrawn_pixels = 0;
    std::uint64_t m_draw_calls = 0;
    std::uint64_t m_drawn_instances = 0;
    // The instances each redrawn rectangle draws, per list, one rectangle after the other: what
    // the frame slot's buffers hold.
    struct Gathered {
        std::vector<Instance> instances;
        std::vector<DrawArea> areas;
        std::vector<std::size_t> index; // in the list
    };
    std::array<Gathered, 2> m_gathered;
    struct RedrawPlan {
        bool covered = false; // an opaque instance covers the rectangle: it needs no clear
        std::array<GatheredRange, 2> lists {};
    };
    std::vector<RedrawPlan> m_plans; // one per redrawn rectangle
    std::vector<DeviceRect> m_redraws; // this frame's
    DeviceRect m_redraw; // the one being drawn
    std::vector<PointRect> m_damage; // this frame's changed bounds
    std::vector<std::uint8_t> m_readback; // the redrawn rectangle for a target that shows regions

    // For a target that shows regions, the pixels of small redrawn rectangles kept with the
    // exact bytes they were drawn from: a frame shows those of its rectangles that are kept and
    // draws only the others (a steady periodic animation repeats its rectangles).
    struct CachedRect {
        std::uint64_t hash = 0;
        std::size_t key_size = 0;
        std::vector<std::uint8_t> key; // in runs of words
        std::vector<std::uint8_t> pixels; // RGBA, rows top first, in runs of words
        std::uint64_t last_used = 0; // the frame
    };
    std::vector<CachedRect> m_rect_cache;
    std::size_t m_rect_cache_bytes = 0;
    std::vector<std::uint64_t> m_seen_hashes; // of rectangles drawn once, not kept
    std::size_t m_next_seen = 0;
    // This frame's, one per rectangle it redraws (empty for one too large to keep).
    std::vector<std::vector<std::uint8_t>> m_keys;
    std::vector<std::uint64_t> m_key_hashes;
    std::vector<std::uint8_t> m_packed_key; // a key and pixels in runs, as kept
    std::vector<std::uint8_t> m_packed_pixels;
    std::size_t m_served_rects = 0;
    // A rectangle was shown from the cache since the last whole frame: the kept framebuffer holds
    // older pixels there.
    bool m_kept_served = false;
    bool m_solids_on = false; // solid areas are drawn apart (in the kept framebuffer only)
    InstanceList m_first_list = InstanceList::Unclipped; // the list drawn first
};

// Builds the GL objects on the target's context, in the order: shaders ("shader compile
// failed: {}"), program ("pipeline build failed: {}"), sampler, the zeroed atlas texture,
// the drawable size, empty frame slots. On failure everything made so far is released.
Result<std::unique_ptr<Renderer>> create_renderer(RenderTarget& target, float width, float height, float scale);

// Stores the viewport (points) and scale and sizes the drawable to drawable_size().
void resize_renderer(Renderer& renderer, float width, float height, float scale);

// One frame: applies the pending atlas uploads (even when no drawable comes), clears to
// transparent (magenta with the green screen), draws `unclipped` without a clip and then
// `clipped` with `clip`, premultiplied "over", one instanced draw per non-empty list, and
// presents. The picture is kept between frames: when only some instances changed, and the size,
// scale, clip and green screen did not and the atlas was not recycled, only the rectangles they
// cover (before and after, a few apart) are cleared and drawn again, with the same pixels a whole
// frame gives. For a target that shows regions, the pixels of small redrawn rectangles are kept
// with the exact bytes they were drawn from (until the atlas, the size, the scale or the green
// screen changes): a frame shows the kept pixels of each rectangle drawn so before and draws only
// the others (none: no GL work). A frame shown whole after such rectangles is drawn whole. The
// frame slot advances only when a list was drawn.
void draw_frame(Renderer& renderer, std::span<const Instance> unclipped, std::span<const Instance> clipped,
    const std::optional<ShellClip>& clip);

} // namespace havrel
