// The idle tick run pass by pass with a manual clock and fake platform services.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/actions.h"
#include "app/island_interaction.h"
#include "app/island_render.h"
#include "app/tick_harness.h"
#include "island/frame_animation.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::FakeScreen;
using havrel::testing::FakeWindow;
using havrel::testing::Harness;
using havrel::testing::session;
using havrel::testing::TempHome;

// Checks that the file exists first, so read is only called on a file that is there. read's
// relative path names the same file as state_dir()/sessions.json, and the match is a plain
// substring.
bool sessions_file_holds(const TempHome& home, std::string_view text)
{
    auto path = home.state_dir() / "sessions.json";
    return std::filesystem::exists(path) && home.read(".havrel/sessions.json").find(text) != std::string::npos;
}

// --- order of the steps

TEST(TickOrder, AnEventAndATrayQuitInOnePassSaveTheEvent)
{
    TempHome home;
    Harness h;
    // Both inputs are queued before the single pass that handles them.
    h.app.events->send({ "abc", "waiting_for_input" });
    h.app.menu_actions->send(MenuAction::Quit);
    h.pass();
    EXPECT_TRUE(h.app.loop.exit) << "Quit ends the loop";
    EXPECT_TRUE(sessions_file_holds(home, "\"abc\"")) << "status events run before tray actions, so Quit saves it";
    EXPECT_TRUE(h.app.loop.wait_until) << "the rest of the pass still runs after Quit";
    EXPECT_TRUE(h.app.island.view.is_mini()) << "a non-busy event opens the island for attention";
}

// A moving spring makes the pass move the window. The fake logs each call: the log must start with
// a begin, and the last frame move must come before the last commit.
TEST(TickOrder, EveryFrameChangeHappensInsideOneTransaction)
{
    Harness h;
    // Progress 0 of a 0.5 s animation, from a 100-wide frame at x 0 to one at x 200.
    h.app.island.spring = { RectF { 0, 0, 100, 40 }, RectF { 0, 0, 100, 40 }, RectF { 200, 0, 100, 40 }, 0, 0.5f };
    h.pass();
    ASSERT_FALSE(h.window->log.empty());
    EXPECT_EQ(h.window->log.front(), "begin");
    // Reverse searches give each entry's distance from the end of the log. A smaller distance
    // means later, so the commit's distance must be the smaller one.
    auto last_frame = std::find(h.window->log.rbegin(), h.window->log.rend(), "frame");
    auto last_commit = std::find(h.window->log.rbegin(), h.window->log.rend(), "commit");
    EXPECT_LT(last_commit - h.window->log.rbegin(), last_frame - h.window->log.rbegin())
        << "the outer commit comes after the last move";
}

// --- saver, periods

TEST(TickSaver, TwoChangesHalfASecondApartAreSavedOnce750msAfterTheSecond)
{
    // The saver waits until 750 ms pass with no new change. The second event at 500 ms restarts
    // that wait, so a single save holds both sessions.
    TempHome home;
    Harness h;
    h.app.events->send({ "one", "processing" });
    h.pass();
    h.advance(500ms);
    h.app.events->send({ "two", "processing" });
    h.pass();
    h.advance(749ms);
    h.pass();
    // Lets any save already started finish before the file is checked.
    h.app.saver->wait_for_idle();
    EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "sessions.json")) << "749 ms after the last change";
    h.advance(1ms);
    h.pass();
    h.app.saver->wait_for_idle();
    EXPECT_TRUE(sessions_file_holds(home, "\"two\"")) << "750 ms after the last change";
    EXPECT_TRUE(sessions_file_holds(home, "\"one\""));
}

// In demo mode the pass drains events without applying them and never saves, even with the store
// marked changed and 2 s passed.
TEST(TickSaver, DemoModeDropsEventsAndSavesNothing)
{
    TempHome home;
    Harness h;
    h.app.demo->store(true);
    h.app.events->send({ "abc", "waiting_for_input" });
    // Marks a change directly, so a save would be due if demo mode allowed one.
    h.app.store->mark_changed();
    h.pass();
    h.advance(2s);
    h.pass();
    h.app.saver->wait_for_idle();
    EXPECT_TRUE(h.app.events->empty());
    EXPECT_TRUE(h.app.store->all_sessions()->empty());
    EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "sessions.json"));
}

