// Notch geometry, its cache, the frame spring, the coordinate flip, the first-estimate island
// rectangles and the appearance probe.
#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/agent.h"
#include "app/shell_fakes.h"
#include "island/appearance.h"
#include "island/frame_spring.h"
#include "island/notch_geometry.h"
#include "island/panel_geometry.h"
#include "platform/screen_x11.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::FakeScreen;

// A screen with no notch still gets a notch geometry: 220 wide and 32 high, centred, so x = (1512
// - 220) / 2 = 646. The content inset's top is 8 pt below it (32 + 8 = 40). With no geometry at
// all, the insets fall back to the same {40, 32, 16}.
TEST(NotchGeometry, AScreenWithoutNotchGetsTheCentredDefault)
{
    auto g = notch_geometry_for(FakeScreen::plain(1512, 982));
    EXPECT_EQ(g, (NotchGeometry { 646, 0, 220, 32, 1512, 982, 1 }));
    EXPECT_EQ(content_insets_for(g).top, 40);
    EXPECT_EQ(content_insets_for(std::nullopt), (ContentInsets { 40, 32, 16 }));
}

// The notch is read as the gap between the menu bar's left and right areas, as tall as the
// screen's top inset.
TEST(NotchGeometry, ANotchIsTheGapBetweenTheMenuBarAreasAtLeast120Wide)
{
    ScreenDescription s = FakeScreen::plain(1512, 982);
    s.top_inset = 37;
    s.left_area = RectF { 0, 0, 676, 37 };
    s.right_area = RectF { 836, 0, 676, 37 };
    // The left area ends at 676 and the right begins at 836, so the notch spans x 676 with width
    // 836 - 676 = 160 and height 37.
    EXPECT_EQ(notch_geometry_for(s), (NotchGeometry { 676, 0, 160, 37, 1512, 982, 1 }));
    // Moving the right area to 726 leaves a gap of only 50, which is raised to the 120 minimum;
    // the content top then becomes 37 + 8 = 45.
    s.right_area = RectF { 726, 0, 786, 37 };
    EXPECT_EQ(notch_geometry_for(s).notch_width, 120) << "50 pt between the areas reads as 120";
    EXPECT_EQ(content_insets_for(notch_geometry_for(s)).top, 45);
}

// GeometryProvider keeps the last answer for a while. Off the main thread it only serves that
// cached answer, and returns none once the answer is stale rather than querying the screen itself.
TEST(NotchGeometry, TheCacheHolds250msAndOnlyTheMainThreadAsks)
{
    ManualClock clock;
    auto screen = std::make_shared<FakeScreen>();
    screen->screen = FakeScreen::plain(1512, 982);
    GeometryProvider provider(screen, clock);
    ASSERT_TRUE(provider.notch_geometry());
    screen->screen = FakeScreen::plain(1600, 900);
    clock.advance(100ms);
    // At 100 ms the provider still answers from the cache, so the new 1600-wide screen is not seen
    // yet.
    EXPECT_EQ(provider.notch_geometry()->screen_width, 1512) << "100 ms later: the cached value";
    std::optional<NotchGeometry> elsewhere;
    // The lambda runs on a second thread and is joined at once, so `elsewhere` is written before
    // the check below reads it.
    std::thread([&] { elsewhere = provider.notch_geometry(); }).join();
    EXPECT_TRUE(elsewhere) << "a fresh cache answers any thread";
    clock.advance(200ms);
    // At 300 ms the cached answer is stale, and this thread may not refresh it.
    std::thread([&] { elsewhere = provider.notch_geometry(); }).join();
    EXPECT_FALSE(elsewhere) << "a stale cache off the main thread gives none";
    EXPECT_EQ(provider.notch_geometry()->screen_width, 1600) << "300 ms later the main thread sees the change";
    // One query at start and one from the main thread at 300 ms: the stale call off the main
    // thread never reached the screen.
    EXPECT_EQ(screen->queries, 2);
}

