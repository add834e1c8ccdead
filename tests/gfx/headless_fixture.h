// One headless renderer shared by the tests of a suite, and a one-frame render helper.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include <gtest/gtest.h>

#include "gfx/headless_target.h"
#include "gfx/renderer.h"
#include "support/kinds_sheet.h"
#include "support/shader_oracle.h"

namespace havrel::testing {

// Keeps one target, one renderer and one atlas mirror in static members for all tests of a suite:
// SetUpTestSuite builds them once, TearDownTestSuite frees them, and tests reach the renderer
// through render.
class HeadlessRendererTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto target = HeadlessTarget::create();
        // ASSERT here returns from SetUpTestSuite alone and leaves s_renderer empty; SetUp then
        // fails every test with "no renderer" instead of using a null pointer.
        ASSERT_TRUE(target.ok()) << "surfaceless EGL is needed for the renderer tests: " << target.error();
        s_target = target.release_value();
        // 64 x 64 at scale 1 is only a starting size; render resizes before every draw.
        auto renderer = create_renderer(*s_target, 64, 64, 1);
        ASSERT_TRUE(renderer.ok()) << renderer.error();
        s_renderer = renderer.release_value();
        // Every test can sample the sheet's glyph pattern at atlas (2, 2).
        s_atlas = std::make_unique<AtlasMirror>();
        // The same upload goes to the renderer's queue and to the mirror, so GPU and oracle sample
        // identical glyph bytes.
        s_renderer->atlas_uploads().push(odd_width_glyph_upload(2, 2));
        s_atlas->apply(s_renderer->atlas_uploads());
    }
    static void TearDownTestSuite()
    {
        // The renderer is freed before the target it was created on.
        s_renderer.reset();
        s_target.reset();
        s_atlas.reset();
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_renderer) << "no renderer";
        // Green screen is renderer state that outlives a test, so it is turned off before each
        // one.
        s_renderer->set_green_screen(GreenScreen::Off);
    }

    // Resizes first, so the size from an earlier call does not carry over into this frame.
    static RgbaImage render(float width, float height, float scale, std::span<const Instance> unclipped,
        std::span<const Instance> clipped = {}, const std::optional<ShellClip>& clip = std::nullopt)
    {
        resize_renderer(*s_renderer, width, height, scale);
        draw_frame(*s_renderer, unclipped, clipped, clip);
        return s_target->read_pixels();
    }

    static inline std::unique_ptr<HeadlessTarget> s_target;
    static inline std::unique_ptr<Renderer> s_renderer;
    static inline std::unique_ptr<AtlasMirror> s_atlas;
};

} // namespace havrel::testing
