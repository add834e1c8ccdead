// GL ES 3.0 implementation of the instance renderer: the frame, from the atlas uploads and the
// redraw plan to the drawn and presented rectangles. Its programs and its kept rectangles are in
// renderer_programs.cpp and renderer_rect_cache.cpp.
#include "gfx/renderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <GLES3/gl3.h>

#include "gfx/shaders.h"
#include "gfx/word_runs.h"

namespace havrel {

std::uint64_t instance_buffer_capacity(std::uint64_t capacity, std::uint64_t needed)
{
    if (capacity > 0 && capacity >= needed)
        return capacity;
    std::uint64_t grown = std::bit_ceil(needed);
    return grown < min_instance_buffer_bytes ? min_instance_buffer_bytes : grown;
}

DrawableSize drawable_size(float width, float height, float scale)
{
    auto side = [scale](float points) {
        float pixels = std::round(points * scale);
        // Also catches NaN, which fails every comparison.
        if (!(pixels >= 1.0f))
            return 1;
        if (pixels > 16384.0f)
            return 16384;
        return int(pixels);
    };
    return { side(width), side(height) };
}

Result<std::unique_ptr<Renderer>> create_renderer(RenderTarget& target, float width, float height, float scale)
{
    TRY(target.make_current());
    std::unique_ptr<Renderer> renderer(new Renderer(target));
    TRY(renderer->build());
    resize_renderer(*renderer, width, height, scale);
    return renderer;
}

Renderer::~Renderer()
{
    if (!m_target.make_current().ok())
        return;
    for (FrameSlot& slot : m_slots) {
        glDeleteBuffers(2, slot.buffer.data());
        glDeleteBuffers(2, slot.area_buffer.data());
    }
    glDeleteFramebuffers(1, &m_kept_framebuffer);
    glDeleteRenderbuffers(1, &m_kept_colour);
    glDeleteTextures(1, &m_atlas_texture);
    glDeleteTextures(1, &m_colour_texture);
    glDeleteSamplers(1, &m_sampler);
    glDeleteBuffers(1, &m_uniform_buffer);
    glDeleteVertexArrays(1, &m_vertex_array);
    for (GLuint program : m_programs)
        glDeleteProgram(program);
    for (const KindsProgram& linked : m_kinds_programs)
        glDeleteProgram(linked.program);
    glDeleteProgram(m_solid_program);
}

void resize_renderer(Renderer& renderer, float width, float height, float scale)
{
    renderer.m_viewport_width = width;
    renderer.m_viewport_height = height;
    renderer.m_scale = scale;
    DrawableSize size = drawable_size(width, height, scale);
    renderer.m_drawable = size;
    renderer.m_kept_valid = false;
    renderer.clear_rect_cache();
    renderer.m_target.set_drawable_size(size.width, size.height);
}

static bool upload_fits(const AtlasUpload& upload)
{
    const std::uint64_t limit = atlas_texture_size;
    if (upload.w == 0 || upload.h == 0)
        return false;
    if (std::uint64_t(upload.x) + upload.w > limit || std::uint64_t(upload.y) + upload.h > limit)
        return false;
    return upload.bytes.size() >= std::uint64_t(upload.w) * upload.h;
}

static bool colour_fits(const AtlasUpload& upload)
{
    return upload.colour.size() == std::size_t(upload.w) * upload.h * 4
        && std::uint64_t(upload.colour_x) + upload.w <= colour_texture_width
        && std::uint64_t(upload.colour_y) + upload.h <= colour_texture_height;
}

void Renderer::apply_atlas_uploads()
{
    if (m_atlas_uploads.empty())
        return;
    // Cached pixels may have sampled what changes.
    clear_rect_cache();
    glBindTexture(GL_TEXTURE_2D, m_atlas_texture);
    // Coverage rows are packed without padding; odd widths would shear with the default 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (m_atlas_uploads.reset) {
        std::vector<std::uint8_t> zeros(std::size_t(atlas_texture_size) * atlas_texture_size, 0);
        glTexSubImage2D(
            GL_TEXTURE_2D, 0, 0, 0, atlas_texture_size, atlas_texture_size, GL_RED, GL_UNSIGNED_BYTE, zeros.data());
        if (m_colour_texture) {
            zeros.resize(std::size_t(colour_texture_width) * colour_texture_height * 4);
            glBindTexture(GL_TEXTURE_2D, m_colour_texture);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, colour_texture_width, colour_texture_height, GL_RGBA,
                GL_UNSIGNED_BYTE, zeros.data());
            glBindTexture(GL_TEXTURE_2D, m_atlas_texture);
        }
    }
    for (const AtlasUpload& upload : m_atlas_uploads.uploads) {
        if (!upload_fits(upload))
            continue;
        glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(upload.x), GLint(upload.y), GLsizei(upload.w), GLsizei(upload.h),
            GL_RED, GL_UNSIGNED_BYTE, upload.bytes.data());
        if (colour_fits(upload)) {
            glBindTexture(GL_TEXTURE_2D, colour_texture());
            glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(upload.colour_x), GLint(upload.colour_y), GLsizei(upload.w),
                GLsizei(upload.h), GL_RGBA, GL_UNSIGNED_BYTE, upload.colour.data());
            glBindTexture(GL_TEXTURE_2D, m_atlas_texture);
        }
    }
    // Without a recycle new bitmaps land in unused space, 2 texels away from any kept glyph's
    // cell, so kept pixels stay valid and the new glyphs' instances are in the damage. A recycle
    // zeroed and refilled the space kept glyphs sample.
    if (m_atlas_uploads.reset)
        m_kept_valid = false;
    m_atlas_uploads.uploads.clear();
    m_atlas_uploads.uploads.shrink_to_fit();
    m_atlas_uploads.reset = false;
}