// The usage refresh is due every 15 s and the sweep every 2 s, both first on the opening pass.
// Neither runs while the frame animation moves.
TEST(TickPeriods, UsageEvery15sAndSweepEvery2sOnlyWhileNothingMoves)
{
    Harness h;
    h.pass();
    EXPECT_EQ(h.usage_starts, 1) << "the timers start in the past: the first pass refreshes";
    EXPECT_EQ(h.app.last_sweep, h.now()) << "and sweeps";
    const MonoTime first = h.now();
    // Times from the first pass: 1.9 s, then 2.0 s, then 14.9 s, then 15.0 s with the spring
    // moving.
    h.advance(1900ms);
    h.pass();
    EXPECT_EQ(h.app.last_sweep, first) << "1.9 s is one whole second";
    h.advance(100ms);
    h.pass();
    EXPECT_EQ(h.app.last_sweep, h.now());
    h.advance(12900ms);
    h.pass();
    EXPECT_EQ(h.usage_starts, 1) << "14.9 s after the first";
    // While the frame animation moves, no background refresh runs.
    h.advance(100ms);
    // A 5 s animation from a 100-wide frame to a 300-wide one keeps the spring moving through the
    // pass at which the refresh is due.
    h.app.island.spring = { RectF { 0, 0, 100, 40 }, RectF { 0, 0, 100, 40 }, RectF { 0, 0, 300, 40 }, 0, 5.0f };
    h.pass();
    EXPECT_EQ(h.usage_starts, 1) << "15 s, but something animates";
    // Stopping the spring at its target and dropping the pending final frame leaves nothing to
    // animate; after two more 1 ms passes the refresh has run.
    h.app.island.spring.set_at({ 0, 0, 300, 40 });
    h.app.island.deferred_frame.reset();
    h.advance(1ms);
    h.pass();
    h.advance(1ms);
    h.pass();
    EXPECT_EQ(h.usage_starts, 2) << "due, and nothing animates any more";
}

// --- pacing

constexpr double frame_ms = 1000.0 / 60; // no screen, or one that names no refresh rate

// setup changes a fresh harness before its one pass; wait_ms is the wake-up, in milliseconds, that
// the pass should ask for.
struct PacingCase {
    const char* name;
    std::function<void(Harness&)> setup;
    double wait_ms;
};

// Idle waits 100 ms, and each case makes something nearer. Hover intent ends 500 ms after its
// start, so 450 ms in leaves 50 ms, while 300 ms in leaves 200 ms and the 100 ms period wins.
// Answer buttons turn live 750 ms after they are drawn. A refresh last done 15 s minus 20 ms ago
// is due in 20 ms.
TEST(TickPacing, WakeUpTable)
{
    const PacingCase cases[] = {
        { "idle, closed, no session", [](Harness&) {}, 100 },
        { "a waiting session's dot pulses every 33 ms",
            [](Harness& h) { h.app.store->replace_sessions({ session("w", SessionPhase::waiting_for_input()) }); },
            33 },
        { "an unread idle session is shown, and its dot pulses",
            [](Harness& h) { h.app.store->replace_sessions({ session("i", SessionPhase::idle(), true) }); }, 33 },
        { "an idle session that is not shown moves nothing",
            [](Harness& h) { h.app.store->replace_sessions({ session("i", SessionPhase::idle()) }); }, 100 },
        { "a busy session is no reason for 33 ms",
            [](Harness& h) { h.app.store->replace_sessions({ session("p", SessionPhase::processing()) }); }, 100 },
        { "the open panel's meters wait for usage data", [](Harness& h) { h.app.island.view = IslandView::expanded(); },
            33 },
        { "auto-close 10 ms ahead", [](Harness& h) { h.app.island.auto_close_deadline = h.now() + 10ms; }, 10 },
        { "a passed auto-close waits for the pointer to leave",
            [](Harness& h) {
                // A deadline that has already passed while the pointer is inside is no wake-up of
                // its own; the event of the pointer leaving wakes the loop instead.
                h.app.island.auto_close_deadline = h.now() - 1ms;
                h.app.island.pointer_inside = true;
            },
            100 },
        { "a passed mini deadline of a card no longer shown",
            [](Harness& h) { h.app.island.mini_deadline = h.now() - 1ms; }, 100 },
        { "hover started 0.45 s ago: its intent delay ends first",
            [](Harness& h) { h.app.island.hover.start = h.now() - 450ms; }, 50 },
        { "hover started 0.3 s ago: the 100 ms period is shorter",
            [](Harness& h) { h.app.island.hover.start = h.now() - 300ms; }, 100 },
        { "hover fading in: the next frame", [](Harness& h) { h.app.island.hover.start = h.now() - 550ms; }, frame_ms },
        { "hover fading out: the next frame", [](Harness& h) { h.app.island.hover.fade_out = h.now() - 50ms; },
            frame_ms },
        { "highlight mode",
            [](Harness& h) {
                h.app.island.highlight_mode = true;
                // Its window exists: a lookup that cannot make one ends highlight mode.
                h.app.highlight_window.window = std::make_unique<FakeWindow>();
            },
            16 },
        { "a deferred final frame waits for the next frame",
            [](Harness& h) {
                // A finished spring, at progress 1 and shown at its target, with the union of both
                // frames (x 0 to 350, height 60) still held for two settle passes.
                const RectF from { 0, 0, 100, 40 };
                const RectF to { 200, 0, 150, 60 };
                h.app.island.spring = { from, to, to, 1, 0.5f };
                h.app.island.deferred_frame = RectF { 0, 0, 350, 60 };
                h.app.island.settle_count = 2;
            },
            frame_ms },
        { "a demo scene", [](Harness& h) { h.app.demo_scene = DemoScene::Hero; }, 33 },
        { "answer buttons drawn dimmed 700 ms ago turn live in 50 ms",
            [](Harness& h) {
                // Drawn 700 ms ago with the last flag false, so dimmed; the buttons go live 750 ms
                // after they were drawn.
                h.app.shown_requests.drawn = DrawnRequest { { "s", "toolu_1" }, "Bash", {}, h.now() - 700ms, false };
            },
            50 },
        { "once drawn live they wait for nothing",
            [](Harness& h) {
                // The same request, already drawn live.
                h.app.shown_requests.drawn = DrawnRequest { { "s", "toolu_1" }, "Bash", {}, h.now() - 700ms, true };
            },
            100 },
        { "the next usage refresh is the nearest deadline",
            [](Harness& h) { h.app.last_usage_refresh = h.now() - 15s + 20ms; }, 20 },
    };
    for (const auto& c : cases) {
        Harness h;
        // With the usage refresh done 1 s ago, the next one is 14 s off, so it is never the
        // nearest deadline unless a case moves it.
        h.app.last_usage_refresh = h.now() - 1s; // no usage deadline unless a case sets one
        c.setup(h);
        h.pass();
        ASSERT_TRUE(h.app.loop.wait_until) << c.name;
        EXPECT_NEAR(h.wait_ms(), c.wait_ms, 0.01) << c.name;
    }
}