// The refresh rate is the pixel clock over horizontal total times vertical total. For example,
// 148.5 MHz / (2200 × 1125) = 60 Hz, and 586,344,960 / (2720 × 1497) = 144 Hz. Zero timings give
// no rate.
TEST(NotchGeometry, FramesFollowTheScreensModeAnd60HzWhenItNamesNone)
{
    // 1920 x 1080 at 60 Hz (CEA-861), 2560 x 1440 at 144 Hz, an interlaced 1080i and Xvfb's mode
    // without timings.
    EXPECT_NEAR(*mode_refresh_rate(148'500'000, 2200, 1125, false, false), 60.0f, 1e-3);
    EXPECT_NEAR(*mode_refresh_rate(586'344'960, 2720, 1497, false, false), 144.0f, 1e-3);
    // The same timings give 74.25 MHz / (2200 × 1125) = 30 Hz; the fifth argument set doubles that
    // to 60.
    EXPECT_NEAR(*mode_refresh_rate(74'250'000, 2200, 1125, false, true), 60.0f, 1e-3);
    // The fourth argument set halves the 30 Hz to 15.
    EXPECT_NEAR(*mode_refresh_rate(74'250'000, 2200, 1125, true, false), 15.0f, 1e-3);
    EXPECT_FALSE(mode_refresh_rate(0, 0, 0, false, false));

    ManualClock clock;
    auto screen = std::make_shared<FakeScreen>();
    GeometryProvider provider(screen, clock);
    // With no screen the interval is that of 60 Hz: 1e9 / 60 ≈ 16,666,667 ns.
    EXPECT_EQ(provider.frame_interval(), std::chrono::nanoseconds(16'666'667)) << "no screen";
    ScreenDescription s = FakeScreen::plain(1512, 982);
    s.refresh_rate = 144;
    screen->screen = s;
    // Advancing a whole second lets the cache go stale, so the next call reads the new 144 Hz (1e9
    // / 144 ≈ 6,944,444 ns).
    clock.advance(1s);
    EXPECT_EQ(provider.frame_interval(), std::chrono::nanoseconds(6'944'444));
    s.refresh_rate.reset();
    screen->screen = s;
    clock.advance(1s);
    EXPECT_EQ(provider.frame_interval(), std::chrono::nanoseconds(16'666'667)) << "a screen that names no rate";
}

TEST(NotchGeometry, BottomLeftFrameFlipsTheVerticalAxis)
{
    // The new y is measured from the bottom: 982 - 0 - 40 = 942. The x, width and height are kept.
    EXPECT_EQ(bottom_left_frame({ 10, 0, 200, 40 }, { 0, 0, 1512, 982 }), (RectF { 10, 942, 200, 40 }));
}

