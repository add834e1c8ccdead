// Source text of the instance shaders (GLSL ES 3.00), compiled at run time by the renderer.
#pragma once

namespace havrel {

// Attribute locations of the vertex stage; each reads one field of `Instance` (stride 80,
// divisor 1) at the offset of that field.
enum class InstanceAttribute : unsigned {
    Pos = 0, // vec2 at 0
    Size = 1, // vec2 at 8
    Radii = 2, // vec4 at 16
    Color = 3, // vec4 at 32
    UvRect = 4, // vec4 at 48
    Kind = 5, // float at 64
};

// The uniform block "Uniforms" (std140, 48 bytes) is bound at this binding point.
inline constexpr unsigned uniforms_binding = 0;

extern const char* const instance_vertex_source;
extern const char* const instance_fragment_source;

} // namespace havrel