// Runs the loop with the harness: a pass, the redraw it asked for drawn as the loop delivers
// it, then the clock moves to the pass's wake-up (or by `step` when events come sooner). The
// waits of the passes, in order.
std::vector<double> run_loop(Harness& h, std::chrono::milliseconds total, std::chrono::nanoseconds step = 1h)
{
    std::vector<double> waits;
    const MonoTime end = h.now() + total;
    while (h.now() < end) {
        const int before = h.window->redraws;
        h.pass();
        // Renders only when this pass asked the fake window for a redraw, as the loop would
        // deliver it.
        if (h.window->redraws != before)
            render_frame(h.app);
        waits.push_back(h.wait_ms());
        // The clock moves to the requested wake-up, or by step if that comes first; with the
        // default of one hour, the wake-up always wins.
        h.advance(std::min(std::chrono::nanoseconds(*h.app.loop.wait_until - h.now()), step));
    }
    return waits;
}

// Buttons drawn dimmed at this instant ask for a redraw once answer_reading_time has passed, and
// not before.
TEST(TickPacing, AnswerButtonsDrawnDimmedAreDrawnAgainWhenTheyTurnLive)
{
    Harness h;
    // Pushes the usage refresh 14 s away, so it is not the nearest deadline.
    h.app.last_usage_refresh = h.now() - 1s;
    h.pass();
    h.app.shown_requests.drawn = DrawnRequest { { "s", "toolu_1" }, "Bash", {}, h.now(), false };
    const int before = h.window->redraws;
    h.advance(answer_reading_time - 1ms);
    h.pass();
    EXPECT_EQ(h.window->redraws, before) << "not yet";
    // One millisecond before the buttons turn live, the pass wakes in exactly that millisecond.
    EXPECT_NEAR(h.wait_ms(), 1, 0.01);
    h.advance(1ms);
    h.pass();
    EXPECT_EQ(h.window->redraws, before + 1) << "the frame that draws them live";
}

