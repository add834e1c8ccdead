// GL ES 3.0 implementation of the instance renderer.
#include "gfx/renderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <GLES3/gl3.h>

#include "gfx/shaders.h"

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

static std::string shader_log(GLuint shader)
{
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::string log(std::size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        glGetShaderInfoLog(shader, length, nullptr, log.data());
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n'))
        log.pop_back();
    return log;
}

static std::string program_log(GLuint program)
{
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(std::size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        glGetProgramInfoLog(program, length, nullptr, log.data());
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n'))
        log.pop_back();
    return log;
}

static Result<GLuint> compile_shader(GLenum stage, const char* source)
{
    GLuint shader = glCreateShader(stage);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        std::string log = shader_log(shader);
        glDeleteShader(shader);
        return make_error("shader compile failed: " + log);
    }
    return shader;
}

Result<std::unique_ptr<Renderer>> create_renderer(RenderTarget& target, float width, float height, float scale)
{
    TRY(target.make_current());
    std::unique_ptr<Renderer> renderer(new Renderer(target));
    TRY(renderer->build());
    resize_renderer(*renderer, width, height, scale);
    return renderer;
}

static Result<GLuint> link_program(GLuint vertex, GLuint fragment, bool reads_uniforms = true)
{
    GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        std::string log = program_log(program);
        glDeleteProgram(program);
        return make_error("pipeline build failed: " + log);
    }
    if (!reads_uniforms)
        return program;
    GLuint block = glGetUniformBlockIndex(program, "Uniforms");
    if (block == GL_INVALID_INDEX) {
        glDeleteProgram(program);
        return make_error("pipeline build failed: no uniform block Uniforms");
    }
    glUniformBlockBinding(program, block, uniforms_binding);
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "atlas"), 0);
    glUniform1i(glGetUniformLocation(program, "colour_atlas"), 1);
    return program;
}

