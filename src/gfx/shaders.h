// Source text of the instance shaders (GLSL ES 3.00), compiled at run time by the renderer.
#pragma once

#include <string>

#include "gfx/instance.h"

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
    // From the renderer's DrawArea records (stride 32), not from the instance.
    Bounds = 6, // vec4 at 0
    Hole = 7, // vec4 at 16
};

// Vertices drawn per instance: four pieces of two triangles (the bounded quad, or the strips
// around its hole).
inline constexpr int vertices_per_instance = 24;
// The vertices of the first piece: an instance without a hole draws nothing with the others.
inline constexpr int vertices_per_piece = 6;

// The uniform block "Uniforms" (std140, 48 bytes) is bound at this binding point.
inline constexpr unsigned uniforms_binding = 0;

extern const char* const instance_vertex_source;
// The fragment stage of one program: one kind, with or without the clip. The renderer draws
// each run of instances of one kind with its program.
std::string instance_fragment_source(InstanceKind kind, bool clipped);
// The fragment stage of a program for a set of kinds (bit k for kind k), with or without the
// clip: an instance of one of them gets the pixels its kind's own program gives.
std::string instance_fragment_source(unsigned kinds, bool clipped);
// The fragment stage that paints an instance's premultiplied colour unchanged, for the insides
// of opaque instances (drawn without blending).
extern const char* const solid_fragment_source;

} // namespace havrel