// With no rate known, the frame interval is 1000/60 ms; a 144 Hz screen gives 1000/144 ms.
TEST(TickPacing, FramesFollowTheScreensRefreshRate)
{
    for (const auto& [rate, interval_ms] :
        { std::pair { std::optional<float>(), frame_ms }, std::pair { std::optional<float>(144.0f), 1000.0 / 144 } }) {
        Harness h;
        ScreenDescription screen = FakeScreen::plain(1512, 982);
        screen.refresh_rate = rate;
        h.screen->screen = screen;
        // The first pass takes in the new screen; the second, with the hover fading in, asks for
        // the next frame at that screen's rate.
        h.pass();
        h.app.island.hover.start = h.now() - 550ms; // fading in
        h.pass();
        EXPECT_NEAR(h.wait_ms(), interval_ms, 0.01) << (rate ? "a 144 Hz screen" : "no rate known: 60 Hz");
    }
}

TEST(TickPacing, AnimationFramesNeverComeFasterThanTheScreenRefreshes)
{
    Harness h;
    h.app.island.spring = { RectF { 0, 0, 100, 40 }, RectF { 0, 0, 100, 40 }, RectF { 0, 0, 300, 140 }, 0, 0.5f };
    std::vector<MonoTime> frames;
    std::optional<MonoTime> last;
    const MonoTime start = h.now();
    // Pointer events wake the loop every millisecond while the frame animation runs.
    while (h.app.island.spring.is_moving() && h.now() - start < 2s) {
        h.pass();
        if (h.app.last_frame_at != last) {
            last = h.app.last_frame_at;
            frames.push_back(*last);
        }
        h.advance(1ms);
    }
    const double lasted = std::chrono::duration<double>(h.now() - start).count();
    EXPECT_NEAR(lasted, 0.5, 0.02) << "passes that could not draw still count for the animation";
    EXPECT_NEAR(double(frames.size()), 0.5 * 60, 2) << "about one frame per refresh";
    // Frames must be spaced by at least one 60 Hz interval, less 2 ms for passes that land on
    // whole milliseconds.
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i] - frames[i - 1], std::chrono::microseconds(16666) - 2ms) << "frame " << i;
}

// An idle session that is not unread and an ended one draw nothing after the first frame. A
// waiting session's pulse then asks for a frame every 33 ms, about 30 in one second.
TEST(TickPacing, PulsesAsk33msFramesAndAStillIslandNone)
{
    Harness h;
    h.app.store->replace_sessions({ session("i", SessionPhase::idle()), session("e", SessionPhase::ended()) });
    h.pass();
    // Renders the first pass's redraw, so the count starts after it.
    render_frame(h.app);
    const int first = h.window->redraws;
    run_loop(h, 2s);
    EXPECT_EQ(h.window->redraws, first) << "nothing shown moves: no frame for 2 s";

    h.app.store->replace_sessions({ session("w", SessionPhase::waiting_for_input()) });
    const int before = h.window->redraws;
    const std::vector<double> waits = run_loop(h, 1s);
    EXPECT_NEAR(h.window->redraws - before, 30, 1) << "a pulsing dot: a frame every 33 ms";
    EXPECT_NEAR(waits.back(), 33, 0.01);
}

// Several states ask for a wake-up now. run_loop checks that none of them does so on two passes in
// a row, which would run passes without the clock moving.
TEST(TickPacing, NoWakeUpIsNowTwiceInARow)
{
    const PacingCase cases[] = {
        { "a passed auto-close with the pointer inside",
            [](Harness& h) {
                h.app.island.view = IslandView::expanded();
                h.app.island.auto_opened = true;
                h.app.island.pointer_inside = true;
                h.app.island.auto_close_deadline = h.now() - 1ms;
            },
            0 },
        { "a passed mini deadline in the open panel",
            [](Harness& h) {
                h.app.island.view = IslandView::expanded();
                h.app.island.mini_deadline = h.now() - 1ms;
            },
            0 },
        { "a frame animation",
            [](Harness& h) {
                h.app.island.spring
                    = { RectF { 0, 0, 100, 40 }, RectF { 0, 0, 100, 40 }, RectF { 0, 0, 300, 40 }, 0, 0.5f };
            },
            0 },
        { "a hover fading out", [](Harness& h) { h.app.island.hover.fade_out = h.now(); }, 0 },
        { "a deferred final frame",
            [](Harness& h) {
                h.app.island.spring
                    = { RectF { 0, 0, 100, 40 }, RectF { 0, 0, 200, 40 }, RectF { 0, 0, 200, 40 }, 1, 0.5f };
                h.app.island.deferred_frame = RectF { 0, 0, 200, 40 };
                h.app.island.settle_count = 2;
            },
            0 },
    };
    for (const auto& c : cases) {
        Harness h;
        c.setup(h);
        // Each wait is the time to the next pass, so two zeros in a row mean two passes at the
        // same instant.
        const std::vector<double> waits = run_loop(h, 1s);
        for (std::size_t i = 1; i < waits.size(); ++i)
            EXPECT_FALSE(waits[i] == 0 && waits[i - 1] == 0) << c.name << ": passes " << i - 1 << " and " << i;
    }
}

