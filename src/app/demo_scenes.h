// Demo mode in the running agent: choosing a scripted scene from HAVREL_DEMO_SCENE, installing
// a scene's (or the default) demo sets at start, the fixed window frame a scene is recorded in,
// the scene clocks of the idle tick, and re-installing the demo data on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "island/island_state.h"
#include "island/notch_geometry.h"
#include "session/store.h"

namespace havrel {

struct App;

enum class DemoScene : std::uint8_t { Hero, Idle, Streaming, Approval, Compaction, Usage, Multi, Default };

// The scene a HAVREL_DEMO_SCENE value selects, or the stderr line of a value that names none.
struct DemoSceneChoice {
    std::optional<DemoScene> scene;
    std::optional<std::string> message; // the whole line, with its line end
};

// Absent variable, text that is not UTF-8, or a value that is empty once trimmed: no scene and
// no message. Otherwise the value trimmed of white space and ASCII-lower-cased names a scene
// ("hero", "idle", "stream"/"streaming", "approve"/"approval", "compact"/"compacting"/
// "compaction", "usage", "multi"/"multisession"/"multi-session", "default"), or gives the line
// "Havrel: unknown HAVREL_DEMO_SCENE=\"<value>\"; ignoring (expected one of: ...)".
DemoSceneChoice choose_demo_scene(const char* value);

// The scene's name as its first accepted value ("hero", ..., "default").
std::string_view demo_scene_name(DemoScene scene);

// Reads HAVREL_DEMO_SCENE once, printing the line of an unknown name on standard error.
std::optional<DemoScene> demo_scene_from_environment();

// The session list a scene starts with; without a scene (demo mode from its file) the
// terminal set.
SessionList demo_scene_sessions(std::optional<DemoScene> scene, UtcTime now);

// Replaces the store's sessions with the list and its synthetic token histories, and moves the
// generation on by one more, so the island redraws.
void install_demo_sessions(SessionStore& store, const SessionList& sessions, UtcTime now);

// The scene's first view and tab: Expanded on Sessions (hero, multi) or Usage (usage), the
// attention card for 60 s (approval), else Closed.
void apply_demo_scene_view(IslandState& island, DemoScene scene, MonoTime now);

// The window frame a scene is recorded in, from the notch and the screen: the island around
// the notch (idle, streaming, compaction), the 444 pt attention card (approval), the open
// panel 564 pt wide (usage, multi, default), or the union of the three (hero).
RectF demo_fixed_frame(DemoScene scene, const NotchGeometry& geometry);

// The start-up of demo mode (the scene's, or the default sets when demo mode comes from its
// file): sessions and histories, browser tabs, usage and planning models, the scene's view, its
// start time and, with a notch geometry, its fixed frame.
void install_demo_at_start(
    App& app, std::optional<DemoScene> scene, const std::optional<NotchGeometry>& geometry, UtcTime utc, MonoTime now);

// Installs the default demo sets again (ReloadDemoMode turning demo mode on, ClearSessions in
// demo mode): sessions and histories, usage snapshot, browser tabs, planning model (a pending
// load dropped); the open panel is measured again and redrawn.
void apply_demo_data(App& app);

// The running scene's clock at `now`: the hero scene cycles Closed, the attention card,
// Expanded and Closed every 9 s; the approval scene holds the island open for 1.5 s of every
// 3 s; the usage scene shows the next stats section every 2 s; the multi scene moves the
// selection one row every 1.8 s. Nothing without a scene.
void advance_demo_scene_clocks(App& app, MonoTime now);

} // namespace havrel
