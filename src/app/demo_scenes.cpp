// Demo scenes: their names, the sets they install, their fixed frames and their clocks.
#include "app/demo_scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/demo_data.h"
#include "app/island_interaction.h"
#include "common/unicode.h"
#include "island/view_modes.h"

namespace havrel {

namespace {

// Turns a HAVREL_DEMO_SCENE value into a scene through the scene_names table, then fills the App
// with that scene's demo sets: the session list with its token histories, browser tabs, usage
// snapshot and planning model. With a scene it also sets the first view and tab, the fixed window
// frame, and demo_scene_start. advance_demo_scene_clocks measures elapsed time from
// demo_scene_start on each tick, so install_demo_at_start must run first; without a scene the
// clock does nothing. apply_demo_data puts the default terminal set back without changing
// app.demo_scene.
struct SceneName {
    std::string_view value;
    DemoScene scene;
};

// Every accepted value; the first of each scene is its name.
constexpr SceneName scene_names[] = {
    { "hero", DemoScene::Hero },
    { "idle", DemoScene::Idle },
    { "streaming", DemoScene::Streaming },
    { "stream", DemoScene::Streaming },
    { "approval", DemoScene::Approval },
    { "approve", DemoScene::Approval },
    { "compaction", DemoScene::Compaction },
    { "compact", DemoScene::Compaction },
    { "compacting", DemoScene::Compaction },
    { "usage", DemoScene::Usage },
    { "multi", DemoScene::Multi },
    { "multisession", DemoScene::Multi },
    { "multi-session", DemoScene::Multi },
    { "default", DemoScene::Default },
};

// Smallest rectangle that covers both: a spanning x 10..30 and b spanning x 5..15 give x 5, w 25.
RectF union_of(const RectF& a, const RectF& b)
{
    const float x = std::min(a.x, b.x);
    const float y = std::min(a.y, b.y);
    return { x, y, std::max(a.x + a.w, b.x + b.w) - x, std::max(a.y + a.h, b.y + b.h) - y };
}

} // namespace

DemoSceneChoice choose_demo_scene(const char* value)
{
    DemoSceneChoice choice;
    // A null pointer or text that is not UTF-8 returns the empty choice, with neither a scene nor
    // a message.
    if (!value || !is_valid_utf8(value))
        return choice;
    const std::string name = ascii_lowercase(trim_unicode_whitespace(value));
    if (name.empty())
        return choice;
    // Linear search over the table; aliases such as "stream" resolve to the same scene as their
    // full name.
    for (const SceneName& s : scene_names) {
        if (s.value == name) {
            choice.scene = s.scene;
            return choice;
        }
    }
    // The message quotes the trimmed, lower-cased name, not the raw variable.
    choice.message = "Havrel: unknown HAVREL_DEMO_SCENE=\"" + name
        + "\"; ignoring (expected one of: hero, idle, streaming, approval, compaction, usage, multi, default)\n";
    return choice;
}

std::string_view demo_scene_name(DemoScene scene)
{
    // Returns the first matching entry, so each scene's name is its first listed value; every
    // enumerator has an entry, so the empty view is not reached for them.
    for (const SceneName& s : scene_names) {
        if (s.scene == scene)
            return s.value;
    }
    return {};
}

std::optional<DemoScene> demo_scene_from_environment()
{
    const DemoSceneChoice choice = choose_demo_scene(std::getenv("HAVREL_DEMO_SCENE"));
    if (choice.message)
        std::fputs(choice.message->c_str(), stderr);
    return choice.scene;
}

SessionList demo_scene_sessions(std::optional<DemoScene> scene, UtcTime now)
{
    if (!scene)
        return demo_iterm_sessions(now);
    // Puts the scene's own session first and appends the seven background sessions after it.
    auto first_then_background = [&](SessionState first) {
        SessionList list { std::move(first) };
        for (SessionState& s : demo_background_sessions(now))
            list.push_back(std::move(s));
        return list;
    };
    switch (*scene) {
    case DemoScene::Hero: {
        SessionList list = demo_iterm_sessions(now);
        // Indexes 0 and 2 rely on the terminal set holding eight sessions.
        SessionState& first = list[0];
        first.phase = SessionPhase::processing();
        first.last_tool = "Edit";
        first.status_text = "Streaming · 1,920 tok";
        first.last_update = now - std::chrono::seconds(3);
        // Marks the third session as updated one second ago.
        list[2].last_update = now - std::chrono::seconds(1);
        return list;
    }
    case DemoScene::Idle:
        return demo_background_sessions(now);
    case DemoScene::Streaming:
        return first_then_background(demo_streaming_session(now));
    case DemoScene::Approval:
        return first_then_background(demo_approval_session(now));
    case DemoScene::Compaction:
        return first_then_background(demo_compaction_session(now));
    // Usage, Multi and Default fall through to the terminal set, the same list as with no scene.
    case DemoScene::Usage:
    case DemoScene::Multi:
    case DemoScene::Default:
        break;
    }
    return demo_iterm_sessions(now);
}

void install_demo_sessions(SessionStore& store, const SessionList& sessions, UtcTime now)
{
    // Histories are built from the same list that is installed, so their session ids match the new
    // sessions.
    auto histories = demo_token_histories(sessions, now);
    store.replace_sessions(sessions);
    store.install_token_histories(std::move(histories));
}

void apply_demo_scene_view(IslandState& island, DemoScene scene, MonoTime now)
{
    switch (scene) {
    case DemoScene::Hero:
    case DemoScene::Multi:
        island.tab = PanelTab::Sessions;
        set_island_expanded(island, true);
        return;
    case DemoScene::Usage:
        island.tab = PanelTab::Usage;
        set_island_expanded(island, true);
        return;
    case DemoScene::Approval:
        show_mini_island(island, now);
        return;
    case DemoScene::Idle:
    case DemoScene::Streaming:
    case DemoScene::Compaction:
    case DemoScene::Default:
        set_island_expanded(island, false);
        return;
    }
}

RectF demo_fixed_frame(DemoScene scene, const NotchGeometry& g)
{
    // Reaches 52 pt past each side of the notch and 1 pt below it.
    const RectF around_notch { g.notch_x - 52, g.notch_y, g.notch_width + 104, g.notch_height + 1 };
    // Centres a 444 pt card, clamped to x 0 on screens narrower than the card; a 1512 pt screen
    // gives x 534.
    const RectF card { std::max((g.screen_width - 444) / 2, 0.0f), g.notch_y, 444, g.notch_height + 103 };
    // Its height is half the screen, but never less than 100 pt below the notch.
    const RectF panel { std::max((g.screen_width - 564) / 2, 0.0f), g.notch_y, 564,
        std::max(g.screen_height * 0.5f, g.notch_height + 100) };
    switch (scene) {
    case DemoScene::Idle:
    case DemoScene::Streaming:
    case DemoScene::Compaction:
        return around_notch;
    case DemoScene::Approval:
        return card;
    case DemoScene::Usage:
    case DemoScene::Multi:
    case DemoScene::Default:
        return panel;
    case DemoScene::Hero:
        break;
    }
    // Hero cycles through all three views, so its frame must cover each of them.
    return union_of(union_of(around_notch, card), panel);
}

void install_demo_at_start(
    App& app, std::optional<DemoScene> scene, const std::optional<NotchGeometry>& geometry, UtcTime utc, MonoTime now)
{
    install_demo_sessions(*app.store, demo_scene_sessions(scene, utc), utc);
    app.last_generation = app.store->generation();
    if (app.browser_tabs) {
        // Tabs are replaced under their mutex, since other code holds the same lock.
        std::lock_guard lock(app.browser_tabs->mutex);
        app.browser_tabs->tabs = demo_browser_tabs();
    }
    if (app.usage_slot)
        app.usage_slot->store(demo_usage_snapshot(utc));
    set_planning_content(app, demo_planning_state());
    app.demo_scene = scene;
    // With no scene, the view, scene start time and fixed frame are left as they were.
    if (!scene)
        return;
    apply_demo_scene_view(app.island, *scene, now);
    app.demo_scene_start = now;
    if (geometry)
        app.island.demo_fixed_frame = demo_fixed_frame(*scene, *geometry);
}

void apply_demo_data(App& app)
{
    const UtcTime utc = app.clock.utc_now();
    install_demo_sessions(*app.store, demo_iterm_sessions(utc), utc);
    if (app.usage_slot)
        app.usage_slot->store(demo_usage_snapshot(utc));
    if (app.browser_tabs) {
        std::lock_guard lock(app.browser_tabs->mutex);
        app.browser_tabs->tabs = demo_browser_tabs();
    }
    if (app.planning)
        app.planning->drop_pending();
    set_planning_content(app, demo_planning_state());
    // Invalidates the cached measurement so the panel is sized again for the new content.
    app.island.measurement.invalidate();
    app.island_needs_redraw = true;
}

void advance_demo_scene_clocks(App& app, MonoTime now)
{
    if (!app.demo_scene)
        return;
    IslandState& island = app.island;
    // Seconds since the scene started, clamped to zero if now is earlier than the start.
    const float s
        = std::chrono::duration<float>(now < app.demo_scene_start ? MonoTime::duration(0) : now - app.demo_scene_start)
              .count();
    switch (*app.demo_scene) {
    case DemoScene::Hero: {
        // p is the fraction of the 9 s cycle: Closed for 0–2.7 s, the mini card until 4.5 s,
        // Expanded until 7.65 s, then Closed. At s = 12, p ≈ 0.33, which gives MiniExpanded.
        const float p = s / 9 - std::floor(s / 9);
        const IslandView::Kind wanted = p < 0.3f ? IslandView::Kind::Closed
            : p < 0.5f                           ? IslandView::Kind::MiniExpanded
            : p < 0.85f                          ? IslandView::Kind::Expanded
                                                 : IslandView::Kind::Closed;
        // Acts only when the wanted view changes, so repeated ticks within one phase do nothing.
        if (island.view.kind == wanted)
            return;
        if (wanted == IslandView::Kind::Expanded) {
            set_island_expanded(island, true);
        } else if (wanted == IslandView::Kind::MiniExpanded) {
            show_mini_island(island, now);
        } else {
            set_island_expanded(island, false);
            // Clears any auto-close deadline left over, so only this cycle decides when the island
            // opens next.
            island.auto_close_deadline.reset();
        }
        island.measurement.invalidate();
        app.island_needs_redraw = true;
        return;
    }
    case DemoScene::Approval: {
        // Alternates in 1.5 s halves: s = 1 gives floor 0, held open; s = 2 gives floor 1,
        // released.
        const bool hold = std::int64_t(std::floor(s / 1.5f)) % 2 == 0;
        if (island.hold_open != hold) {
            island.hold_open = hold;
            app.island_needs_redraw = true;
        }
        return;
    }
    case DemoScene::Usage: {
        // Steps through sections 0 to 3 every 2 s: s = 7 gives floor 3, section 3.
        const auto section = std::uint8_t(std::int64_t(std::floor(s / 2)) % 4);
        if (island.usage_section != section) {
            island.usage_section = section;
            island.measurement.invalidate();
            app.island_needs_redraw = true;
        }
        return;
    }
    case DemoScene::Multi: {
        // A floor of 1 keeps the modulo below from dividing by zero when the store is empty.
        const std::size_t n = std::max<std::size_t>(app.store->all_sessions()->size(), 1);
        // With eight sessions and s = 9.5, floor(5.27) = 5, so row 5 is selected.
        const std::size_t row = std::size_t(std::int64_t(std::floor(s / 1.8f))) % n;
        if (island.selected_row != row) {
            island.selected_row = row;
            app.island_needs_redraw = true;
        }
        return;
    }
    case DemoScene::Idle:
    case DemoScene::Streaming:
    case DemoScene::Compaction:
    case DemoScene::Default:
        return;
    }
}

} // namespace havrel