unsigned Renderer::colour_texture()
{
    if (m_colour_texture)
        return m_colour_texture;
    std::vector<std::uint8_t> zeros(std::size_t(colour_texture_width) * colour_texture_height * 4, 0);
    glGenTextures(1, &m_colour_texture);
    glBindTexture(GL_TEXTURE_2D, m_colour_texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, colour_texture_width, colour_texture_height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
        zeros.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    return m_colour_texture;
}

static void upload_buffer(unsigned& buffer, std::uint64_t& capacity_bytes, const void* data, std::uint64_t bytes)
{
    if (buffer == 0)
        glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    std::uint64_t capacity = instance_buffer_capacity(capacity_bytes, bytes);
    if (capacity != capacity_bytes) {
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(capacity), nullptr, GL_STREAM_DRAW);
        capacity_bytes = capacity;
    }
    glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(bytes), data);
}

void Renderer::upload_list(InstanceList list)
{
    FrameSlot& slot = m_slots[std::size_t(m_frame_slot)];
    const std::size_t index = std::size_t(list);
    const Gathered& gathered = m_gathered[index];
    upload_buffer(slot.buffer[index], slot.capacity[index], gathered.instances.data(),
        std::uint64_t(gathered.instances.size()) * sizeof(Instance));
    upload_buffer(slot.area_buffer[index], slot.area_capacity[index], gathered.areas.data(),
        std::uint64_t(gathered.areas.size()) * sizeof(DrawArea));
}

// A redrawn rectangle of at most this many device pixels draws each list's instances in it with
// one program for their kinds: a draw costs more than shading such a rectangle with the code of
// several kinds.
constexpr int merged_redraw_pixels = 64 * 64;

void Renderer::gather(InstanceList list, std::span<const Instance> instances, std::size_t from)
{
    const std::size_t index = std::size_t(list);
    Gathered& gathered = m_gathered[index];
    const std::vector<DrawArea>& areas = m_areas[index].areas;
    const bool partial = m_redraw.width < m_drawable.width || m_redraw.height < m_drawable.height;
    const float s = m_scale;
    const PointRect redrawn { float(m_redraw.x) / s, float(m_drawable.height - m_redraw.y - m_redraw.height) / s,
        float(m_redraw.x + m_redraw.width) / s, float(m_drawable.height - m_redraw.y) / s };
    for (std::size_t k = from; k < instances.size(); ++k) {
        if (partial && intersect(areas[k].bounds, redrawn).empty())
            continue;
        gathered.instances.push_back(instances[k]);
        gathered.areas.push_back(areas[k]);
        gathered.index.push_back(k);
    }
}