// spring_frame_step shows its first target at once. After that, a new target only retargets when
// some value differs by more than 0.5 pt, and retargeting restarts progress at 0.
TEST(FrameSpring, RetargetingHasAHalfPointDeadBand)
{
    const RectF r { 100, 0, 300, 40 };
    FrameSpring s;
    // The third argument is the animation's duration in seconds.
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

// Each pass advances progress by 0.004 s / duration, so the eased value can be compared at equal
// elapsed seconds across durations.
TEST(FrameSpring, TheEaseRunsOnTheAnimationsOwnSeconds)
{
    // Passes of 4 ms from (0, 0, 100, 40) to (200, 0, 100, 40); the shown x after each.
    auto run = [](float duration) {
        FrameSpring s;
        s.run({ 0, 0, 100, 40 }, { 200, 0, 100, 40 }, duration);
        std::vector<float> xs;
        while (s.progress < 1) {
            // Progress is clamped at 1 so the loop ends and the final pass lands exactly on the
            // target.
            s.progress = std::min(s.progress + 0.004f / s.duration, 1.0f);
            xs.push_back(lerp_rect(*s.from, *s.to, s.eased()).x);
        }
        return xs;
    };
    const auto normal = run(0.5f);
    const auto slow = run(2.0f);
    const auto quick = run(0.12f);
    // A pass's progress is summed in f32, so the last step may take one pass more.
    ASSERT_NEAR(double(normal.size()), 125, 1);
    // The 25th pass is 0.1 s in. The expected value follows g(t) = 1 - e^(-20t)(1 + 20t): 1 - e^-2
    // × 3 ≈ 0.594, times 200.
    EXPECT_NEAR(normal[24], 200 * (1 - std::exp(-2.0f) * 3), 0.01) << "0.1 s into 0.5 s: g(0.1) = 0.594";
    ASSERT_NEAR(double(slow.size()), 500, 1);
    // Pass 25 of the 2 s run is also 0.1 s in, so it must match the normal run: the ease depends
    // on seconds, not on the fraction of the duration.
    EXPECT_NEAR(slow[24], normal[24], 0.01) << "slow motion: the same curve in seconds, not stretched";
    EXPECT_NEAR(slow[124], 200, 0.2) << "settled after 0.5 s of its 2 s";
    ASSERT_NEAR(double(quick.size()), 30, 1);
    // Pass 15 of 0.12 s is 0.06 s in: 1 - e^-1.2 × 2.2 ≈ 0.337.
    EXPECT_NEAR(quick[14], 200 * (1 - std::exp(-1.2f) * 2.2f), 0.01) << "half of 0.12 s: g(0.06) = 0.337";
    for (const auto* xs : { &normal, &slow, &quick }) {
        // Every run must end exactly on the target, even when the ease has not settled by then, as
        // the 0.12 s run shows.
        EXPECT_EQ(xs->back(), 200);
        EXPECT_TRUE(std::is_sorted(xs->begin(), xs->end())) << "never turns back";
        EXPECT_LE(*std::max_element(xs->begin(), xs->end()), 200) << "never overshoots";
    }
}

// The spring is retargeted 0.1 s into a 0.5 s run (progress 0.2). Progress must carry on, and
// `from` must be rebuilt so that the new curve at the same eased value g gives the rectangle shown
// now.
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
    // The shown x was 100 × g on the old curve from 0 to 100. The rebuilt from/to must reproduce
    // it at the same g.
    EXPECT_NEAR(lerp_rect(*s.from, *s.to, g).x, 100 * g, 1e-3) << "the new curve passes through the shown rectangle";
}

// Every retarget of a moving animation, at any progress and between any of the durations, goes
// on from the rectangle shown now towards the target: what it shows next lies between the two,
// however far its from rectangle lies.
TEST(FrameSpring, AfterARetargetEveryShownRectangleLiesBetweenTheShownOneAndTheTarget)
{
    // These look like the closed and open frames of WindowFramesPerPlacement and PanelGeometry:
    // retargeting from opening back to closed.
    const RectF a { 586, 0, 340, 33 };
    const RectF b { 520, 0, 472, 157 };
    const float durations[] = { 0.12f, 0.5f, 2.0f };
    for (float old_duration : durations) {
        for (float new_duration : durations) {
            for (float progress : { 0.05f, 0.3f, 0.6f, 0.9f, 0.99f }) {
                FrameSpring s;
                s.run(a, b, old_duration);
                s.progress = progress;
                s.shown = lerp_rect(*s.from, *s.to, s.eased());
                const RectF shown = *s.shown;
                // The spring is sent back to `a` at each progress, possibly with a different
                // duration than the one it was running.
                spring_frame_step(s, a, new_duration);
                // Each rectangle shown afterwards must stay horizontally within the union of the
                // shown rectangle and the target, within 0.01 pt of float error.
                const RectF hull = union_rect(shown, a);
                float last_h = shown.h;
                while (s.progress < 1) {
                    s.progress = std::min(s.progress + 0.004f / s.duration, 1.0f);
                    const RectF r = lerp_rect(*s.from, *s.to, s.eased());
                    const std::string what = "from " + std::to_string(old_duration) + " s to "
                        + std::to_string(new_duration) + " s at " + std::to_string(progress);
                    ASSERT_GE(r.x, hull.x - 0.01f) << what;
                    ASSERT_LE(r.x + r.w, hull.x + hull.w + 0.01f) << what;
                    // The target is shorter (33 against up to 157), so the height must only shrink
                    // and must never go below the target's height.
                    ASSERT_LE(r.h, last_h + 0.01f) << what << ": never turns back";
                    ASSERT_GE(r.h, a.h - 0.01f) << what;
                    last_h = r.h;
                }
            }
        }
    }
}