// While a session is busy, the cadence sets cadence_time and redraws on every 100 ms wake-up; the
// first pass without a busy session clears it.
TEST(TickPacing, ABusySessionRedrawsOnEveryWakeUpUntilItStops)
{
    Harness h;
    h.app.store->replace_sessions({ session("p", SessionPhase::processing()) });
    h.pass();
    const int first = h.window->redraws;
    h.advance(100ms);
    h.pass();
    EXPECT_EQ(h.window->redraws, first + 1) << "the cadence redraws on each 100 ms wake-up";
    EXPECT_TRUE(h.app.cadence_time);
    h.app.store->replace_sessions({ session("p", SessionPhase::ended()) });
    h.advance(100ms);
    h.pass();
    EXPECT_FALSE(h.app.cadence_time) << "cleared in the first pass without a busy session";
}

// A floating drag suppresses the cadence, even with a waiting session.
TEST(TickPacing, NoCadenceDuringADrag)
{
    Harness h;
    h.app.store->replace_sessions({ session("w", SessionPhase::waiting_for_input()) });
    h.app.island.drag = DragMode::Floating;
    // Records the store's current generation as already seen, so this pass finds no new store
    // generation.
    h.app.last_generation = h.app.store->generation();
    h.pass();
    EXPECT_FALSE(h.app.cadence_time);
}

// --- frame application

TEST(FrameApplication, OnePassOfTheWorkedExample)
{
    Harness h;
    const RectF a { 0, 0, 100, 40 };
    const RectF b { 100, 0, 200, 40 };
    h.app.island.spring = { a, a, b, 0, 0.5f };
    // step builds the pass without running a tick, so only the frame step runs.
    auto pass = h.step(0.1f);
    pass.apply_frame();
    const FrameSpring& s = h.app.island.spring;
    EXPECT_NEAR(s.progress, 0.2f, 1e-6);
    const float g = 1 - std::exp(-2.0f) * 3;
    EXPECT_NEAR(g, 0.594f, 0.001f);
    ASSERT_TRUE(s.shown);
    EXPECT_NEAR(s.shown->x, 100 * g, 1e-3);
    EXPECT_NEAR(s.shown->w, 100 + 100 * g, 1e-3);
}

// A drag placement is applied once as the shown frame, adjusted for the attached edges, and it
// clears any deferred frame. Attached left with pull 10, x 100 becomes 90 and the width 210, while
// y and the height grow 8 on each side to 42 and 56. With no edge the rect is unchanged. Attached
// top with the pull counted as 0, x and the width grow 8 on each side to 92 and 216.
TEST(FrameApplication, DragPlacementPullsTowardsAttachedEdges)
{
    struct Case {
        const char* name;
        EdgeAttachment attachment;
        RectF expected;
    };
    EdgeAttachment left;
    left.left = true;
    left.pull_left = 10;
    EdgeAttachment negative_top;
    negative_top.top = true;
    negative_top.pull_top = -5; // counted as 0
    const Case cases[] = {
        { "left edge, pull 10, closed", left, { 90, 42, 210, 56 } },
        { "no edge", {}, { 100, 50, 200, 40 } },
        { "top edge with a negative pull", negative_top, { 92, 50, 216, 40 } },
    };
    for (const auto& c : cases) {
        Harness h;
        h.app.island.floating = true;
        h.app.island.drag_placement = DragPlacement { { 100, 50, 200, 40 }, c.attachment };
        // A pending final frame that the placement must discard.
        h.app.island.deferred_frame = RectF { 0, 0, 1, 1 };
        auto pass = h.step(0.016f);
        pass.apply_frame();
        ASSERT_TRUE(h.app.island.spring.shown) << c.name;
        EXPECT_EQ(*h.app.island.spring.shown, c.expected) << c.name;
        EXPECT_FALSE(h.app.island.drag_placement) << c.name << ": taken once";
        EXPECT_FALSE(h.app.island.deferred_frame) << c.name;
    }
}

