// The activity waveform: bar count and pitch, heights from the history, empty buckets as no
// data, the busy tail and its median, and the once-per-process diagnostics line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "island/status_dots.h"
#include "island/waveform.h"
#include "island_support.h"

namespace havrel {
namespace {

using testing::fixed_clock;
using testing::session;
using testing::StubTextSource;

struct Bar {
    float left = 0;
    float height = 0;
    Rgba colour;
};

std::vector<Bar> bars_of(const SessionState& s, const TokenHistory* history, float width, bool hovered = false)
{
    StubTextSource text;
    Scene scene(text, 2);
    const NodeId row = build_waveform(scene, s, history, hovered, width, fixed_clock());
    std::vector<Bar> bars;
    for (NodeId bar : scene.tree().children(row)) {
        const Style& style = scene.tree().style(bar);
        const auto& fill = std::get<NodePaint::Fill>(scene.tree().context(bar)->paint.value);
        bars.push_back({ style.inset.left.value, style.height.value, fill.colour });
    }
    return bars;
}

// Buckets ending in the bucket of the fixed clock, oldest first.
TokenHistory history_of(const std::vector<std::pair<std::int64_t, SessionPhase>>& buckets)
{
    TokenHistory history;
    const UtcTime newest = token_bucket_start(fixed_clock().now);
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const UtcTime start = newest - std::chrono::seconds(5 * (buckets.size() - 1 - i));
        const auto& [tokens, phase] = buckets[i];
        history.push_back({ phase, tokens, start, tokens > 0 ? 1u : 0u });
    }
    return history;
}

TEST(Waveform, EightyPointsGiveSixteenBarsAtAPitchOf513)
{
    const WaveformBars bars = waveform_bars(80);
    EXPECT_EQ(bars.count, 16);
    EXPECT_NEAR(bars.pitch, 5.1333f, 1e-3f);
    EXPECT_EQ(waveform_bars(3).count, 1);
    EXPECT_EQ(waveform_bars(3).pitch, 5);
    EXPECT_EQ(waveform_bars(1000).count, 60);
    EXPECT_EQ(waveform_bars(8).count, 2);
    EXPECT_EQ(waveform_bars(8).pitch, 5) << "the last bar ends at the width";
}

// The relative luminance of a colour at its alpha over the island's black body.
double over_black(Rgba c)
{
    auto linear = [&](float v) {
        const double s = double(v) * double(c.a);
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

// 3.5:1 against black: what a bar keeps at least, so that at scale 1 it still draws 3:1.
constexpr double least_bar_luminance = 0.125;

TEST(Waveform, WithoutHistorySixteenFlatBarsDimmerThanDataButLegible)
{
    const std::vector<Bar> bars = bars_of(session("a", SessionPhase::idle()), nullptr, 80);
    ASSERT_EQ(bars.size(), 16u);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_EQ(bars[i].height, 2);
        EXPECT_NEAR(bars[i].left, float(i) * 77.0f / 15, 1e-4f);
        EXPECT_EQ(bars[i].colour.r, 1) << "no data: white for a session that does not wait";
        EXPECT_EQ(bars[i].colour.g, 1);
        // The fading line of reduced alpha, raised where it would fall below 3.5:1 on black
        // (1.2:1 at the oldest bar before).
        const float faded = (0.18f + float(i) / 15 * 0.6f) * 0.55f;
        EXPECT_GE(bars[i].colour.a, faded) << i;
        EXPECT_GE(over_black(bars[i].colour), least_bar_luminance) << i;
        if (bars[i].colour.a > faded + 1e-5f) {
            EXPECT_NEAR(over_black(bars[i].colour), least_bar_luminance, 1e-3) << "raised just enough: " << i;
        }
    }
    EXPECT_NEAR(bars[15].colour.a, 0.78f * 0.55f, 1e-5f) << "the newest keeps its fade";
    EXPECT_LT(bars[15].colour.a, 0.6f) << "dimmer than a bar of data";
}

TEST(Waveform, EveryColourOfBarKeepsThreeAndAHalfToOneOnBlack)
{
    // Old buckets in every phase colour, at the faint end of the fade: the waiting red, the
    // ended grey and the busy green need more alpha than white to reach the same luminance.
    std::vector<std::pair<std::int64_t, SessionPhase>> buckets;
    for (int k = 0; k < 16; ++k) {
        const SessionPhase phases[] = { SessionPhase::processing(), SessionPhase::ended(), SessionPhase::idle(),
            SessionPhase::waiting_for_input() };
        buckets.push_back({ k % 5 == 0 ? 0 : 300, phases[k % 4] });
    }
    const TokenHistory history = history_of(buckets);
    for (const SessionPhase& phase : { SessionPhase::idle(), SessionPhase::waiting_for_input(),
             SessionPhase::waiting_for_approval(PermissionContext {}) }) {
        for (bool hovered : { false, true }) {
            for (const Bar& bar : bars_of(session("a", phase), &history, 80, hovered))
                EXPECT_GE(over_black(bar.colour), least_bar_luminance - 1e-4)
                    << "rgb " << bar.colour.r << "," << bar.colour.g << "," << bar.colour.b << " a " << bar.colour.a;
        }
    }
}

TEST(Waveform, EmptyBucketsAreNoDataNotAnIdlePhase)
{
    // An empty bucket between two busy ones: the store files it as idle, but it holds no sample.
    const TokenHistory history = history_of(
        { { 400, SessionPhase::processing() }, { 0, SessionPhase::idle() }, { 100, SessionPhase::processing() } });
    const Rgba green = phase_colour(PhaseKind::Processing);
    const Rgba yellow = phase_colour(PhaseKind::WaitingForInput);

    std::vector<Bar> bars = bars_of(session("a", SessionPhase::idle()), &history, 80);
    EXPECT_EQ(bars[13].colour.g, green.g);
    EXPECT_EQ(bars[14].colour.r, 1) << "the empty bucket is white, not the idle orange";
    EXPECT_EQ(bars[14].colour.g, 1);
    EXPECT_EQ(bars[14].height, 2);
    EXPECT_EQ(bars[0].colour.g, 1) << "bars before the history: no data either";

    bars = bars_of(session("a", SessionPhase::waiting_for_input()), &history, 80);
    EXPECT_EQ(bars[14].colour.g, yellow.g) << "no data takes the colour of a waiting session";
    EXPECT_EQ(bars[15].colour.g, green.g);

    // Heights: log scale against the peak 400.
    EXPECT_NEAR(bars[13].height, 14, 1e-4f) << "the peak bar is full height";
    const double expected = (std::log(101.0) / std::log(401.0) * 0.45 + 0.55) * 12 + 2;
    EXPECT_NEAR(bars[15].height, expected, 1e-4);
}

TEST(Waveform, AHistoryBehindTheClockEndsInNoDataBars)
{
    const Rgba green = phase_colour(PhaseKind::Processing);
    struct Case {
        int behind_seconds;
        int busy_bars; // the busy buckets left in the five minutes, just before the no-data bars
    };
    const Case cases[] = { { 10, 2 }, { 290, 2 }, { 295, 1 }, { 300, 0 }, { 86'400, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behind_seconds);
        TokenHistory history = history_of({ { 400, SessionPhase::processing() }, { 100, SessionPhase::processing() } });
        for (TokenBucket& bucket : history)
            bucket.start -= std::chrono::seconds(c.behind_seconds);
        const std::vector<Bar> bars = bars_of(session("a", SessionPhase::idle()), &history, 300);
        ASSERT_EQ(bars.size(), 60u);
        const int empty = std::min(c.behind_seconds / 5, 60);
        for (int i = 0; i < 60; ++i) {
            const bool busy = i >= 60 - empty - c.busy_bars && i < 60 - empty;
            EXPECT_EQ(bars[std::size_t(i)].colour.g, busy ? green.g : 1) << "bar " << i;
            if (!busy) {
                EXPECT_EQ(bars[std::size_t(i)].height, 2) << "bar " << i;
            }
        }
    }
}

TEST(Waveform, TailMedianIsTheMiddleElementAlsoOfTwo)
{
    EXPECT_EQ(waveform_tail_median({}), 8000);
    EXPECT_EQ(waveform_tail_median({ 300 }), 300);
    EXPECT_EQ(waveform_tail_median({ 900, 100 }), 900) << "the middle element of [100, 900], not their mean";
    EXPECT_EQ(waveform_tail_median({ 900, 100, 500 }), 500);

    // A busy session 2.5 s into its bucket, whose last two busy buckets hold 100 and 900:
    // tail = trunc(900 x (1 - 0.5^2) x 0.85) = 573; the newest bar shows max(0, 573) and pulses
    // (t = 0: no pulse).
    const TokenHistory history = history_of(
        { { 100, SessionPhase::processing() }, { 900, SessionPhase::processing() }, { 0, SessionPhase::idle() } });
    const std::vector<Bar> bars = bars_of(session("a", SessionPhase::processing()), &history, 80);
    const double expected = (std::log(574.0) / std::log(901.0) * 0.45 + 0.55) * 12 + 2;
    EXPECT_NEAR(bars.back().height, expected, 1e-4);
}

TEST(Waveform, TheDiagnosticsLineIsWrittenOncePerSessionId)
{
    StubTextSource text;
    Scene scene(text, 1);
    SessionState s = session("wave-once", SessionPhase::processing());
    s.claude_session_id = "c-1";
    ::testing::internal::CaptureStderr();
    build_waveform(scene, s, nullptr, false, 80, fixed_clock());
    build_waveform(scene, s, nullptr, false, 80, fixed_clock());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err, "havrel: wave id=wave-once claude=c-1 none=true raw_buckets=0 buckets=1 nonzero=0 peak=1 n_bars=16\n");
}

} // namespace
} // namespace havrel
