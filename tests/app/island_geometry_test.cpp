// Notch geometry, its cache, the frame spring, the coordinate flip, the first-estimate island
// rectangles and the appearance probe.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/agent.h"
#include "app/shell_fakes.h"
#include "island/appearance.h"
#include "island/frame_spring.h"
#include "island/notch_geometry.h"
#include "island/panel_geometry.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::FakeScreen;

TEST(NotchGeometry, AScreenWithoutNotchGetsTheCentredDefault)
{
    auto g = notch_geometry_for(FakeScreen::plain(1512, 982));
    EXPECT_EQ(g, (NotchGeometry { 646, 0, 220, 32, 1512, 982, 1 }));
    EXPECT_EQ(content_insets_for(g).top, 40);
    EXPECT_EQ(content_insets_for(std::nullopt), (ContentInsets { 40, 32, 16 }));
}

TEST(NotchGeometry, ANotchIsTheGapBetweenTheMenuBarAreasAtLeast120Wide)
{
    ScreenDescription s = FakeScreen::plain(1512, 982);
    s.top_inset = 37;
    s.left_area = RectF { 0, 0, 676, 37 };
    s.right_area = RectF { 836, 0, 676, 37 };
    EXPECT_EQ(notch_geometry_for(s), (NotchGeometry { 676, 0, 160, 37, 1512, 982, 1 }));
    s.right_area = RectF { 726, 0, 786, 37 };
    EXPECT_EQ(notch_geometry_for(s).notch_width, 120) << "50 pt between the areas reads as 120";
    EXPECT_EQ(content_insets_for(notch_geometry_for(s)).top, 45);
}

TEST(NotchGeometry, TheCacheHolds250msAndOnlyTheMainThreadAsks)
{
    ManualClock clock;
    auto screen = std::make_shared<FakeScreen>();
    screen->screen = FakeScreen::plain(1512, 982);
    GeometryProvider provider(screen, clock);
    ASSERT_TRUE(provider.notch_geometry());
    screen->screen = FakeScreen::plain(1600, 900);
    clock.advance(100ms);
    EXPECT_EQ(provider.notch_geometry()->screen_width, 1512) << "100 ms later: the cached value";
    std::optional<NotchGeometry> elsewhere;
    std::thread([&] { elsewhere = provider.notch_geometry(); }).join();
    EXPECT_TRUE(elsewhere) << "a fresh cache answers any thread";
    clock.advance(200ms);
    std::thread([&] { elsewhere = provider.notch_geometry(); }).join();
    EXPECT_FALSE(elsewhere) << "a stale cache off the main thread gives none";
    EXPECT_EQ(provider.notch_geometry()->screen_width, 1600) << "300 ms later the main thread sees the change";
    EXPECT_EQ(screen->queries, 2);
}

TEST(NotchGeometry, BottomLeftFrameFlipsTheVerticalAxis)
{
    EXPECT_EQ(bottom_left_frame({ 10, 0, 200, 40 }, { 0, 0, 1512, 982 }), (RectF { 10, 942, 200, 40 }));
}

TEST(FrameSpring, RetargetingHasAHalfPointDeadBand)
{
    const RectF r { 100, 0, 300, 40 };
    FrameSpring s;
    spring_frame_step(s, r, 0.5f);
    EXPECT_EQ(s.shown, r) << "the first target is shown at once";
    EXPECT_FALSE(s.is_moving());
    spring_frame_step(s, { 100.4f, 0.4f, 300.4f, 40.4f }, 0.5f);
    EXPECT_EQ(s.to, r) << "0.4 pt in every value changes nothing";
    spring_frame_step(s, { 100.6f, 0, 300, 40 }, 0.5f);
    EXPECT_EQ(s.to, (RectF { 100.6f, 0, 300, 40 })) << "0.6 pt in one value retargets";
    EXPECT_EQ(s.progress, 0);
    EXPECT_TRUE(s.is_moving());
}

TEST(FrameSpring, AMovingSpringContinuesThroughTheShownRectangle)
{
    FrameSpring s;
    s.from = RectF { 0, 0, 100, 40 };
    s.to = RectF { 100, 0, 100, 40 };
    s.duration = 0.5f;
    s.progress = 0.2f;
    const float g = frame_ease(0.1f);
    s.shown = lerp_rect(*s.from, *s.to, g);
    spring_frame_step(s, { 300, 0, 100, 40 }, 0.5f);
    EXPECT_NEAR(s.progress, 0.2f, 1e-6) << "the progress continues";
    EXPECT_NEAR(lerp_rect(*s.from, *s.to, g).x, 100 * g, 1e-3) << "the new curve passes through the shown rectangle";
}

