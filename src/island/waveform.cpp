// The activity waveform of a session.
#include "island/waveform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "island/status_dots.h"

namespace havrel {

namespace {

constexpr float wave_height = 14;
// The least luminance of a bar over the black body: 3.5:1 against black, so that the older,
// fainter bars and the 2 pt dots of no data still draw 3:1 on the cards at scale 1.
constexpr double bar_luminance = 0.125;

double linear(double srgb)
{
    return srgb <= 0.04045 ? srgb / 12.92 : std::pow((srgb + 0.055) / 1.055, 2.4);
}

// The least alpha at which `colour` over black reaches `luminance` (relative luminance of
// sRGB), or 1 when the colour itself does not.
float alpha_for_luminance(Rgba colour, double luminance)
{
    auto over_black = [&](double a) {
        return 0.2126 * linear(colour.r * a) + 0.7152 * linear(colour.g * a) + 0.0722 * linear(colour.b * a);
    };
    double low = 0;
    double high = 1;
    if (over_black(high) <= luminance)
        return 1;
    for (int step = 0; step < 16; ++step) {
        const double mid = (low + high) / 2;
        (over_black(mid) < luminance ? low : high) = mid;
    }
    return float(high);
}

bool is_busy(PhaseKind kind)
{
    return kind == PhaseKind::Processing || kind == PhaseKind::Compacting;
}

// True the first time an id is seen in the process.
bool first_wave_of(const std::string& id)
{
    static std::mutex mutex;
    static std::unordered_set<std::string> seen;
    std::lock_guard lock(mutex);
    return seen.insert(id).second;
}

// A token history as advance_token_history would leave it, read in place: the raw buckets from
// `from` on, then empty ones up to `size`. The waveform reads no bucket's start.
class AdvancedHistory {
public:
    AdvancedHistory(const TokenHistory* raw, UtcTime now)
        : m_raw(raw)
    {
        const std::size_t raw_size = raw ? raw->size() : 0;
        const std::size_t added = raw ? token_buckets_to_advance(*raw, now) : 1;
        m_size = std::min(raw_size + added, token_history_capacity);
        m_from = raw_size - std::min(raw_size, m_size - added);
    }

    std::size_t size() const { return m_size; }
    // The buckets of the raw history that remain, oldest first.
    std::size_t kept() const { return m_raw ? m_raw->size() - m_from : 0; }
    const TokenBucket& kept_bucket(std::size_t i) const { return (*m_raw)[m_from + i]; }
    const TokenBucket& operator[](std::size_t i) const { return i < kept() ? kept_bucket(i) : m_empty; }

private:
    const TokenHistory* m_raw;
    std::size_t m_from = 0;
    std::size_t m_size = 0;
    TokenBucket m_empty {};
};

void log_first_wave(
    const SessionState& session, const TokenHistory* raw, const AdvancedHistory& advanced, std::int64_t peak, int bars)
{
    if (!first_wave_of(session.id))
        return;
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < advanced.kept(); ++i)
        nonzero += advanced.kept_bucket(i).tokens > 0 ? 1 : 0;
    std::fprintf(stderr,
        "havrel: wave id=%s claude=%s none=%s raw_buckets=%zu buckets=%zu nonzero=%zu peak=%lld n_bars=%d\n",
        session.id.c_str(), session.claude_session_id.value_or("").c_str(), raw ? "false" : "true",
        raw ? raw->size() : std::size_t(0), advanced.size(), nonzero, static_cast<long long>(peak), bars);
}

// Seconds since the start of the 5-second bucket of now, within 0..5.
float seconds_into_bucket(UtcTime now)
{
    const std::chrono::duration<double> into = now - token_bucket_start(now);
    return float(std::clamp(into.count(), 0.0, double(token_bucket_seconds)));
}

} // namespace

WaveformBars waveform_bars(float width)
{
    const int n = int(std::clamp(std::floor((width + 2) / 5), 1.0f, 60.0f));
    const float pitch = n == 1 ? 5.0f : std::max((width - 3) / float(n - 1), 5.0f);
    return { n, pitch };
}

double waveform_tail_median(std::vector<std::int64_t> tokens)
{
    if (tokens.empty())
        return 8000;
    std::sort(tokens.begin(), tokens.end());
    return double(tokens[tokens.size() / 2]);
}

