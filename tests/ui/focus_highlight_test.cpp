// Focus markers and eased highlight moves resolved over a laid-out scene.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/fake_text_source.h"
#include "ui/focus_highlight.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeTextSource;

// Builds a style with fixed point width and height, so the layout gives each card a known box that
// the expected rectangles below are worked out from.
Style fixed(float w, float h)
{
    Style s;
    s.width = Dimension::points(w);
    s.height = Dimension::points(h);
    return s;
}

// Cards a (10, 10, 100, 60), b (10, 80, 120, 40) and tiny (10, 130, 4, 4).
struct FocusHighlight : ::testing::Test {
    FakeTextSource text;
    Scene scene { text, 2 };
    NodeId root, a, b, tiny, stray;
    std::vector<NamedNode> named;
    // Starting an hour past MonoTime {} keeps t0 plus the negative offsets used below (down to
    // -1000 ms) after that zero point.
    const MonoTime t0 = MonoTime {} + 1h;

    FocusHighlight()
    {
        SceneTree& tree = scene.tree();
        a = tree.new_leaf(fixed(100, 60));
        b = tree.new_leaf(fixed(120, 40));
        tiny = tree.new_leaf(fixed(4, 4));
        // stray is made but never put under root, so it has no place in the laid-out scene.
        stray = tree.new_leaf(fixed(10, 10));
        // Column layout: padding 10 puts a at y 10; a's 60 plus the gap of 10 puts b at 80; b's 40
        // plus 10 puts tiny at 130. FlexStart keeps each card at its own width instead of
        // stretching it.
        root = tree.new_node({ .direction = FlexDirection::Column,
                                 .align_items = AlignItems::FlexStart,
                                 .gap = 10,
                                 .padding = Edges::all(10) },
            { a, b, tiny });
        tree.compute_layout(root);
        // ghost names an id the tree never made, and the second "a" points at b, so the lookup of
        // a duplicate name can be checked.
        named
            = { { "a", a }, { "b", b }, { "tiny", tiny }, { "stray", stray }, { "ghost", NodeId { 999 } }, { "a", b } };
    }

    std::optional<HighlightRect> resolve(const FocusMarker& marker)
    {
        return animated_highlight_rect(scene.tree(), root, named, marker);
    }
    std::optional<HighlightRect> resolve(const FocusMove& move, MonoTime now)
    {
        return animated_highlight_rect(scene.tree(), root, named, move, now);
    }
    // The shared move from a's Focused box to b's Target box, starting at t0.
    FocusMove move_a_to_b(std::chrono::milliseconds duration) const
    {
        return { { FocusMarker::Focused { "a" } }, { FocusMarker::Target { "b" } }, t0, duration };
    }
};

// ASSERT_TRUE returns from this helper only, so a missing rectangle skips the field checks. The
// default tolerance of 0 makes them exact.
void expect_rect(
    const std::optional<HighlightRect>& got, HighlightRect want, const std::string& why, float tolerance = 0)
{
    ASSERT_TRUE(got) << why;
    EXPECT_NEAR(got->x, want.x, tolerance) << why;
    EXPECT_NEAR(got->y, want.y, tolerance) << why;
    EXPECT_NEAR(got->w, want.w, tolerance) << why;
    EXPECT_NEAR(got->h, want.h, tolerance) << why;
    EXPECT_NEAR(got->corner_radius, want.corner_radius, tolerance) << why;
    EXPECT_NEAR(got->stroke_width, want.stroke_width, tolerance) << why;
}

TEST_F(FocusHighlight, MarkersResolveToTheNamedCardsBox)
{
    expect_rect(resolve({ FocusMarker::Focused { "a" } }), { 10, 10, 100, 60, 10, 1 },
        "Focused: the card's box, radius 10 (the first pair with the name counts)");
    expect_rect(resolve({ FocusMarker::Target { "b" } }), { 13, 83, 114, 34, 7, 1 }, "Target: inset by 3, radius 7");
    // Inset by 3, tiny's 4 pt sides would come to -2; the expected 1 shows the clamp.
    expect_rect(resolve({ FocusMarker::Target { "tiny" } }), { 13, 133, 1, 1, 7, 1 },
        "an inset box keeps at least 1 pt on each axis");
    EXPECT_FALSE(resolve({ FocusMarker::None {} }));
    EXPECT_FALSE(resolve({ FocusMarker::Focused { "missing" } })) << "a name that is not listed";
    EXPECT_FALSE(resolve({ FocusMarker::Focused { "stray" } })) << "a node outside the laid-out root";
    EXPECT_FALSE(resolve({ FocusMarker::Target { "ghost" } })) << "a node the tree does not know";
}