TEST(PanelGeometry, IslandRectanglesPerView)
{
    const NotchGeometry n { 676, 0, 160, 32, 1512, 982, 2 };
    IslandState island;
    SessionList none;
    EXPECT_EQ(island_target_frame(island, none, nullptr, n), (RectF { 624, 0, 264, 33 }));
    island.view = IslandView::mini_expanded();
    EXPECT_EQ(island_target_frame(island, none, nullptr, n), (RectF { 534, 0, 444, 135 }));
    island.view = IslandView::expanded();
    island.tab = PanelTab::Usage;
    EXPECT_EQ(island_target_frame(island, none, nullptr, n)->h, 491) << "702 capped at half the screen";
    island.tab = PanelTab::Sessions;
    EXPECT_EQ(island_target_frame(island, none, nullptr, n)->h, 60 + 32 + 150) << "no counted session: body 60";
    EXPECT_FALSE(island_target_frame(island, none, nullptr, std::nullopt)) << "no geometry, no rectangle";
    EXPECT_EQ(target_panel_frame(island, { 474, 0, 564, 242 }, n, 0), (RectF { 460, 0, 592, 242 }))
        << "attached to the notch: widened by 14 on both sides";
}

TEST(PanelGeometry, SessionsBodyCountsRowsAndGroups)
{
    SessionList sessions;
    for (const char* cwd : { "/a/x", "/a/x", "/a/x", "/b/y", "/b/y" }) {
        SessionState s;
        s.id = std::to_string(sessions.size());
        s.cwd = cwd;
        s.is_unread = true;
        sessions.push_back(s);
    }
    EXPECT_EQ(sessions_body_height(count_session_rows(sessions, nullptr, false)), 166);
    EXPECT_EQ(sessions_body_height(count_session_rows(sessions, nullptr, true)), 222);
    SessionState waiting;
    waiting.id = "w";
    waiting.phase = SessionPhase::waiting_for_approval({ "t", "Bash", std::nullopt, true });
    IslandState island;
    island.view = IslandView::expanded();
    const NotchGeometry n { 646, 0, 220, 32, 1512, 2000, 1 };
    EXPECT_EQ(island_target_frame(island, { waiting }, nullptr, n)->h, 60 + 106 + 32 + 150)
        << "a waiting approval adds 106 pt even when its session is not counted";
}

TEST(StoredPosition, ReanchoredToTheCurrentScreen)
{
    const NotchGeometry same { 646, 0, 220, 32, 1512, 982, 1 };
    EXPECT_EQ(reanchor_stored_position({ 0.3f, 100, 200, 40, 1512, 982 }, same), (RectF { 0, 100, 200, 40 }));
    const NotchGeometry wider { 800, 0, 220, 32, 1820, 982, 1 };
    EXPECT_EQ(reanchor_stored_position({ 1312, 100, 200, 40, 1512, 982 }, wider), (RectF { 1620, 100, 200, 40 }))
        << "flush with the right edge of the new screen";
    EXPECT_FALSE(reanchor_stored_position({ 0, 0, 2000, 40, 2100, 982 }, same)) << "wider than the screen";
    EXPECT_EQ(reanchor_stored_position({ 5, 5, 2000, 40, 2100, 982 }, std::nullopt), (RectF { 5, 5, 2000, 40 }));
}

TEST(Appearance, TheProbeIsThrottledTo10sAndRunsOneAtATime)
{
    ManualClock clock;
    int reads = 0;
    bool dark_answer = true;
    std::vector<std::function<void()>> started;
    AppearanceProbe probe(
        clock,
        [&] {
            ++reads;
            return dark_answer;
        },
        [&](std::function<void()> task) { started.push_back(std::move(task)); });
    EXPECT_TRUE(probe.is_dark_mode()) << "the first call probes on the calling thread";
    EXPECT_EQ(reads, 1);
    clock.advance(9999ms);
    EXPECT_TRUE(probe.is_dark_mode());
    EXPECT_TRUE(started.empty()) << "within 10 s no second probe";
    clock.advance(1ms);
    dark_answer = false;
    EXPECT_TRUE(probe.is_dark_mode()) << "a background probe shows on a later call";
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(probe.is_dark_mode());
    EXPECT_EQ(started.size(), 1u) << "one probe in flight at a time";
    started.front()();
    EXPECT_FALSE(probe.is_dark_mode());
}

TEST(Appearance, ColourSchemeAnswers)
{
    EXPECT_EQ(portal_reads_dark("(<<uint32 1>>,)\n"), true);
    EXPECT_EQ(portal_reads_dark("(<<uint32 2>>,)"), false);
    EXPECT_EQ(portal_reads_dark("(<<uint32 0>>,)"), false);
    EXPECT_EQ(portal_reads_dark("Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"), std::nullopt);
    EXPECT_TRUE(gsettings_reads_dark("'prefer-dark'\n"));
    EXPECT_FALSE(gsettings_reads_dark("'prefer-darker'"));
    EXPECT_FALSE(gsettings_reads_dark("'default'"));
}

} // namespace
} // namespace havrel
