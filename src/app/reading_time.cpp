// The reading time of permission requests: which request a frame shows, since when, and when
// its answers turn live.
#include "app/reading_time.h"

#include <algorithm>

#include "ui/action_ids.h"

namespace havrel {

namespace {

bool is_answer_button(std::uint32_t action)
{
    return action == action_approval_allow || action == action_approval_deny;
}

// What a request's card says that a user reads before answering.
std::string card_text(const SessionList& sessions, const ActionTarget& request)
{
    for (const SessionState& session : sessions) {
        const PermissionContext* context = session.phase.approval();
        if (session.id != request.session_id || !context || context->tool_use_id != request.request_id)
            continue;
        return context->tool_name + '\n' + context->summary.value_or("") + '\n' + (context->resolvable ? "1" : "0");
    }
    return {};
}

// The request whose answer buttons the regions hold, and the buttons' rectangle (window points).
std::optional<std::pair<ActionTarget, RectF>> drawn_buttons(std::span<const HitRegion> regions)
{
    std::optional<std::pair<ActionTarget, RectF>> found;
    for (const HitRegion& region : regions) {
        if (!is_answer_button(region.action) || !region.target)
            continue;
        const RectF r { region.x, region.y, region.w, region.h };
        if (!found)
            found.emplace(*region.target, r);
        else if (found->first == *region.target)
            found->second = union_rect(found->second, r);
    }
    return found;
}

} // namespace

bool answer_is_live(const ShownRequests& shown, const ActionTarget& request, MonoTime now, ReadingPace pace)
{
    const auto& drawn = shown.drawn;
    if (!drawn || drawn->request != request)
        return false;
    // The `now >= since` test keeps a clock that reads earlier than `since` from counting as time
    // passed; with `since` at t, the buttons turn live at t + 750 ms.
    return pace == ReadingPace::AtOnce || (now >= drawn->since && now - drawn->since >= answer_reading_time);
}

std::optional<ActionTarget> live_request(
    const ShownRequests& shown, MonoTime now, Animation animation, ReadingPace pace)
{
    // A moving island shows no live buttons, even for a request already read, so a click can land
    // only on buttons drawn at rest.
    if (!shown.drawn || animation == Animation::Moving || !answer_is_live(shown, shown.drawn->request, now, pace))
        return std::nullopt;
    return shown.drawn->request;
}

std::optional<MonoTime> answers_turn_live_at(const ShownRequests& shown)
{
    // Once a frame has drawn the buttons live, no later frame needs to wait for them.
    if (!shown.drawn || shown.drawn->drawn_live)
        return std::nullopt;
    return shown.drawn->since + answer_reading_time;
}

bool was_read(const ShownRequests& shown, const std::string& request_id)
{
    return shown.read.contains(request_id);
}

bool note_frame(
    ShownRequests& shown, const FrameOnScreen& frame, const SessionList& sessions, MonoTime now, ReadingPace pace)
{
    if (!frame.shown) {
        forget_shown(shown);
        return false;
    }
    bool redraw = false;
    // Only the first targeted answer region picks the request; regions of any other request in the
    // same frame are ignored.
    if (auto buttons = drawn_buttons(frame.regions)) {
        auto& [request, place] = *buttons;
        // The buttons' place on the screen: a window that moves moves them too.
        place.x += float(frame.window_origin.x);
        place.y += float(frame.window_origin.y);
        std::string card = card_text(sessions, request);
        auto& drawn = shown.drawn;
        // Any frame drawn while the island moves, or with the card text changed or the buttons
        // more than half a point away, restarts the reading time from `now`.
        const bool same = drawn && drawn->request == request && drawn->card == card
            && rect_near(drawn->place, place, 0.5f) && frame.animation == Animation::AtRest;
        if (!same)
            drawn = DrawnRequest { request, std::move(card), place, now };
        // Recomputed on every frame, so this reflects only what the latest frame drew.
        drawn->drawn_live = frame.drew_live == request || pace == ReadingPace::AtOnce;
        // A request becomes read only once it is live here; an earlier frame that drew it live
        // while the island moved is dimmed again by the branch below.
        if (answer_is_live(shown, request, now, pace)) {
            shown.read.insert(request.request_id);
        } else if (drawn->drawn_live) {
            // Drawn live as it moved: the next frame shows it dimmed again.
            drawn->drawn_live = false;
            redraw = true;
        }
    } else {
        shown.drawn.reset();
    }
    // With nothing read, the set of waiting ids is not built.
    if (shown.read.empty())
        return redraw;
    // Read ids whose request no session waits on any more are dropped, so `read` holds only
    // requests still waiting.
    IdSet waiting;
    for (const SessionState& session : sessions) {
        if (const PermissionContext* context = session.phase.approval())
            waiting.insert(context->tool_use_id);
    }
    std::erase_if(shown.read, [&](const std::string& id) { return !waiting.contains(id); });
    return redraw;
}

// Clears both the drawn request and the read set, so every reading time starts over.
void forget_shown(ShownRequests& shown)
{
    shown.drawn.reset();
    shown.read.clear();
}

} // namespace havrel