TEST_F(FocusHighlight, MovesEaseFromOneMarkerToTheOther)
{
    // The expected eases fit 1 - (1 + 10p)·e^(-10p). At p = 0.5 that is 1 - 6e^-5 ≈ 0.96, hence
    // "96 %" below.
    const float half = 1 - std::exp(-5.0f) * 6; // p = 0.5
    const float end = 1 - 11 * std::exp(-10.0f); // p = 1, just short of 1
    // Mixes every field linearly by e, from a's Focused rect (10, 10, 100, 60, radius 10) to b's
    // Target rect (13, 83, 114, 34, radius 7). The stroke stays 1.
    auto at = [](float e) {
        auto mix = [e](float from, float to) { return from + (to - from) * e; };
        return HighlightRect { mix(10, 13), mix(10, 83), mix(100, 114), mix(60, 34), mix(10, 7), 1 };
    };
    struct Case {
        const char* name;
        std::chrono::milliseconds duration;
        std::chrono::milliseconds elapsed;
        float ease;
    };
    const Case cases[] = {
        { "a clock before the start shows the from end", 200ms, -1000ms, 0 },
        { "the start shows the from end", 200ms, 0ms, 0 },
        { "half way is 96 % there", 200ms, 100ms, half },
        { "the end is just short of the target", 200ms, 200ms, end },
        { "after the end the progress stays 1", 200ms, 5000ms, end },
        { "a zero duration shows the target at once", 0ms, -1000ms, end },
    };
    for (const Case& c : cases)
        expect_rect(resolve(move_a_to_b(c.duration), t0 + c.elapsed), at(c.ease), c.name, 1e-4f);

    // a still resolves, but the other end does not, and that alone makes the whole move resolve to
    // nothing.
    FocusMove broken { { FocusMarker::Focused { "a" } }, { FocusMarker::Focused { "missing" } }, t0, 200ms };
    EXPECT_FALSE(resolve(broken, t0 + 100ms)) << "an end without a rectangle gives no highlight";
}

TEST_F(FocusHighlight, FrozenMovesAreEvaluatedAtTheirOwnInstant)
{
    auto first = std::make_shared<const FocusMove>(move_a_to_b(200ms));
    // A Frozen marker holds a move and an instant, so resolving it needs no clock of its own.
    const FocusMarker frozen { FocusMarker::Frozen { first, t0 + 100ms } };
    auto mid = resolve(*first, t0 + 100ms);
    ASSERT_TRUE(mid);
    expect_rect(resolve(frozen), *mid, "a frozen marker stands still where it was stopped");

    // A new move starting from the frozen one runs from there to card a.
    FocusMove second { frozen, { FocusMarker::Focused { "a" } }, t0 + 100ms, 180ms };
    expect_rect(resolve(second, t0 + 100ms), *mid, "the interrupted move continues from where it was", 1e-4f);
    // At 10 s the ease is 1 - 11e^-10, about 0.9995, so a tolerance of 0.05 covers the small gap
    // left to a's box.
    expect_rect(resolve(second, t0 + 10s), { 10, 10, 100, 60, 10, 1 }, "and ends on the new target", 0.05f);
}

TEST(FocusEase, FollowsTheCriticallyDampedCurve)
{
    struct Case {
        float p;
        float want;
    };
    // Inputs below 0 and NaN both give 0. From 1 upwards the curve settles just under 1 instead of
    // reaching it.
    const Case cases[] = {
        { -1, 0 },
        { 0, 0 },
        { 0.1f, 1 - 2 * std::exp(-1.0f) },
        { 0.5f, 1 - 6 * std::exp(-5.0f) },
        { 1, 1 - 11 * std::exp(-10.0f) },
        { NAN, 0 },
    };
    for (const Case& c : cases)
        EXPECT_NEAR(focus_ease(c.p), c.want, 1e-6) << "p = " << c.p;
}

TEST(FocusEase, ProgressIsElapsedOverDurationWithinZeroToOne)
{
    const MonoTime t0 = MonoTime {} + 1h;
    struct Case {
        const char* name;
        std::chrono::milliseconds duration;
        std::chrono::milliseconds elapsed;
        float want;
    };
    const Case cases[] = {
        { "quarter", 200ms, 50ms, 0.25f },
        { "before the start", 200ms, -10ms, 0 },
        { "past the end", 200ms, 400ms, 1 },
        { "zero duration, even before the start", 0ms, -10ms, 1 },
    };
    for (const Case& c : cases) {
        // Progress uses only the start and duration, so both markers can be left default.
        FocusMove move { {}, {}, t0, c.duration };
        EXPECT_FLOAT_EQ(focus_move_progress(move, t0 + c.elapsed), c.want) << c.name;
    }
}

} // namespace
} // namespace havrel