// The vertex array enables every attribute once, one value per instance; a run of instances
// only points them at its first one.
static void instance_attribute(
    InstanceAttribute attribute, int components, std::size_t offset, GLsizei stride = sizeof(Instance))
{
    glVertexAttribPointer(
        GLuint(attribute), components, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offset));
}

void Renderer::upload_uniforms(const std::optional<ShellClip>& clip)
{
    const Uniforms uniforms = make_uniforms(m_viewport_width, m_viewport_height, m_scale, clip);
    glBindBuffer(GL_UNIFORM_BUFFER, m_uniform_buffer);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof uniforms, &uniforms);
    glBindBufferBase(GL_UNIFORM_BUFFER, uniforms_binding, m_uniform_buffer);
}

void Renderer::encode_draw(
    InstanceList list, std::span<const Instance> instances, const std::optional<ShellClip>& clip, GatheredRange range)
{
    const std::size_t index = std::size_t(list);

    // The rectangle's instances lie one after another in the frame's buffers, in list order.
    const FrameSlot& slot = m_slots[std::size_t(m_frame_slot)];
    const Gathered& gathered = m_gathered[index];
    const auto point_at = [&](std::size_t at) {
        const std::size_t base = at * sizeof(Instance);
        glBindBuffer(GL_ARRAY_BUFFER, slot.buffer[index]);
        instance_attribute(InstanceAttribute::Pos, 2, base + offsetof(Instance, pos));
        instance_attribute(InstanceAttribute::Size, 2, base + offsetof(Instance, size));
        instance_attribute(InstanceAttribute::Radii, 4, base + offsetof(Instance, radii));
        instance_attribute(InstanceAttribute::Color, 4, base + offsetof(Instance, color));
        instance_attribute(InstanceAttribute::UvRect, 4, base + offsetof(Instance, uv_rect));
        instance_attribute(InstanceAttribute::Kind, 1, base + offsetof(Instance, kind));
        const std::size_t area_base = at * sizeof(DrawArea);
        glBindBuffer(GL_ARRAY_BUFFER, slot.area_buffer[index]);
        instance_attribute(InstanceAttribute::Bounds, 4, area_base + offsetof(DrawArea, bounds), sizeof(DrawArea));
        instance_attribute(InstanceAttribute::Hole, 4, area_base + offsetof(DrawArea, hole), sizeof(DrawArea));
    };
    const std::vector<SolidArea>& solids = m_areas[index].solids;
    const std::vector<std::uint8_t>& inside_clip = m_areas[index].inside_clip;
    // The clip's coverage is 1 over instances inside it: they need no clip.
    const auto clipped_at = [&](std::size_t k) { return clip && !(k < inside_clip.size() && inside_clip[k]); };
    const auto program_of = [&](std::size_t k) {
        return program(std::size_t(kind_from_float(instances[k].kind)) * 2 + (clipped_at(k) ? 1 : 0));
    };
    m_drawn_instances += range.end - range.begin;
    // Instances without a hole draw only the first of the four pieces; the others collapse to a
    // point.
    const auto vertices = [&](std::size_t begin, std::size_t end) {
        for (std::size_t at = begin; at < end; ++at) {
            if (!gathered.areas[at].hole.empty())
                return vertices_per_instance;
        }
        return vertices_per_piece;
    };

    // A small rectangle is drawn in one draw, blended throughout: an opaque inside blended
    // gives its flat colour, and the first instance blended over the transparent clear its own.
    if (m_redraw.width * m_redraw.height <= merged_redraw_pixels) {
        unsigned kinds = 0;
        bool clipped = false;
        for (std::size_t at = range.begin; at < range.end; ++at) {
            kinds |= 1u << unsigned(kind_from_float(gathered.instances[at].kind));
            clipped = clipped || clipped_at(gathered.index[at]);
        }
        if (const GLuint program = kinds_program(kinds, clipped)) {
            point_at(range.begin);
            glUseProgram(program);
            glDrawArraysInstanced(GL_TRIANGLES, 0, vertices(range.begin, range.end), GLsizei(range.end - range.begin));
            ++m_draw_calls;
            return;
        }
    }

    // One instanced draw per run of instances drawn with one program (kind and clip). An instance
    // with a solid area is drawn alone: its quad as usual but scissored to the four strips around
    // the solid area, then the solid area with the flat colour. The same triangles shade every
    // pixel as a whole draw would, and the solid area gets the colour full coverage gives. The
    // frame's first instance is drawn alone too when it lies over the transparent clear: blending
    // over (0, 0, 0, 0) leaves the source as it is.
    std::size_t next_solid = m_solids_on ? 0 : solids.size();
    const bool first_alone = list == m_first_list && m_green_screen == GreenScreen::Off;
    for (std::size_t at = range.begin; at < range.end;) {
        const std::size_t k = gathered.index[at];
        while (next_solid < solids.size() && solids[next_solid].instance < k)
            ++next_solid;
        const bool blend = !(first_alone && k == 0);
        const GLuint program = program_of(k);
        point_at(at);
        if (next_solid < solids.size() && solids[next_solid].instance == k) {
            draw_solid_instance(program, solids[next_solid], blend, vertices(at, at + 1));
            ++at;
            continue;
        }
        const std::size_t solid_at
            = next_solid < solids.size() ? solids[next_solid].instance : std::numeric_limits<std::size_t>::max();
        std::size_t end = at + 1;
        while (blend && end < range.end && gathered.index[end] < solid_at && program_of(gathered.index[end]) == program)
            ++end;
        glUseProgram(program);
        if (!blend)
            glDisable(GL_BLEND);
        glDrawArraysInstanced(GL_TRIANGLES, 0, vertices(at, end), GLsizei(end - at));
        ++m_draw_calls;
        if (!blend)
            glEnable(GL_BLEND);
        at = end;
    }
}

