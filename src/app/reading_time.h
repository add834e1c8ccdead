// The reading time of permission requests: a request's answer buttons, and the keys that answer
// it, take effect only once its card has stood on screen, unchanged and with the island at rest,
// for the reading time. On screen means drawn into a window the screen shows (mapped and
// viewable): a frame drawn into a hidden window shows nothing, and a window that is hidden or
// lost forgets what it showed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/clock.h"
#include "platform/geometry.h"
#include "session/store.h"
#include "ui/scene.h"

namespace havrel {

// How long a request's card must stand on screen, unchanged and with the island at rest, before
// its buttons and keys answer it. A click or key already under way when a card appears or
// changes lands within about half a second (a choice reaction, then the press); 750 ms also
// covers a card that changes under a resting pointer, with no motion to draw the eye, and is
// less than the question and its command take to read.
inline constexpr std::chrono::milliseconds answer_reading_time { 750 };

// Demo requests answer nothing real, and their scenes keep a card up for little longer than it
// takes to open: their buttons are live at once.
enum class ReadingPace : std::uint8_t { Read, AtOnce };

// Whether the island's frame animation runs: the reading time runs only while it rests.
enum class Animation : std::uint8_t { AtRest, Moving };

// A request's answer buttons as a shown frame drew them: the request, what its card says, where
// the buttons stand on the screen (points), since when all three have stayed the same with the
// island at rest, and whether the last frame drew the buttons live.
struct DrawnRequest {
    ActionTarget request;
    std::string card;
    RectF place;
    MonoTime since;
    bool drawn_live = false;
};

// What the island has shown of the waiting requests.
struct ShownRequests {
    // The request whose answer buttons the last frame showed, and since when they have stood
    // there unchanged; none when it showed none.
    std::optional<DrawnRequest> drawn;
    // The tool-use ids of the waiting requests whose card has stood on screen for the reading
    // time: a key may answer them once the island has closed.
    IdSet read;
};

// One frame of the island window, as the reading time looks at it.
struct FrameOnScreen {
    std::span<const HitRegion> regions; // the frame's hit regions, in window points
    PointD window_origin; // the screen point (points) of the window's top-left corner
    bool shown = false; // drawn into a window the screen shows
    Animation animation = Animation::AtRest;
    std::optional<ActionTarget> drew_live; // the request whose buttons the frame drew live
};

// Whether the last shown frame drew `request`'s answer buttons and they have stood unchanged for
// the reading time at `now` (at once with ReadingPace::AtOnce).
bool answer_is_live(const ShownRequests& shown, const ActionTarget& request, MonoTime now, ReadingPace pace);

// The request whose buttons a frame drawn at `now` shows live: the last frame's, once it has
// stood for the reading time, while the island rests. None otherwise.
std::optional<ActionTarget> live_request(
    const ShownRequests& shown, MonoTime now, Animation animation, ReadingPace pace);

// The instant the buttons drawn dimmed become live, for the frame that shows it; none when no
// frame waits for that.
std::optional<MonoTime> answers_turn_live_at(const ShownRequests& shown);

// Whether the card of the waiting request with this tool-use id has stood on screen for the
// reading time (the island may have closed since).
bool was_read(const ShownRequests& shown, const std::string& request_id);

// After each frame: notes the request whose answer buttons the frame drew, its time starting
// again whenever the request, its card's texts (from `sessions`) or the buttons' place on the
// screen changed, or the island moved; records the requests that have stood for the reading time,
// and forgets those no session waits on. A frame the screen does not show forgets everything
// (forget_shown). True when the island needs another frame: buttons drawn live as the island
// moved are drawn dimmed again.
[[nodiscard]] bool note_frame(
    ShownRequests& shown, const FrameOnScreen& frame, const SessionList& sessions, MonoTime now, ReadingPace pace);

// The island's window stopped showing (hidden, destroyed, its connection lost): nothing it drew
// counts as seen any more.
void forget_shown(ShownRequests& shown);

} // namespace havrel
