// GL ES 3.0 implementation of the instance renderer.
#include "gfx/renderer.h"

#include <bit>
#include <cmath>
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

Result<void> Renderer::build()
{
    GLuint vertex = TRY(compile_shader(GL_VERTEX_SHADER, instance_vertex_source));
    auto fragment = compile_shader(GL_FRAGMENT_SHADER, instance_fragment_source);
    if (!fragment.ok()) {
        glDeleteShader(vertex);
        return Error { fragment.error() };
    }
    m_program = glCreateProgram();
    glAttachShader(m_program, vertex);
    glAttachShader(m_program, fragment.value());
    glLinkProgram(m_program);
    glDeleteShader(vertex);
    glDeleteShader(fragment.value());
    GLint linked = GL_FALSE;
    glGetProgramiv(m_program, GL_LINK_STATUS, &linked);
    if (!linked)
        return make_error("pipeline build failed: " + program_log(m_program));
    GLuint block = glGetUniformBlockIndex(m_program, "Uniforms");
    if (block == GL_INVALID_INDEX)
        return make_error("pipeline build failed: no uniform block Uniforms");
    glUniformBlockBinding(m_program, block, uniforms_binding);
    glUseProgram(m_program);
    glUniform1i(glGetUniformLocation(m_program, "atlas"), 0);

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
    for (FrameSlot& slot : m_slots)
        glDeleteBuffers(2, slot.buffer.data());
    glDeleteTextures(1, &m_atlas_texture);
    glDeleteSamplers(1, &m_sampler);
    glDeleteBuffers(2, m_uniform_buffers.data());
    glDeleteVertexArrays(1, &m_vertex_array);
    glDeleteProgram(m_program);
}

void resize_renderer(Renderer& renderer, float width, float height, float scale)
{
    renderer.m_viewport_width = width;
    renderer.m_viewport_height = height;
    renderer.m_scale = scale;
    DrawableSize size = drawable_size(width, height, scale);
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
    }
    for (const AtlasUpload& upload : m_atlas_uploads.uploads) {
        if (!upload_fits(upload))
            continue;
        glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(upload.x), GLint(upload.y), GLsizei(upload.w), GLsizei(upload.h),
            GL_RED, GL_UNSIGNED_BYTE, upload.bytes.data());
    }
    m_atlas_uploads.uploads.clear();
    m_atlas_uploads.uploads.shrink_to_fit();
    m_atlas_uploads.reset = false;
}

void Renderer::upload_list(InstanceList list, std::span<const Instance> instances)
{
    FrameSlot& slot = m_slots[std::size_t(m_frame_slot)];
    const std::size_t index = std::size_t(list);
    const std::uint64_t bytes = std::uint64_t(instances.size()) * sizeof(Instance);
    if (slot.buffer[index] == 0)
        glGenBuffers(1, &slot.buffer[index]);
    glBindBuffer(GL_ARRAY_BUFFER, slot.buffer[index]);
    std::uint64_t capacity = instance_buffer_capacity(slot.capacity[index], bytes);
    if (capacity != slot.capacity[index]) {
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(capacity), nullptr, GL_STREAM_DRAW);
        slot.capacity[index] = capacity;
    }
    glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(bytes), instances.data());
}

static void instance_attribute(InstanceAttribute attribute, int components, std::size_t offset)
{
    GLuint location = GLuint(attribute);
    glEnableVertexAttribArray(location);
    glVertexAttribPointer(
        location, components, GL_FLOAT, GL_FALSE, sizeof(Instance), reinterpret_cast<const void*>(offset));
    glVertexAttribDivisor(location, 1);
}

void Renderer::encode_draw(InstanceList list, std::size_t count, const std::optional<ShellClip>& clip)
{
    const std::size_t index = std::size_t(list);
    Uniforms uniforms = make_uniforms(m_viewport_width, m_viewport_height, m_scale, clip);
    glBindBuffer(GL_UNIFORM_BUFFER, m_uniform_buffers[index]);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof uniforms, &uniforms);
    glBindBufferBase(GL_UNIFORM_BUFFER, uniforms_binding, m_uniform_buffers[index]);

    glBindBuffer(GL_ARRAY_BUFFER, m_slots[std::size_t(m_frame_slot)].buffer[index]);
    instance_attribute(InstanceAttribute::Pos, 2, offsetof(Instance, pos));
    instance_attribute(InstanceAttribute::Size, 2, offsetof(Instance, size));
    instance_attribute(InstanceAttribute::Radii, 4, offsetof(Instance, radii));
    instance_attribute(InstanceAttribute::Color, 4, offsetof(Instance, color));
    instance_attribute(InstanceAttribute::UvRect, 4, offsetof(Instance, uv_rect));
    instance_attribute(InstanceAttribute::Kind, 1, offsetof(Instance, kind));
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, GLsizei(count));
}

void draw_frame(Renderer& renderer, std::span<const Instance> unclipped, std::span<const Instance> clipped,
    const std::optional<ShellClip>& clip)
{
    if (!renderer.m_target.make_current().ok())
        return;
    renderer.apply_atlas_uploads();
    if (!renderer.m_target.acquire_drawable())
        return;

    if (renderer.m_green_screen == GreenScreen::On)
        glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    else
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT);

    if (unclipped.empty() && clipped.empty()) {
        renderer.m_target.present();
        return;
    }

    if (!unclipped.empty())
        renderer.upload_list(InstanceList::Unclipped, unclipped);
    if (!clipped.empty())
        renderer.upload_list(InstanceList::Clipped, clipped);

    glUseProgram(renderer.m_program);
    glBindVertexArray(renderer.m_vertex_array);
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
        renderer.encode_draw(InstanceList::Unclipped, unclipped.size(), std::nullopt);
    if (!clipped.empty())
        renderer.encode_draw(InstanceList::Clipped, clipped.size(), clip);
    glBindVertexArray(0);

    renderer.m_target.present();
    renderer.m_frame_slot = (renderer.m_frame_slot + 1) % frame_slot_count;
}

} // namespace havrel