// With scale 2 and a 160-wide notch at 676, the closed island is 52 pt wider on each side (624,
// 264 wide) and 1 pt taller than the notch.
TEST(PanelGeometry, IslandRectanglesPerView)
{
    const NotchGeometry n { 676, 0, 160, 32, 1512, 982, 2 };
    IslandState island;
    SessionList none;
    EXPECT_EQ(island_target_frame(island, none, nullptr, n), (RectF { 624, 0, 264, 33 }));
    island.view = IslandView::mini_expanded();
    // The attention card's content (8 + 72 + 8 + 14 pt below its top at notch height + 7, then
    // the 16 pt bottom inset) needs 22 pt more than notch height + 103 = 135.
    EXPECT_EQ(island_target_frame(island, none, nullptr, n), (RectF { 534, 0, 444, 32 + 7 + 102 + 16 }));
    island.floating = true;
    island.floating_position = { 300, 300 };
    // Floating away from the notch, the content starts at 42 instead of notch height + 7 = 39.
    EXPECT_EQ(island_target_frame(island, none, nullptr, n)->h, 42 + 102 + 16) << "away from the top it starts at 42";
    island.floating = false;
    island.view = IslandView::expanded();
    island.tab = PanelTab::Usage;
    // 491 is half of the 982-point screen.
    EXPECT_EQ(island_target_frame(island, none, nullptr, n)->h, 491) << "702 capped at half the screen";
    island.tab = PanelTab::Sessions;
    // The total is the 60 pt body, 32 pt for the notch, and 150 pt more.
    EXPECT_EQ(island_target_frame(island, none, nullptr, n)->h, 60 + 32 + 150) << "no counted session: body 60";
    EXPECT_FALSE(island_target_frame(island, none, nullptr, std::nullopt)) << "no geometry, no rectangle";
    // Attached to the notch, the panel frame widens by 14 on each side: 474 - 14 = 460, and 564 +
    // 28 = 592.
    EXPECT_EQ(target_panel_frame(island, { 474, 0, 564, 242 }, n, 0), (RectF { 460, 0, 592, 242 }))
        << "attached to the notch: widened by 14 on both sides";
}

