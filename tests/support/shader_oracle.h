// A CPU evaluation of the instance shaders, written from the same rules, used as the oracle of
// the renderer's tests: the output of one instance at one device pixel, and whole frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gfx/atlas_upload.h"
#include "gfx/instance.h"
#include "gfx/rgba_image.h"

namespace havrel::testing {

// Premultiplied RGBA in 0..1.
struct Premul {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;
};

// A CPU copy of the atlas texture, fed with the same uploads as the renderer.
class AtlasMirror {
public:
    AtlasMirror();
    void apply(const AtlasUploadQueue& queue);
    // GL_LINEAR sampling with clamp-to-edge at normalised (u, v).
    float sample(float u, float v) const;

private:
    std::vector<std::uint8_t> m_texels;
};

// What the fragment stage writes for device pixel (px, py) (top-left origin) of one
// instance, or none when the pixel's centre lies outside the instance's (snapped) quad.
// `ambiguous` is set when the centre lies on the quad's edge, where the rasteriser's tie
// rule decides.
struct PixelOutput {
    std::optional<Premul> color;
    bool ambiguous = false;
};
PixelOutput evaluate_pixel(
    const Instance& instance, const Uniforms& uniforms, int px, int py, const AtlasMirror* atlas);

// Coverage of an instance's own shape at a point in points, before the clip and the colour:
// the number the fragment stage multiplies the colour's alpha by (kinds 0 to 6).
float shape_coverage(const Instance& instance, float scale, float x, float y, const AtlasMirror* atlas);

// The fragment stage's distance from (px, py), relative to a box's centre (y down), to that box
// of half size (half_w, half_h) with corner radii r (top-left, top-right, bottom-right,
// bottom-left); negative inside.
float box_distance(float px, float py, float half_w, float half_h, const float r[4]);

// A whole frame as the renderer draws it: clear, then each list blended premultiplied "over"
// into an 8-bit target. `ambiguous` (optional, one byte per pixel) marks pixels that an
// edge tie decides.
struct FrameSetup {
    float width = 0; // points
    float height = 0;
    float scale = 1;
    std::span<const Instance> unclipped;
    std::span<const Instance> clipped;
    std::optional<ShellClip> clip;
    Premul clear;
};
RgbaImage evaluate_frame(const FrameSetup& frame, const AtlasMirror* atlas, std::vector<std::uint8_t>* ambiguous);

} // namespace havrel::testing