void Renderer::draw_solid_instance(unsigned program, const SolidArea& solid, bool blend, int vertices)
{
    // GL's scissor rows count from the bottom.
    const int width = m_drawable.width;
    const int height = m_drawable.height;
    const int left = std::clamp(solid.left, 0, width);
    const int right = std::clamp(solid.right, left, width);
    const int low = std::clamp(height - solid.bottom, 0, height);
    const int high = std::clamp(height - solid.top, low, height);
    const DeviceRect pieces[] = {
        { 0, high, width, height - high },
        { 0, 0, width, low },
        { 0, low, left, high - low },
        { right, low, width - right, high - low },
        { left, low, right - left, high - low },
    };
    glEnable(GL_SCISSOR_TEST);
    glUseProgram(program);
    if (!blend)
        glDisable(GL_BLEND);
    for (std::size_t k = 0; k < std::size(pieces); ++k) {
        if (k + 1 == std::size(pieces)) {
            // Opaque: it replaces what lies below, blended or not.
            glUseProgram(m_solid_program);
            glDisable(GL_BLEND);
        }
        const DeviceRect& p = pieces[k];
        const int x0 = std::max(p.x, m_redraw.x);
        const int y0 = std::max(p.y, m_redraw.y);
        const int x1 = std::min(p.x + p.width, m_redraw.x + m_redraw.width);
        const int y1 = std::min(p.y + p.height, m_redraw.y + m_redraw.height);
        if (x1 <= x0 || y1 <= y0)
            continue;
        glScissor(x0, y0, x1 - x0, y1 - y0);
        glDrawArraysInstanced(GL_TRIANGLES, 0, vertices, 1);
        ++m_draw_calls;
    }
    glEnable(GL_BLEND);
    if (m_redraw.width == width && m_redraw.height == height) {
        glDisable(GL_SCISSOR_TEST);
    } else {
        glScissor(m_redraw.x, m_redraw.y, m_redraw.width, m_redraw.height);
    }
}