Result<void> Renderer::build()
{
    GLuint vertex = TRY(compile_shader(GL_VERTEX_SHADER, instance_vertex_source));
    for (std::size_t index = 0; index < program_count; ++index) {
        const std::string source = instance_fragment_source(InstanceKind(index / 2), index % 2 == 1);
        auto fragment = compile_shader(GL_FRAGMENT_SHADER, source.c_str());
        if (!fragment.ok()) {
            glDeleteShader(vertex);
            return Error { fragment.error() };
        }
        auto program = link_program(vertex, fragment.value());
        glDeleteShader(fragment.value());
        if (!program.ok()) {
            glDeleteShader(vertex);
            return Error { program.error() };
        }
        m_programs[index] = program.value();
    }
    auto solid = compile_shader(GL_FRAGMENT_SHADER, solid_fragment_source);
    if (!solid.ok()) {
        glDeleteShader(vertex);
        return Error { solid.error() };
    }
    auto solid_program = link_program(vertex, solid.value(), false);
    glDeleteShader(solid.value());
    glDeleteShader(vertex);
    if (!solid_program.ok())
        return Error { solid_program.error() };
    m_solid_program = solid_program.value();

    glGenVertexArrays(1, &m_vertex_array);
    glGenBuffers(2, m_uniform_buffers.data());
    for (GLuint buffer : m_uniform_buffers) {
        glBindBuffer(GL_UNIFORM_BUFFER, buffer);
        glBufferData(GL_UNIFORM_BUFFER, sizeof(Uniforms), nullptr, GL_DYNAMIC_DRAW);
    }

    glGenSamplers(1, &m_sampler);
    glSamplerParameteri(m_sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(m_sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(m_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(m_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

    // Zeroed explicitly: GL leaves the contents of a texture made without data undefined.
    std::vector<std::uint8_t> zeros(std::size_t(atlas_texture_size) * atlas_texture_size, 0);
    glGenTextures(1, &m_atlas_texture);
    glBindTexture(GL_TEXTURE_2D, m_atlas_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(
        GL_TEXTURE_2D, 0, GL_R8, atlas_texture_size, atlas_texture_size, 0, GL_RED, GL_UNSIGNED_BYTE, zeros.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);

    if (GLenum error = glGetError(); error != GL_NO_ERROR)
        return make_error("pipeline build failed: GL error " + std::to_string(error));
    return {};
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
    glDeleteBuffers(2, m_uniform_buffers.data());
    glDeleteVertexArrays(1, &m_vertex_array);
    for (GLuint program : m_programs)
        glDeleteProgram(program);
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

void Renderer::apply_atlas_uploads()
{
    if (m_atlas_uploads.empty())
        return;
    glBindTexture(GL_TEXTURE_2D, m_atlas_texture);
    // Coverage rows are packed without padding; odd widths would shear with the default 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (m_atlas_uploads.reset) {
        std::vector<std::uint8_t> zeros(std::size_t(atlas_texture_size) * atlas_texture_size, 0);
        glTexSubImage2D(
            GL_TEXTURE_2D, 0, 0, 0, atlas_texture_size, atlas_texture_size, GL_RED, GL_UNSIGNED_BYTE, zeros.data());
        if (m_colour_texture) {
            zeros.resize(zeros.size() * 4);
            glBindTexture(GL_TEXTURE_2D, m_colour_texture);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, atlas_texture_size, atlas_texture_size, GL_RGBA, GL_UNSIGNED_BYTE,
                zeros.data());
            glBindTexture(GL_TEXTURE_2D, m_atlas_texture);
        }
    }
    for (const AtlasUpload& upload : m_atlas_uploads.uploads) {
        if (!upload_fits(upload))
            continue;
        glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(upload.x), GLint(upload.y), GLsizei(upload.w), GLsizei(upload.h),
            GL_RED, GL_UNSIGNED_BYTE, upload.bytes.data());
        if (upload.colour.size() == std::size_t(upload.w) * upload.h * 4) {
            glBindTexture(GL_TEXTURE_2D, colour_texture());
            glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(upload.x), GLint(upload.y), GLsizei(upload.w), GLsizei(upload.h),
                GL_RGBA, GL_UNSIGNED_BYTE, upload.colour.data());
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
    std::vector<std::uint8_t> zeros(std::size_t(atlas_texture_size) * atlas_texture_size * 4, 0);
    glGenTextures(1, &m_colour_texture);
    glBindTexture(GL_TEXTURE_2D, m_colour_texture);
    glTexImage2D(
        GL_TEXTURE_2D, 0, GL_RGBA8, atlas_texture_size, atlas_texture_size, 0, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data());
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

void Renderer::upload_list(InstanceList list, std::span<const Instance> instances)
{
    FrameSlot& slot = m_slots[std::size_t(m_frame_slot)];
    const std::size_t index = std::size_t(list);
    upload_buffer(
        slot.buffer[index], slot.capacity[index], instances.data(), std::uint64_t(instances.size()) * sizeof(Instance));
    const std::vector<DrawArea>& areas = m_areas[index].areas;
    upload_buffer(slot.area_buffer[index], slot.area_capacity[index], areas.data(),
        std::uint64_t(areas.size()) * sizeof(DrawArea));
}

static void instance_attribute(
    InstanceAttribute attribute, int components, std::size_t offset, GLsizei stride = sizeof(Instance))
{
    GLuint location = GLuint(attribute);
    glEnableVertexAttribArray(location);
    glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offset));
    glVertexAttribDivisor(location, 1);
}

void Renderer::encode_draw(InstanceList list, std::span<const Instance> instances, const std::optional<ShellClip>& clip)
{
    const std::size_t index = std::size_t(list);
    Uniforms uniforms = make_uniforms(m_viewport_width, m_viewport_height, m_scale, clip);
    glBindBuffer(GL_UNIFORM_BUFFER, m_uniform_buffers[index]);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof uniforms, &uniforms);
    glBindBufferBase(GL_UNIFORM_BUFFER, uniforms_binding, m_uniform_buffers[index]);

    // One instanced draw per run of instances drawn with one program (kind and clip). An instance
    // with a solid area is drawn alone: its quad as usual but scissored to the four strips around
    // the solid area, then the solid area with the flat colour. The same triangles shade every
    // pixel as a whole draw would, and the solid area gets the colour full coverage gives. The
    // frame's first instance is drawn alone too when it lies over the transparent clear: blending
    // over (0, 0, 0, 0) leaves the source as it is.
    const FrameSlot& slot = m_slots[std::size_t(m_frame_slot)];
    const std::vector<SolidArea>& solids = m_areas[index].solids;
    const std::vector<std::uint8_t>& inside_clip = m_areas[index].inside_clip;
    // The clip's coverage is 1 over instances inside it: they need no clip.
    const auto program_of = [&](std::size_t k) {
        const std::size_t clip_mode = clip && !(k < inside_clip.size() && inside_clip[k]) ? 1 : 0;
        return m_programs[std::size_t(kind_from_float(instances[k].kind)) * 2 + clip_mode];
    };
    std::size_t next_solid = m_solids_on ? 0 : solids.size();
    const bool first_alone = list == m_first_list && m_green_screen == GreenScreen::Off;
    for (std::size_t start = 0; start < instances.size();) {
        const bool blend = !(first_alone && start == 0);
        const GLuint program = program_of(start);
        const std::size_t base = start * sizeof(Instance);
        glBindBuffer(GL_ARRAY_BUFFER, slot.buffer[index]);
        instance_attribute(InstanceAttribute::Pos, 2, base + offsetof(Instance, pos));
        instance_attribute(InstanceAttribute::Size, 2, base + offsetof(Instance, size));
        instance_attribute(InstanceAttribute::Radii, 4, base + offsetof(Instance, radii));
        instance_attribute(InstanceAttribute::Color, 4, base + offsetof(Instance, color));
        instance_attribute(InstanceAttribute::UvRect, 4, base + offsetof(Instance, uv_rect));
        instance_attribute(InstanceAttribute::Kind, 1, base + offsetof(Instance, kind));
        const std::size_t area_base = start * sizeof(DrawArea);
        glBindBuffer(GL_ARRAY_BUFFER, slot.area_buffer[index]);
        instance_attribute(InstanceAttribute::Bounds, 4, area_base + offsetof(DrawArea, bounds), sizeof(DrawArea));
        instance_attribute(InstanceAttribute::Hole, 4, area_base + offsetof(DrawArea, hole), sizeof(DrawArea));
        if (next_solid < solids.size() && solids[next_solid].instance == start) {
            draw_solid_instance(program, solids[next_solid], blend);
            ++next_solid;
            ++start;
            continue;
        }
        const std::size_t solid_at = next_solid < solids.size() ? solids[next_solid].instance : instances.size();
        std::size_t end = start + 1;
        while (blend && end < solid_at && program_of(end) == program)
            ++end;
        glUseProgram(program);
        if (!blend)
            glDisable(GL_BLEND);
        glDrawArraysInstanced(GL_TRIANGLES, 0, vertices_per_instance, GLsizei(end - start));
        ++m_draw_calls;
        if (!blend)
            glEnable(GL_BLEND);
        start = end;
    }
}

void Renderer::draw_solid_instance(unsigned program, const SolidArea& solid, bool blend)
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
        glDrawArraysInstanced(GL_TRIANGLES, 0, vertices_per_instance, 1);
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

// A damaged area below this share of the drawable is redrawn alone; above it the whole frame
// costs little more.
constexpr float partial_redraw_limit = 0.6f;

Renderer::DeviceRect Renderer::redraw_rect(
    std::span<const Instance> unclipped, std::span<const Instance> clipped, const std::optional<ShellClip>& clip) const
{
    const DeviceRect whole { 0, 0, m_drawable.width, m_drawable.height };
    if (!m_kept_valid || !same_clip(clip, m_kept_clip))
        return whole;
    const PointRect damage = unite(list_damage(m_kept_lists[0], m_kept_areas[0].areas, unclipped, m_areas[0].areas),
        list_damage(m_kept_lists[1], m_kept_areas[1].areas, clipped, m_areas[1].areas));
    if (damage.empty())
        return {};
    // Device pixels, one of slack on each side, cut to the drawable; rows counted from the bottom.
    const float s = m_scale;
    const auto clamp_to = [](float v, int limit) { return int(std::clamp(v, 0.0f, float(limit))); };
    const int left = clamp_to(std::floor(damage.left * s) - 1, m_drawable.width);
    const int right = clamp_to(std::ceil(damage.right * s) + 1, m_drawable.width);
    const int top = clamp_to(std::floor(damage.top * s) - 1, m_drawable.height);
    const int bottom = clamp_to(std::ceil(damage.bottom * s) + 1, m_drawable.height);
    if (right <= left || bottom <= top)
        return {};
    const DeviceRect rect { left, m_drawable.height - bottom, right - left, bottom - top };
    if (float(rect.width) * float(rect.height) > partial_redraw_limit * float(whole.width) * float(whole.height))
        return whole;
    return rect;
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
    compute_draw_areas(unclipped, clipped, clip, renderer.m_scale, renderer.m_areas[0], renderer.m_areas[1]);
    const Renderer::DeviceRect redraw = kept ? renderer.redraw_rect(unclipped, clipped, clip)
                                             : Renderer::DeviceRect { 0, 0, size.width, size.height };
    const bool drawn = !unclipped.empty() || !clipped.empty();
    renderer.m_redrawn_pixels = std::uint64_t(redraw.width) * std::uint64_t(redraw.height);
    renderer.m_draw_calls = 0;

    if (kept) {
        glBindFramebuffer(GL_FRAMEBUFFER, renderer.m_kept_framebuffer);
        glViewport(0, 0, size.width, size.height);
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(drawable_framebuffer));
        glViewport(drawable_viewport[0], drawable_viewport[1], drawable_viewport[2], drawable_viewport[3]);
    }
    if (redraw.width > 0 && redraw.height > 0) {
        const bool whole = redraw.width == size.width && redraw.height == size.height;
        if (whole) {
            glDisable(GL_SCISSOR_TEST);
        } else {
            glEnable(GL_SCISSOR_TEST);
            glScissor(redraw.x, redraw.y, redraw.width, redraw.height);
        }
        glClear(GL_COLOR_BUFFER_BIT);
    }

    if (drawn) {
        if (!unclipped.empty())
            renderer.upload_list(InstanceList::Unclipped, unclipped);
        if (!clipped.empty())
            renderer.upload_list(InstanceList::Clipped, clipped);
    }
    if (drawn && redraw.width > 0 && redraw.height > 0) {
        // Solid areas are scissored in the kept framebuffer's pixels.
        renderer.m_redraw = redraw;
        renderer.m_solids_on = kept;
        renderer.m_first_list = unclipped.empty() ? InstanceList::Clipped : InstanceList::Unclipped;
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

        if (!unclipped.empty())
            renderer.encode_draw(InstanceList::Unclipped, unclipped, std::nullopt);
        if (!clipped.empty())
            renderer.encode_draw(InstanceList::Clipped, clipped, clip);
        glBindVertexArray(0);
    }
    glDisable(GL_SCISSOR_TEST);

    if (kept) {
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

    renderer.m_target.present();
    if (drawn)
        renderer.m_frame_slot = (renderer.m_frame_slot + 1) % frame_slot_count;
}

} // namespace havrel