// Passes run 100 ms apart. The window holds the union of both frames as the animation ends and for
// two more passes, then takes the final frame on the third; 14 passes cover the 0.5 s animation
// and those three.
TEST(FrameApplication, TheDeferredFinalFrameLandsOnTheThirdPassAfterTheAnimation)
{
    Harness h;
    const RectF from { 0, 0, 100, 40 };
    const RectF to { 200, 0, 150, 60 };
    h.app.island.spring = { from, from, to, 0, 0.5f };
    int ended_at = -1;
    std::vector<RectF> native_after_pass;
    for (int i = 0; i < 14; ++i) {
        h.advance(100ms);
        h.pass();
        // The fake's last native frame after each pass; native_window_frame turns an island rect
        // into those same coordinates.
        native_after_pass.push_back(h.window->frames.back());
        if (ended_at < 0 && !h.app.island.spring.is_moving())
            ended_at = i;
    }
    ASSERT_GE(ended_at, 0);
    // The union of from (x 0 to 100, height 40) and to (x 200 to 350, height 60).
    const RectF held = native_window_frame({ 0, 0, 350, 60 });
    const RectF final_frame = native_window_frame(to);
    EXPECT_EQ(native_after_pass[ended_at], held) << "the union stays while the animation ends";
    EXPECT_EQ(native_after_pass[ended_at + 1], held) << "first pass after";
    EXPECT_EQ(native_after_pass[ended_at + 2], held) << "second pass after";
    EXPECT_EQ(native_after_pass[ended_at + 3], final_frame) << "third pass after";
    EXPECT_FALSE(h.app.island.deferred_frame);
    auto frame = h.app.window_frame->get();
    ASSERT_TRUE(frame);
    // window_frame holds the island's final rect, not the held union.
    EXPECT_EQ((RectF { frame->x, frame->y, frame->w, frame->h }), to) << "GET /window-frame reads the final frame";
}

// The pass relays the island when the screen's signature changes, scale included, and reads the
// screen through a 250 ms cache.
TEST(FrameApplication, ScreenChangesIncludingTheScaleAloneRelayTheIsland)
{
    Harness h;
    h.screen->screen = FakeScreen::plain(1512, 982, 1);
    h.pass();
    ASSERT_TRUE(h.app.island.applied_frame);
    // The closed island is centred: (1512 - 340) / 2 = 586.
    EXPECT_EQ(*h.app.island.applied_frame, (RectF { 586, 0, 340, 33 })) << "closed island at a screen without notch";
    const std::string before = h.app.notch_signature;
    h.advance(300ms);
    h.pass();
    EXPECT_EQ(h.app.notch_signature, before) << "an unchanged screen changes nothing";
    // Changed just after the read at 300 ms. The pass 100 ms later still sees the cached screen;
    // the one 200 ms after that sees the new screen.
    h.screen->screen = FakeScreen::plain(1512, 982, 2);
    h.advance(100ms);
    h.pass();
    EXPECT_EQ(h.app.notch_signature, before) << "the 250 ms cache still holds the old screen";
    h.advance(200ms);
    h.pass();
    // The signature holds a 220 by 32 rect at x 646, which is (1512 - 220) / 2, then the screen's
    // size and its scale.
    EXPECT_EQ(h.app.notch_signature, "646.0:0.0:220.0:32.0:1512.0:982.0:2.00") << "the scale alone is a change";
    h.screen->screen.reset();
    h.advance(300ms);
    h.pass();
    EXPECT_EQ(h.app.notch_signature, "none") << "losing the screen is a change of its own";
}

// The fake's frame count shows each placement. An unchanged screen adds none, while a screen moved
// to origin 1512 is placed again with the same window frame and the same island frame.
TEST(FrameApplication, APrimaryScreenMovedToAnotherOfTheSameSizePlacesTheWindowAgain)
{
    Harness h;
    h.screen->screen = FakeScreen::plain(1512, 982, 1);
    h.pass();
    ASSERT_FALSE(h.window->frames.empty());
    const RectF placed = h.window->frames.back();
    const std::size_t count = h.window->frames.size();
    h.advance(300ms);
    h.pass();
    EXPECT_EQ(h.window->frames.size(), count) << "an unchanged screen places nothing";

    // The same size and scale, to the right of the old one: only the origin differs. The frame
    // on the screen stays; the window is placed on the new screen.
    ScreenDescription moved = FakeScreen::plain(1512, 982, 1);
    // Only the origin differs from the first screen.
    moved.origin = { 1512, 0 };
    h.screen->screen = moved;
    h.advance(300ms);
    h.pass();
    ASSERT_GT(h.window->frames.size(), count) << "placed again";
    EXPECT_EQ(h.window->frames.back(), placed);
    EXPECT_EQ(*h.app.island.applied_frame, (RectF { 586, 0, 340, 33 }));
}

// --- control commands and attention