bool Renderer::ensure_kept_framebuffer()
{
    if (m_kept_framebuffer != 0 && m_kept_size.width == m_drawable.width && m_kept_size.height == m_drawable.height)
        return true;
    if (m_kept_framebuffer == 0) {
        glGenFramebuffers(1, &m_kept_framebuffer);
        glGenRenderbuffers(1, &m_kept_colour);
    }
    glBindRenderbuffer(GL_RENDERBUFFER, m_kept_colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, m_drawable.width, m_drawable.height);
    glBindFramebuffer(GL_FRAMEBUFFER, m_kept_framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_kept_colour);
    m_kept_valid = false;
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        m_kept_size = { 0, 0 };
        return false;
    }
    m_kept_size = m_drawable;
    return true;
}

static bool same_clip(const std::optional<ShellClip>& a, const std::optional<ShellClip>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || std::memcmp(&*a, &*b, sizeof(ShellClip)) == 0;
}

// A region read back for a target that shows regions; a larger buffer is not kept.
constexpr std::size_t readback_keep_bytes = 256 * 1024;

// Kept rectangles are each at most as large as a rectangle drawn in one draw per list.
constexpr int max_cached_rect_pixels = merged_redraw_pixels;
// The rectangles of a frame for a target that shows regions: at most this many, and those small
// enough to keep on a grid of this many device pixels.
constexpr std::size_t region_redraw_rects = 16;
constexpr int region_grid = 4;

// A damaged area below this share of the drawable is redrawn alone; above it the whole frame
// costs little more.
constexpr float partial_redraw_limit = 0.6f;

void Renderer::plan_redraws(
    std::span<const Instance> unclipped, std::span<const Instance> clipped, const std::optional<ShellClip>& clip)
{
    m_redraws.clear();
    const DeviceRect whole { 0, 0, m_drawable.width, m_drawable.height };
    if (!m_kept_valid || !same_clip(clip, m_kept_clip)) {
        m_redraws.push_back(whole);
        return;
    }
    m_damage.clear();
    add_list_damage(m_kept_lists[0], m_kept_areas[0].areas, unclipped, m_areas[0].areas, m_damage);
    add_list_damage(m_kept_lists[1], m_kept_areas[1].areas, clipped, m_areas[1].areas, m_damage);
    std::int64_t pixels = 0;
    // For a target that shows regions, more rectangles apart, and those small enough to keep on
    // a grid: the rectangles of a steady animation then repeat whatever step the frame before
    // showed, and the kept ones serve them.
    const bool regions = m_target.presents_regions();
    for (const PixelRect& r : redraw_rects(m_damage, m_scale, m_drawable.width, m_drawable.height,
             regions ? region_redraw_rects : max_redraw_rects, region_grid, regions ? max_cached_rect_pixels : 0)) {
        // GL's rows count from the bottom.
        m_redraws.push_back({ r.x, m_drawable.height - r.y - r.h, r.w, r.h });
        pixels += std::int64_t(r.w) * std::int64_t(r.h);
    }
    if (float(pixels) > partial_redraw_limit * float(whole.width) * float(whole.height))
        m_redraws.assign(1, whole);
}

Renderer::FirstDrawn Renderer::first_drawn(const DeviceRect& rect) const
{
    if (!m_solids_on)
        return {};
    // Top-down rows, as the solid areas count them.
    const int top = m_drawable.height - rect.y - rect.height;
    const int bottom = m_drawable.height - rect.y;
    for (const InstanceList list : { InstanceList::Clipped, InstanceList::Unclipped }) {
        const std::vector<SolidArea>& solids = m_areas[std::size_t(list)].solids;
        for (auto solid = solids.rbegin(); solid != solids.rend(); ++solid) {
            if (solid->left <= rect.x && rect.x + rect.width <= solid->right && solid->top <= top
                && bottom <= solid->bottom) {
                FirstDrawn first;
                first.covered = true;
                first.from[std::size_t(list)] = solid->instance;
                if (list == InstanceList::Clipped)
                    first.from[0] = std::numeric_limits<std::size_t>::max();
                return first;
            }
        }
    }
    return {};
}