TEST(PanelGeometry, TheAccessibilityQuestionMayTakeMoreThanHalfTheScreen)
{
    // `asking` marks the accessibility question, which may exceed the half-screen cap but never
    // the screen height. `shown` is the expected height.
    struct Case {
        float measured;
        float screen_height;
        bool asking;
        float shown;
        const char* why;
    };
    const Case cases[] = {
        { 409, 768, false, 384, "a panel is at most half the screen" },
        { 300, 768, false, 300, "a shorter one keeps its height" },
        { 409, 768, true, 409, "the question shows whole on a 1366 x 768 screen" },
        { 409, 540, true, 409, "and on 1920 x 1080 at scale 2" },
        { 300, 768, true, 300, "it takes only what it needs" },
        { 600, 540, true, 540, "never more than the screen" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown_open_height(c.measured, c.screen_height, c.asking), c.shown) << c.why;
}

TEST(PanelGeometry, WindowFramesPerPlacement)
{
    const NotchGeometry n { 646, 0, 220, 32, 1512, 982, 1 };
    const RectF closed { 594, 0, 324, 33 };
    const RectF open { 474, 0, 564, 242 };
    // `docked` is the rectangle the island is docked at, if any. `sessions` is the count passed to
    // target_panel_frame, which changes the length of a closed docked strip.
    struct Case {
        const char* name;
        bool open;
        bool floating;
        std::optional<RectF> docked;
        std::size_t sessions;
        RectF want;
    };
    // Closed at the notch: 594 - 8 = 586 and 324 + 16 = 340. A left-docked strip is 33 wide,
    // starts 8 above the docked y (192), and is 118 long with 7 sessions against 94 with none. An
    // open panel docked at the bottom is held on screen: y = 982 - 242.
    const Case cases[] = {
        { "closed at the notch: 8 pt margins", false, false, std::nullopt, 0, { 586, 0, 340, 33 } },
        { "open at the notch: 14 pt margins", true, false, std::nullopt, 0, { 460, 0, 592, 242 } },
        { "floating: no margins", true, true, std::nullopt, 0, { 300, 200, 564, 242 } },
        { "closed, docked left: the strip, lengthened", false, true, RectF { 0, 200, 564, 242 }, 7,
            { 0, 192, 33, 118 } },
        { "closed, docked right, no sessions", false, true, RectF { 900, 200, 612, 242 }, 0,
            { 1512 - 33, 192, 33, 94 } },
        { "closed, docked top-left: full size, widened and lengthened", false, true, RectF { 0, 0, 340, 33 }, 7,
            { -8, -8, 340, 49 } },
        { "open, docked at the bottom: widened", true, true, RectF { 300, 700, 564, 282 }, 0,
            { 286, 982 - 242, 592, 242 } },
        { "open, docked left", true, true, RectF { 0, 200, 564, 242 }, 0, { 0, 186, 564, 270 } },
    };
    // Each case starts from a fresh IslandState, so no placement leaks from one case into the
    // next.
    for (const auto& c : cases) {
        IslandState island;
        island.view = c.open ? IslandView::expanded() : IslandView::closed();
        island.floating = c.floating;
        island.floating_position = { 300, 200 };
        island.edge_docked = c.docked;
        EXPECT_EQ(target_panel_frame(island, c.open ? open : closed, n, c.sessions), c.want) << c.name;
    }
}

TEST(PanelGeometry, TheOpenPanelHoldsItsBottomInset)
{
    const ContentInsets insets = content_insets_for(NotchGeometry { 646, 0, 220, 32, 1512, 982, 1 });
    // The open height is the content plus the top inset and the 16 pt bottom inset, so the last
    // row is not cut off.
    EXPECT_EQ(open_panel_height(insets, 300), 40 + 300 + 16) << "the last row is not cut off by the bottom inset";
}

TEST(PanelGeometry, SessionsBodyCountsRowsAndGroups)
{
    SessionList sessions;
    // Two directories hold five sessions. All are unread, which lets them be counted.
    for (const char* cwd : { "/a/x", "/a/x", "/a/x", "/b/y", "/b/y" }) {
        SessionState s;
        s.id = std::to_string(sessions.size());
        s.cwd = cwd;
        s.is_unread = true;
        sessions.push_back(s);
    }
    EXPECT_EQ(sessions_body_height(count_session_rows(sessions, nullptr, false)), 166);
    // Grouping the same five sessions into their two folders adds 56 pt to the body.
    EXPECT_EQ(sessions_body_height(count_session_rows(sessions, nullptr, true)), 222);
    SessionState waiting;
    waiting.id = "w";
    waiting.phase = SessionPhase::waiting_for_approval({ "t", "Bash", std::nullopt, true });
    IslandState island;
    island.view = IslandView::expanded();
    // A 2000-point screen keeps the half-screen cap (1000) from hiding the 106 pt.
    const NotchGeometry n { 646, 0, 220, 32, 1512, 2000, 1 };
    EXPECT_EQ(island_target_frame(island, { waiting }, nullptr, n)->h, 60 + 106 + 32 + 150)
        << "a waiting approval adds 106 pt even when its session is not counted";
}

TEST(PanelGeometry, TheFirstEstimateGroupsByProjectLabelNotByFolderName)
{
    // Two projects whose sessions all sit in folders named "app", and a third project's session
    // in a folder named after the first project.
    SessionList sessions;
    // Sessions are grouped by the project label before " · ", not by folder. So the two "app"
    // folders form two groups, and the "alpha" folder belongs to gamma.
    for (const auto& [cwd, subtitle] :
        std::vector<std::pair<const char*, const char*>> { { "/w/alpha/app", "alpha · main" },
            { "/w/beta/app", "beta · main" }, { "/w/beta/app", "beta · fix" }, { "/w/gamma/alpha", "gamma · main" } }) {
        SessionState s;
        s.id = std::to_string(sessions.size());
        s.cwd = cwd;
        s.subtitle = subtitle;
        s.is_unread = true;
        sessions.push_back(s);
    }
    const SessionRows rows = count_session_rows(sessions, nullptr, true);
    EXPECT_EQ(rows.groups, 3u) << "alpha, beta and gamma, as the grouped list shows them";
    // Only three rows come from four sessions: the two beta sessions share one folder.
    EXPECT_EQ(rows.rows, 3u);
    IslandState island;
    island.view = IslandView::expanded();
    island.grouped = true;
    const NotchGeometry n { 646, 0, 220, 32, 1512, 2000, 1 };
    // The body is spelled out as 50 pt for each of 3 rows, 20 pt for each of 3 groups and 8 pt
    // five times, then 32 + 150 as before.
    EXPECT_EQ(island_target_frame(island, sessions, nullptr, n)->h, 50 * 3 + 20 * 3 + 8 * 5 + 32 + 150);
}

// A stored position carries x, y, w, h and the screen size it was stored on, and is fitted to the
// current screen.
TEST(StoredPosition, ReanchoredToTheCurrentScreen)
{
    const NotchGeometry same { 646, 0, 220, 32, 1512, 982, 1 };
    // On the same screen, x 0.3 comes back as 0.
    EXPECT_EQ(reanchor_stored_position({ 0.3f, 100, 200, 40, 1512, 982 }, same), (RectF { 0, 100, 200, 40 }));
    const NotchGeometry wider { 800, 0, 220, 32, 1820, 982, 1 };
    // A rectangle flush with the old right edge (1312 + 200 = 1512) stays flush on the wider
    // screen: 1820 - 200 = 1620.
    EXPECT_EQ(reanchor_stored_position({ 1312, 100, 200, 40, 1512, 982 }, wider), (RectF { 1620, 100, 200, 40 }))
        << "flush with the right edge of the new screen";
    EXPECT_FALSE(reanchor_stored_position({ 0, 0, 2000, 40, 2100, 982 }, same)) << "wider than the screen";
    // Without geometry, the stored rectangle comes back unchanged.
    EXPECT_EQ(reanchor_stored_position({ 5, 5, 2000, 40, 2100, 982 }, std::nullopt), (RectF { 5, 5, 2000, 40 }));
}

// AppearanceProbe reads the first answer on the calling thread. After 10 s, a call hands a new
// read to the start function and keeps answering with the old value until that read has run, with
// at most one read in flight.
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
    // The 10 s have passed, so a read is queued. This call still returns the cached dark value.
    EXPECT_TRUE(probe.is_dark_mode()) << "a background probe shows on a later call";
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(probe.is_dark_mode());
    EXPECT_EQ(started.size(), 1u) << "one probe in flight at a time";
    // Running the queued read stores `false`, which the next call returns.
    started.front()();
    EXPECT_FALSE(probe.is_dark_mode());
}

TEST(Appearance, ColourSchemeAnswers)
{
    // The output must read exactly 'prefer-dark', apart from the quotes and a trailing newline. A
    // longer value such as 'prefer-darker' does not count.
    EXPECT_TRUE(gsettings_reads_dark("'prefer-dark'\n"));
    EXPECT_FALSE(gsettings_reads_dark("'prefer-darker'"));
    EXPECT_FALSE(gsettings_reads_dark("'default'"));
}

} // namespace
} // namespace havrel