TEST(TickCommands, NotifyOpensTheIslandForAttentionUnlessMuted)
{
    // A Notify command stores its session under the lowercased sid and opens the mini card unless
    // the island is muted.
    for (bool muted : { false, true }) {
        Harness h;
        h.app.island.muted = muted;
        NotifyRequest request;
        request.sid = "AbC";
        request.status = "Stopped";
        h.app.commands->send({ ControlCommand::Notify { request } });
        h.pass();
        ASSERT_EQ(h.app.store->all_sessions()->size(), 1u);
        EXPECT_EQ(h.app.store->all_sessions()->front().id, "abc");
        EXPECT_EQ(h.app.island.view.is_mini(), !muted) << (muted ? "muted" : "not muted");
    }
}

// The Quit in the same pass forces a save, so there is a file for ClearSessions to remove.
TEST(TickCommands, ClearSessionsEmptiesTheStoreAndRemovesTheFile)
{
    TempHome home;
    Harness h;
    h.app.events->send({ "abc", "waiting_for_input" });
    h.app.menu_actions->send(MenuAction::Quit);
    h.pass();
    ASSERT_TRUE(sessions_file_holds(home, "abc"));
    h.app.commands->send({ ControlCommand::ClearSessions {} });
    h.pass();
    EXPECT_TRUE(h.app.store->all_sessions()->empty());
    EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "sessions.json"));
}

// The hooks, by what they do: apply a model to the app, answer false, give an empty state, and
// start a load. A load either sends its model at once or keeps its sender, so that it stays
// running. The first pass starts load 1, and by the next pass its model is in planning_model. A
// ReloadPlanning starts a load at once, but not while one is still running.
TEST(TickCommands, PlanningLoadsEveryFiveSecondsAndReloadPlanningForcesOne)
{
    Harness h;
    int starts = 0;
    std::optional<PlanningSender> held; // a load still running keeps its sender
    bool answer = true;
    h.app.planning = std::make_unique<PlanningRefresh>(h.clock, h.app.store,
        PlanningRefresh::Hooks { [&](PlanningState model) { set_planning_content(h.app, std::move(model)); },
            [] { return false; }, [] { return PlanningState {}; },
            [&](PlanningSender sender, std::shared_ptr<const SessionStore>) {
                ++starts;
                PlanningState model;
                // Each load names its own root, so the test can tell which answer was applied.
                model.root = "/plans/" + std::to_string(starts);
                if (answer)
                    sender.send(std::move(model));
                else
                    held = std::move(sender);
                return true;
            } });
    h.pass();
    EXPECT_EQ(starts, 1);
    h.advance(1s);
    h.pass();
    EXPECT_EQ(starts, 1) << "not due for 5 s";
    ASSERT_TRUE(h.app.planning_model);
    EXPECT_EQ(h.app.planning_model->root, "/plans/1");

    h.app.commands->send({ ControlCommand::ReloadPlanning {} });
    h.pass();
    EXPECT_EQ(starts, 2) << "forced";
    h.advance(1s);
    h.pass();
    EXPECT_EQ(h.app.planning_model->root, "/plans/2");

    // From here on, loads keep their sender and never answer.
    answer = false;
    h.advance(5s);
    h.pass();
    EXPECT_EQ(starts, 3) << "due again";
    h.app.commands->send({ ControlCommand::ReloadPlanning {} });
    h.pass();
    EXPECT_EQ(starts, 3) << "a running load is never doubled";
}

// A waiting event opens the mini card with a 10 s deadline: still open at 9999 ms, closed at 10000
// ms.
TEST(TickDeadlines, MiniCardClosesWhenItsDeadlinePasses)
{
    Harness h;
    h.app.events->send({ "abc", "waiting_for_input" });
    h.pass();
    ASSERT_TRUE(h.app.island.view.is_mini());
    h.advance(9999ms);
    h.pass();
    EXPECT_TRUE(h.app.island.view.is_mini());
    h.advance(1ms);
    h.pass();
    EXPECT_TRUE(h.app.island.view.is_closed());
}