static bool same_instances(std::span<const Instance> a, const std::vector<Instance>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

bool Renderer::shows(
    std::span<const Instance> unclipped, std::span<const Instance> clipped, const std::optional<ShellClip>& clip) const
{
    return m_kept_valid && m_atlas_uploads.empty() && m_kept_size.width == m_drawable.width
        && m_kept_size.height == m_drawable.height && same_clip(clip, m_kept_clip)
        && same_instances(unclipped, m_kept_lists[0]) && same_instances(clipped, m_kept_lists[1]);
}

void Renderer::keep_frame(
    std::span<const Instance> unclipped, std::span<const Instance> clipped, const std::optional<ShellClip>& clip)
{
    m_kept_lists[0].assign(unclipped.begin(), unclipped.end());
    m_kept_lists[1].assign(clipped.begin(), clipped.end());
    std::swap(m_kept_areas, m_areas);
    m_kept_clip = clip;
    m_kept_valid = true;
}

void Renderer::gather_redraws(bool whole_frame, std::span<const Instance> unclipped, std::span<const Instance> clipped)
{
    // Each rectangle's instances, gathered one after another: an instance whose bounds miss the
    // rectangle changes none of its pixels, and neither do the instances below an opaque one
    // that covers it. Where such an instance covers the whole rectangle, no clear shows either:
    // the rectangle starts with that instance.
    for (Gathered& gathered : m_gathered) {
        gathered.instances.clear();
        gathered.areas.clear();
        gathered.index.clear();
    }
    m_plans.clear();
    for (const DeviceRect& redraw : m_redraws) {
        m_redraw = redraw;
        const FirstDrawn first = whole_frame ? FirstDrawn {} : first_drawn(redraw);
        RedrawPlan plan { first.covered, {} };
        for (const InstanceList list : { InstanceList::Unclipped, InstanceList::Clipped }) {
            const std::size_t index = std::size_t(list);
            plan.lists[index].begin = m_gathered[index].index.size();
            gather(list, list == InstanceList::Unclipped ? unclipped : clipped, first.from[index]);
            plan.lists[index].end = m_gathered[index].index.size();
        }
        m_plans.push_back(plan);
    }
}

// Reads back a rectangle of the bound read framebuffer as RGBA rows top first.
static void read_rect(int x, int y, int width, int height, std::vector<std::uint8_t>& pixels)
{
    const std::size_t row = std::size_t(width) * 4;
    pixels.resize(row * std::size_t(height));
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // GL's rows count from the bottom.
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(pixels.begin() + std::ptrdiff_t(row) * top, pixels.begin() + std::ptrdiff_t(row) * (top + 1),
            pixels.begin() + std::ptrdiff_t(row) * bottom);
}

void draw_frame(Renderer& renderer, std::span<const Instance> unclipped, std::span<const Instance> clipped,
    const std::optional<ShellClip>& clip)
{
    if (!renderer.m_target.make_current().ok())
        return;
    renderer.apply_atlas_uploads();
    if (!renderer.m_target.acquire_drawable())
        return;
    GLint drawable_framebuffer = 0;
    std::array<GLint, 4> drawable_viewport {};
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawable_framebuffer);
    glGetIntegerv(GL_VIEWPORT, drawable_viewport.data());

    if (renderer.m_green_screen == GreenScreen::On)
        glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    else
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    const bool kept = renderer.ensure_kept_framebuffer();
    const DrawableSize size = renderer.m_drawable;
    const Renderer::DeviceRect whole { 0, 0, size.width, size.height };
    compute_draw_areas(unclipped, clipped, clip, renderer.m_scale, renderer.m_areas[0], renderer.m_areas[1]);
    // A target that shows regions is shown the kept pixels of rectangles drawn before from the
    // same bytes; only the others are drawn. The kept picture then holds older pixels there, which
    // no frame that shows regions reads: each rectangle it draws is cleared or covered and drawn
    // whole, and only those are read back. A frame shown whole shows the whole kept picture, so
    // after such rectangles it is drawn whole.
    const bool regions = kept && renderer.m_target.presents_regions();
    if (!regions && renderer.m_kept_served)
        renderer.m_kept_valid = false;
    if (kept)
        renderer.plan_redraws(unclipped, clipped, clip);
    else
        renderer.m_redraws.assign(1, whole);
    std::vector<Renderer::DeviceRect>& redraws = renderer.m_redraws;
    const auto covers_all
        = [&] { return redraws.size() == 1 && redraws[0].width == size.width && redraws[0].height == size.height; };
    bool whole_frame = covers_all();
    const bool drawn = !unclipped.empty() || !clipped.empty();
    renderer.m_draw_calls = 0;
    renderer.m_drawn_instances = 0;
    renderer.m_served_rects = 0;
    ++renderer.m_frames_drawn;
    // Solid areas are scissored in the kept framebuffer's pixels.
    renderer.m_solids_on = kept;
    renderer.m_first_list = unclipped.empty() ? InstanceList::Clipped : InstanceList::Unclipped;

    std::vector<std::uint8_t>& pixels = renderer.m_readback;
    bool gathered = false;
    if (regions && !whole_frame && !redraws.empty()) {
        renderer.gather_redraws(false, unclipped, clipped);
        gathered = true;
        const std::size_t planned = redraws.size();
        renderer.m_keys.resize(planned);
        renderer.m_key_hashes.resize(planned);
        std::size_t missed = 0;
        for (std::size_t r = 0; r < planned; ++r) {
            const Renderer::DeviceRect rect = redraws[r];
            Renderer::CachedRect* found = nullptr;
            renderer.m_keys[r].clear();
            if (rect.width * rect.height <= max_cached_rect_pixels) {
                renderer.make_rect_key(r, clip);
                found = renderer.find_cached(r);
            }
            if (found) {
                found->last_used = renderer.m_frames_drawn;
                unpack_runs(found->pixels, std::size_t(rect.width) * std::size_t(rect.height) * 4, pixels);
                renderer.m_target.present_region(
                    rect.x, size.height - rect.y - rect.height, rect.width, rect.height, pixels.data());
                ++renderer.m_served_rects;
                continue;
            }
            // The rectangles left to draw, with their plans and keys (empty: too large to keep).
            redraws[missed] = rect;
            renderer.m_plans[missed] = renderer.m_plans[r];
            std::swap(renderer.m_keys[missed], renderer.m_keys[r]);
            renderer.m_key_hashes[missed] = renderer.m_key_hashes[r];
            ++missed;
        }
        redraws.resize(missed);
        renderer.m_plans.resize(missed);
        if (renderer.m_served_rects > 0)
            renderer.m_kept_served = true;
        if (missed == 0) {
            renderer.m_target.regions_presented();
            renderer.m_redrawn_pixels = 0;
            renderer.keep_frame(unclipped, clipped, clip);
            return;
        }
    }
    renderer.m_redrawn_pixels = 0;
    for (const Renderer::DeviceRect& r : redraws)
        renderer.m_redrawn_pixels += std::uint64_t(r.width) * std::uint64_t(r.height);

    if (kept) {
        glBindFramebuffer(GL_FRAMEBUFFER, renderer.m_kept_framebuffer);
        glViewport(0, 0, size.width, size.height);
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(drawable_framebuffer));
        glViewport(drawable_viewport[0], drawable_viewport[1], drawable_viewport[2], drawable_viewport[3]);
    }

    const std::vector<Renderer::RedrawPlan>& plans = renderer.m_plans;
    if (drawn && !redraws.empty()) {
        if (!gathered)
            renderer.gather_redraws(whole_frame, unclipped, clipped);
        for (const InstanceList list : { InstanceList::Unclipped, InstanceList::Clipped }) {
            if (!renderer.m_gathered[std::size_t(list)].index.empty())
                renderer.upload_list(list);
        }
        glBindVertexArray(renderer.m_vertex_array);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, renderer.m_colour_texture);
        glBindSampler(1, renderer.m_sampler);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, renderer.m_atlas_texture);
        glBindSampler(0, renderer.m_sampler);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glDisable(GL_DITHER);
        // Premultiplied "over": the fragment stage writes (rgb x a, a).
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        // One set of uniforms for both lists: a change of the bound set between draws costs
        // llvmpipe a copy of its whole fragment state.
        renderer.upload_uniforms(clipped.empty() ? std::nullopt : clip);
    }
    // Each rectangle is cleared and drawn again by itself, scissored to it.
    renderer.m_drawn_instances = 0;
    for (std::size_t r = 0; r < redraws.size(); ++r) {
        const Renderer::DeviceRect& redraw = redraws[r];
        if (whole_frame) {
            glDisable(GL_SCISSOR_TEST);
        } else {
            glEnable(GL_SCISSOR_TEST);
            glScissor(redraw.x, redraw.y, redraw.width, redraw.height);
        }
        renderer.m_redraw = redraw;
        if (!drawn) {
            glClear(GL_COLOR_BUFFER_BIT);
            continue;
        }
        const Renderer::RedrawPlan& plan = plans[r];
        if (!plan.covered)
            glClear(GL_COLOR_BUFFER_BIT);
        if (plan.lists[0].begin < plan.lists[0].end)
            renderer.encode_draw(InstanceList::Unclipped, unclipped, std::nullopt, plan.lists[0]);
        if (plan.lists[1].begin < plan.lists[1].end)
            renderer.encode_draw(InstanceList::Clipped, clipped, clip, plan.lists[1]);
    }
    if (drawn && !redraws.empty())
        glBindVertexArray(0);
    glDisable(GL_SCISSOR_TEST);

    // A target that shows parts by itself gets only the redrawn rectangles, read back from the
    // kept picture; the window keeps the rest of what it showed.
    const bool region = regions && !whole_frame;
    if (region && !redraws.empty()) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.m_kept_framebuffer);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        for (std::size_t r = 0; r < redraws.size(); ++r) {
            const Renderer::DeviceRect& redraw = redraws[r];
            read_rect(redraw.x, redraw.y, redraw.width, redraw.height, pixels);
            if (gathered && !renderer.m_keys[r].empty())
                renderer.cache_rect(r, pixels);
            renderer.m_target.present_region(
                redraw.x, size.height - redraw.y - redraw.height, redraw.width, redraw.height, pixels.data());
        }
        renderer.m_target.regions_presented();
        // The small rectangles of steady animation reuse the buffer; a large one gives it back.
        if (pixels.capacity() > readback_keep_bytes)
            std::vector<std::uint8_t>().swap(pixels);
    }
    if (region) {
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(drawable_framebuffer));
        glViewport(drawable_viewport[0], drawable_viewport[1], drawable_viewport[2], drawable_viewport[3]);
        renderer.keep_frame(unclipped, clipped, clip);
    } else if (kept) {
        // The drawable gets the kept picture; outside the viewport it is cleared as before.
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawable_framebuffer));
        if (!renderer.m_target.viewport_fills_framebuffer())
            glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.m_kept_framebuffer);
        glBlitFramebuffer(0, 0, size.width, size.height, drawable_viewport[0], drawable_viewport[1],
            drawable_viewport[0] + drawable_viewport[2], drawable_viewport[1] + drawable_viewport[3],
            GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(drawable_framebuffer));
        glViewport(drawable_viewport[0], drawable_viewport[1], drawable_viewport[2], drawable_viewport[3]);
        renderer.keep_frame(unclipped, clipped, clip);
    }

    if (!region)
        renderer.m_target.present();
    if (whole_frame)
        renderer.m_kept_served = false;
    if (drawn)
        renderer.m_frame_slot = (renderer.m_frame_slot + 1) % frame_slot_count;
}

} // namespace havrel
