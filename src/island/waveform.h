// The activity waveform: a session's last five minutes of token use as a row of bars.
#pragma once

#include <cstdint>
#include <vector>

#include "island/content_inputs.h"
#include "session/token_history.h"

namespace havrel {

// Each bar is this wide with these corner radii (points).
inline constexpr float waveform_bar_width = 3;
inline constexpr float waveform_bar_radius = 1.5f;

// Bar count and pitch for a width: n = clamp(floor((width + 2) / 5), 1, 60), pitch 5 for one
// bar, else max((width - 3) / (n - 1), 5).
struct WaveformBars {
    int count = 1;
    float pitch = 5;
};
WaveformBars waveform_bars(float width);

// The median of the token counts: the middle element once sorted (for an even count the upper
// of the two middle ones), or 8000 for none. Used for the estimated tail of a busy session's
// newest bar.
double waveform_tail_median(std::vector<std::int64_t> tokens);

// A row `width` wide and 14 high of 3 pt bars, oldest bucket on the left, each bar's height
// from its bucket's tokens (log scale against the peak) and its colour from the phase given
// with its samples; a bucket without samples is drawn as no data (the session's colour while
// it waits, else white, at reduced alpha). A busy session's newest bar shows at least the
// estimated tail and pulses. `history` (null: none) is read as advanced to clock.now.
// The first waveform of a session id in the process writes one "havrel: wave" line.
NodeId build_waveform(Scene& scene, const SessionState& session, const TokenHistory* history, bool hovered, float width,
    const FrameClock& clock);

} // namespace havrel
