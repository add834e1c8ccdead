// The renderer's GL programs: the instance programs of one kind or of a set of kinds, linked on
// first use, the solid areas' program, and the GL objects built with the first one.
#include <bit>
#include <string>
#include <vector>

#include <GLES3/gl3.h>

#include "gfx/renderer.h"
#include "gfx/shaders.h"

namespace havrel {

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

// Links an instance program with this fragment stage from fresh shader objects.
static Result<GLuint> build_program(const std::string& source)
{
    const GLuint vertex = TRY(compile_shader(GL_VERTEX_SHADER, instance_vertex_source));
    auto fragment = compile_shader(GL_FRAGMENT_SHADER, source.c_str());
    if (!fragment.ok()) {
        glDeleteShader(vertex);
        return Error { fragment.error() };
    }
    auto program = link_program(vertex, fragment.value());
    glDeleteShader(fragment.value());
    glDeleteShader(vertex);
    return program;
}

// The instance program of kind x 2 + (1 with the clip).
static Result<GLuint> build_program(std::size_t index)
{
    return build_program(instance_fragment_source(InstanceKind(index / 2), index % 2 == 1));
}

Result<void> Renderer::build()
{
    // The first program proves that the instance stages compile and link; each other one is
    // linked when a frame first draws with it: a linked program costs about half a megabyte
    // and a window uses only some of them.
    m_programs[0] = TRY(build_program(0));
    const GLuint vertex = TRY(compile_shader(GL_VERTEX_SHADER, instance_vertex_source));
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
    glBindVertexArray(m_vertex_array);
    for (GLuint location = 0; location <= GLuint(InstanceAttribute::Hole); ++location) {
        glEnableVertexAttribArray(location);
        glVertexAttribDivisor(location, 1);
    }
    glBindVertexArray(0);
    glGenBuffers(1, &m_uniform_buffer);
    glBindBuffer(GL_UNIFORM_BUFFER, m_uniform_buffer);
    glBufferData(GL_UNIFORM_BUFFER, sizeof(Uniforms), nullptr, GL_DYNAMIC_DRAW);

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
    glReleaseShaderCompiler();
    return {};
}

unsigned Renderer::program(std::size_t index)
{
    if (m_programs[index] != 0 || m_link_failed[index])
        return m_programs[index];
    auto built = build_program(index);
    // What the shader compiler keeps for further compiles (Mesa's built-in function library and
    // type tables, megabytes) may go until the next program is linked.
    glReleaseShaderCompiler();
    if (!built.ok()) {
        // Drawn with no program, such a run shows nothing; it is not tried again.
        m_link_failed[index] = true;
        return 0;
    }
    m_programs[index] = built.value();
    return m_programs[index];
}

unsigned Renderer::kinds_program(unsigned kinds, bool clipped)
{
    if (std::has_single_bit(kinds))
        return program(std::size_t(std::countr_zero(kinds)) * 2 + (clipped ? 1 : 0));
    const unsigned key = kinds | (clipped ? 256u : 0u);
    for (KindsProgram& linked : m_kinds_programs) {
        if (linked.key == key) {
            linked.last_drawn = m_frames_drawn;
            return linked.program;
        }
    }
    // Each program holds a megabyte or more of the driver's memory: the other sets draw with
    // their kinds' own programs, until a linked one has long been idle.
    KindsProgram* place = nullptr;
    if (m_kinds_programs.size() < max_kinds_programs) {
        place = &m_kinds_programs.emplace_back();
    } else {
        for (KindsProgram& linked : m_kinds_programs) {
            // One that failed to link keeps its place, so that it is not tried again.
            if (linked.program != 0 && (!place || linked.last_drawn < place->last_drawn))
                place = &linked;
        }
        if (!place || m_frames_drawn - place->last_drawn < kinds_program_idle_frames)
            return 0;
        glDeleteProgram(place->program);
    }
    auto built = build_program(instance_fragment_source(kinds, clipped));
    glReleaseShaderCompiler();
    // One that cannot link is not tried again; its instances are drawn by their kinds' programs.
    *place = { key, built.ok() ? built.value() : 0, m_frames_drawn };
    return place->program;
}

} // namespace havrel
