// The demo scenes as they are drawn: each scene started on a 1512 x 982 pt screen at scale 2,
// run pass by pass on a manual clock to an instant of its clock, and its island frame rendered
// headless and compared with a golden image.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/demo_scenes.h"
#include "app/island_render.h"
#include "app/tick_harness.h"
#include "gfx/headless_target.h"
#include "support/golden.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::FakeScreen;
using havrel::testing::Harness;

constexpr auto pass_step = 16ms;
constexpr int golden_tolerance = 3;

class DemoSceneGolden : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto target = HeadlessTarget::create();
        ASSERT_TRUE(target.ok()) << "surfaceless EGL is needed for the pictures: " << target.error();
        s_target = target.release_value();
    }
    static void TearDownTestSuite() { s_target.reset(); }
    void SetUp() override { ASSERT_TRUE(s_target); }

    // Starts the scene in demo mode, runs passes of 16 ms until `at` after its start, and draws
    // the island's frame into the window's last native frame at scale 2.
    static RgbaImage draw_scene(DemoScene scene, std::chrono::milliseconds at)
    {
        Harness h;
        // A screen that refreshes faster than the passes come, so that every pass draws a frame.
        h.screen->screen = FakeScreen::plain(1512, 982, 2);
        h.screen->screen->refresh_rate = 120.0f;
        h.window->scale = 2;
        h.app.demo = std::make_shared<DemoFlag>(true);
        h.app.browser_tabs = std::make_shared<BrowserTabStore>();
        install_demo_at_start(h.app, scene, h.geometry->notch_geometry(), h.clock.utc_now(), h.now());
        const MonoTime end = h.app.demo_scene_start + at;
        h.pass();
        while (h.now() + pass_step <= end) {
            h.advance(pass_step);
            h.pass();
        }
        h.advance(end - h.now());
        h.pass();
        EXPECT_FALSE(h.window->frames.empty()) << demo_scene_name(scene);
        if (h.window->frames.empty())
            return {};
        const RectF frame = h.window->frames.back();
        auto renderer = create_renderer(*s_target, frame.w, frame.h, 2);
        EXPECT_TRUE(renderer.ok()) << renderer.error();
        if (!renderer.ok())
            return {};
        h.app.island_window.renderer = renderer.release_value();
        render_frame(h.app);
        return s_target->read_pixels();
    }

    static inline std::unique_ptr<HeadlessTarget> s_target;
};

TEST_F(DemoSceneGolden, EverySceneAtTheInstantsOfItsClock)
{
    struct Case {
        DemoScene scene;
        std::chrono::milliseconds at;
        const char* golden;
    };
    // The hero scene shows the attention card until 4.5 s of every 9 s and the open panel from
    // then to 7.65 s; the approval scene holds the card open for the first 1.5 s of every 3 s;
    // the usage scene is on its fourth section from 6 s; the multi scene selects the second
    // row from 1.8 s. The other scenes have no clock.
    const Case cases[] = {
        { DemoScene::Hero, 4400ms, "app/demo_hero_4400ms_scale2" },
        { DemoScene::Hero, 5000ms, "app/demo_hero_5000ms_scale2" },
        { DemoScene::Idle, 1000ms, "app/demo_idle_scale2" },
        { DemoScene::Streaming, 1000ms, "app/demo_streaming_scale2" },
        { DemoScene::Approval, 1000ms, "app/demo_approval_1000ms_scale2" },
        { DemoScene::Compaction, 1000ms, "app/demo_compaction_scale2" },
        { DemoScene::Usage, 7000ms, "app/demo_usage_7000ms_scale2" },
        { DemoScene::Multi, 2000ms, "app/demo_multi_2000ms_scale2" },
        { DemoScene::Default, 1000ms, "app/demo_default_scale2" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        EXPECT_TRUE(testing::matches_golden(draw_scene(c.scene, c.at), c.golden, golden_tolerance));
    }
}

} // namespace
} // namespace havrel