// The flash that says hook events are off is set as the agent starts, before its window shows:
// however long the window takes to appear (a machine busy with other work), the flash stands
// for its whole lifetime once the screen shows it.
TEST(TickDeadlines, AFlashSetBeforeTheWindowShowsLastsFromItsFirstShownFrame)
{
    Harness h;
    h.app.island.view = IslandView::flash("Hook events are off");
    h.app.island.flash_lifetime_once_shown = 4s;
    h.window->visible = false;
    // The window is hidden, so this frame does not start the 4 s lifetime; 10 s later the flash
    // still stands.
    note_shown_frame(h.app, h.now(), std::nullopt); // drawn into a window not yet shown
    h.advance(10s);
    h.pass();
    ASSERT_EQ(h.app.island.view.kind, IslandView::Kind::Flash) << "gone before anyone saw it";
    h.window->visible = true;
    // The first frame drawn into the shown window starts the lifetime.
    note_shown_frame(h.app, h.now(), std::nullopt);
    h.advance(3999ms);
    h.pass();
    EXPECT_EQ(h.app.island.view.kind, IslandView::Kind::Flash);
    note_shown_frame(h.app, h.now(), std::nullopt); // later frames do not start it again
    h.advance(1ms);
    h.pass();
    EXPECT_TRUE(h.app.island.view.is_closed());
}

// An auto-opened panel past its deadline stays open while the pointer is inside. Once the pointer
// is out, the next pass closes it and clears auto_opened.
TEST(TickDeadlines, AutoCloseWaitsForThePointerToLeave)
{
    Harness h;
    h.app.island.view = IslandView::expanded();
    h.app.island.auto_opened = true;
    h.app.island.pointer_inside = true;
    h.app.island.auto_close_deadline = h.now();
    h.pass();
    EXPECT_TRUE(h.app.island.view.is_open()) << "the pointer is inside";
    h.app.island.pointer_inside = false;
    h.advance(4ms);
    h.pass();
    EXPECT_TRUE(h.app.island.view.is_closed());
    EXPECT_FALSE(h.app.island.auto_opened);
}

TEST(TickDeadlines, APassedAutoCloseWithThePointerInsideIsNoReasonToWake)
{
    // Re-entered during a shrink: expand_island changed nothing, the deadline passed, the
    // pointer counts as inside. The loop would run its passes back to back until it moved.
    Harness h;
    h.app.island.view = IslandView::expanded();
    h.app.island.auto_opened = true;
    h.app.island.pointer_inside = true;
    h.app.island.auto_close_deadline = h.now() - 10ms;
    for (int i = 0; i < 3; ++i) {
        h.pass();
        // Three passes without moving the clock must each ask for a positive wait.
        EXPECT_GT(h.wait_ms(), 0) << "pass " << i << " at the same instant";
    }
    EXPECT_TRUE(h.app.island.view.is_open());
    h.app.island.pointer_inside = false; // the event that the pointer left wakes the loop
    h.pass();
    EXPECT_TRUE(h.app.island.view.is_closed()) << "the deadline still closes it on the next pass";
}

// set_planning_content asks for a redraw only when the model differs from the one already held.
TEST(TickCommands, TheSamePlanningModelAgainDrawsNothing)
{
    Harness h;
    PlanningState model;
    model.root = "/plans";
    set_planning_content(h.app, model);
    EXPECT_TRUE(h.app.island_needs_redraw) << "a new model";
    h.app.island_needs_redraw = false;
    set_planning_content(h.app, model);
    EXPECT_FALSE(h.app.island_needs_redraw) << "the loader's answer every 5 s, unchanged";
}

// The memory trim is first due 10 s after start rather than on the first pass, then every 10 s
// after that, and it is skipped while the frame animation moves.
TEST(TickPeriods, MemoryIsGivenBackEvery10sOnlyWhileNothingMoves)
{
    Harness h;
    int trims = 0;
    h.app.trim_memory = [&] { ++trims; };
    h.pass();
    EXPECT_EQ(trims, 0) << "not in the first 10 s";
    h.advance(10s);
    h.pass();
    EXPECT_EQ(trims, 1);
    h.advance(10s);
    h.app.island.spring = { RectF { 0, 0, 100, 40 }, RectF { 0, 0, 100, 40 }, RectF { 0, 0, 300, 40 }, 0, 5.0f };
    h.pass();
    EXPECT_EQ(trims, 1) << "due, but the frame animation moves";
}

TEST(TickDemo, TokenCountsFollowTheirFormula)
{
    // h = low 32 bits of FNV-1a-64("a") (0xaf63dc4c8601ec8c); q = 1000 / 5 = 200.
    const std::uint32_t h = 0x8601ec8cu;
    // Both calls share the mixed value; only the base differs with the flag, 2200 when it is false
    // and 1400 when it is true.
    const std::uint32_t mixed = (h ^ 200u) * 435u;
    EXPECT_EQ(demo_token_count("a", 1000, false), 2200u + ((mixed >> 19) % 1024u));
    EXPECT_EQ(demo_token_count("a", 1004, true), 1400u + ((mixed >> 19) % 1024u)) << "the same 5 s bucket";
}

} // namespace
} // namespace havrel