NodeId build_waveform(Scene& scene, const SessionState& session, const TokenHistory* history, bool hovered, float width,
    const FrameClock& clock)
{
    const auto [n, pitch] = waveform_bars(width);
    const AdvancedHistory buckets(history, clock.now);

    std::int64_t largest = 0;
    for (std::size_t i = 0; i < buckets.kept(); ++i)
        largest = std::max(largest, buckets.kept_bucket(i).tokens);
    const std::int64_t peak = std::max<std::int64_t>(largest, 1);
    const double scale = std::log(double(peak) + 1);
    log_first_wave(session, history, buckets, peak, n);

    const PhaseKind phase = session.phase.kind();
    const bool busy = is_busy(phase);
    std::int64_t tail = 0;
    if (busy) {
        std::vector<std::int64_t> recent;
        for (std::size_t i = buckets.kept(); i > 0 && recent.size() < 3; --i) {
            if (buckets.kept_bucket(i - 1).tokens > 0)
                recent.push_back(buckets.kept_bucket(i - 1).tokens);
        }
        const double f = std::min(seconds_into_bucket(clock.now) / 5.0, 1.0);
        tail = std::int64_t(waveform_tail_median(std::move(recent)) * (1 - (1 - f) * (1 - f)) * 0.85);
    }
    const bool waiting = phase == PhaseKind::WaitingForInput || phase == PhaseKind::WaitingForApproval;
    const Rgba no_data_colour = waiting ? phase_colour(phase) : Rgba { 1, 1, 1, 1 };
    const float wave = pulse_wave(clock.pulse());

    std::vector<NodeId> bars;
    bars.reserve(std::size_t(n));
    Rgba floor_colour { -1, -1, -1, 0 }; // the colour floor_alpha was found for
    float floor_alpha = 1;
    const std::ptrdiff_t first = std::ptrdiff_t(buckets.size()) - n;
    for (int i = 0; i < n; ++i) {
        const std::ptrdiff_t index = first + i;
        const TokenBucket* bucket = index >= 0 ? &buckets[std::size_t(index)] : nullptr;
        std::int64_t tokens = bucket ? bucket->tokens : 0;
        const bool newest = i == n - 1;
        if (newest && busy)
            tokens = std::max(tokens, tail);

        float h = 2;
        if (tokens >= 1)
            h = float(std::clamp(std::log(double(tokens) + 1) / scale * 0.45 + 0.55, 0.0, 1.0)) * 12 + 2;
        // Only a bucket that received samples carries a phase; an empty one is no data.
        Rgba colour = bucket && bucket->samples > 0 ? phase_colour(bucket->phase.kind()) : no_data_colour;
        const float position = n == 1 ? 1.0f : float(i) / float(n - 1);
        float a = 0.18f + position * (hovered ? 0.77f : 0.6f);
        if (tokens < 1)
            a *= 0.55f;
        // Older bars and the dotted line of no data fade, but never below 3:1.
        if (colour.r != floor_colour.r || colour.g != floor_colour.g || colour.b != floor_colour.b) {
            floor_colour = colour;
            floor_alpha = alpha_for_luminance(colour, bar_luminance);
        }
        a = std::max(a, floor_alpha);
        if (newest && busy) {
            h = std::min(h * (1 + 0.18f * wave), wave_height);
            a = std::min(a + 0.1f * wave, 1.0f);
        }
        colour.a = a;

        Style style;
        style.position = Position::Absolute;
        style.inset.left = Dimension::points(float(i) * pitch);
        style.inset.top = Dimension::points(std::round((wave_height - h) / 2));
        style.width = Dimension::points(waveform_bar_width);
        style.height = Dimension::points(h);
        style.flex_grow = 0;
        style.flex_shrink = 0;
        bars.push_back(scene.tree().new_leaf(
            style, NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(waveform_bar_radius), colour } }));
    }

    Style row;
    row.width = Dimension::points(width);
    row.height = Dimension::points(wave_height);
    row.align_items = AlignItems::Center;
    row.justify_content = JustifyContent::FlexStart;
    return scene.tree().new_node(row, bars);
}

} // namespace havrel
