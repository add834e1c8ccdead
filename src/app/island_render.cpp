// The island's frame: building and drawing it.
#include "app/island_render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/island_interaction.h"
#include "app/notices.h"
#include "app/pacing.h"
#include "app/reading_time.h"
#include "app/shell_hooks.h"
#include "common/home.h"
#include "common/json.h"
#include "gfx/covered_region.h"
#include "gfx/fonts.h"
#include "gfx/text.h"
#include "island/appearance.h"
#include "island/expanded_panel.h"
#include "island/frame_animation.h"
#include "island/island_scene.h"
#include "island/meters.h"
#include "island/notch_geometry.h"
#include "island/panel_interaction.h"
#include "island/presentation.h"
#include "island/status_dots.h"
#include "platform/desktop_settings.h"
#include "ui/text_source.h"

namespace havrel {

namespace {

// A floating island's corners take their detached shape over its first 40 pt below the top.
constexpr float top_attachment_distance = 40;

// The frame's times from the animation clock. The status dots pulse and the placeholder progress
// bars sweep in whole steps of their periods, and the usage needles wobble in sub-pixel steps, so
// that a steady animation repeats the same instances; a demo scene's follow its clock's instants
// as they are.
FrameClock frame_clock(const App& app, MonoTime now)
{
    // The clock holds float seconds since animation_start, the wall-clock time and the monotonic
    // instant. Demo mode keeps these raw values.
    FrameClock clock { std::chrono::duration<float>(now - app.animation_start).count(), app.clock.utc_now(), now };
    if (!app.demo_mode()) {
        // Double precision keeps the stepped pulse and progress times exact over long uptimes.
        const double elapsed = std::chrono::duration<double>(now - app.animation_start).count();
        clock.pulse_time = pulse_step_time(elapsed);
        clock.progress_time = progress_step_time(elapsed);
        clock.step_needles = true;
    }
    return clock;
}

// With HAVREL_SCENE_DEBUG set, each frame whose tab, texts, hit regions, window frame, hovered
// region, drag or frame animation (whether it moves, or its final frame is still to be applied)
// differ from the last one's is written to standard error as one line: "scene_dbg " and a JSON
// object.
bool scene_debug_enabled()
{
    // The environment is read once per process, so setting the variable later has no effect.
    static const bool enabled = std::getenv("HAVREL_SCENE_DEBUG") != nullptr;
    return enabled;
}

// The desktop's appearance from one probe for the process: the portal's setting over the
// session bus, else the GNOME setting.
bool is_dark_mode()
{
    // The probe is built on first call and lives for the process. Each background task runs on its
    // own detached thread, and the portal query waits at most two seconds before the GNOME setting
    // is read.
    static AppearanceProbe probe(
        system_clock(),
        [gnome = std::make_shared<GnomeColourScheme>(system_program_runner(), dconf_databases())] {
            return read_dark_mode([] { return portal_colour_scheme(std::chrono::seconds(2)); }, *gnome);
        },
        [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
    return probe.is_dark_mode();
}

// The atlas's text services, noting every line a frame rasterises (the texts it draws).
class RecordingTextSource final : public TextSource {
public:
    // Only references are held, so the inner source and the line list must outlive this wrapper.
    RecordingTextSource(TextSource& inner, std::vector<std::string>& lines)
        : m_inner(inner)
        , m_lines(lines)
    {
    }
    GlyphEntry rasterize_text_line(
        std::string_view text, FontWeight weight, float size, float kerning, float scale) override
    {
        // Only text lines are recorded, before delegating. Icons and measurements pass through
        // unrecorded.
        m_lines.emplace_back(text);
        return m_inner.rasterize_text_line(text, weight, size, kerning, scale);
    }
    GlyphEntry rasterize_path_icon(const PathIcon& icon, float scale) override
    {
        return m_inner.rasterize_path_icon(icon, scale);
    }
    float measure_text_width(std::string_view text, FontWeight weight, float size, float kerning) override
    {
        return m_inner.measure_text_width(text, weight, size, kerning);
    }
    std::uint64_t generation() const override { return m_inner.generation(); }

private:
    TextSource& m_inner;
    std::vector<std::string>& m_lines;
};

void write_scene_debug(
    const App& app, const std::vector<std::string>& texts, const std::optional<ActionTarget>& drew_live)
{
    Json regions = Json::array();
    for (const HitRegion& r : app.hit_regions)
        regions.push_back(Json::array({ r.action, r.x, r.y, r.w, r.h }));
    const IslandState& island = app.island;
    Json frame;
    if (const auto& f = island.applied_frame)
        frame = Json::array({ f->x, f->y, f->w, f->h });
    // A demo scene's fixed frame stays the window's frame: nothing is left to apply.
    const bool moving
        = island.spring.is_moving() || (island.deferred_frame && !island.demo_fixed_frame) || island.redock_pending;
    const Json hover = island.hover.id ? Json(*island.hover.id) : Json();
    // The session whose request's answer buttons the frame drew live.
    const Json live = drew_live ? Json(drew_live->session_id) : Json();
    const Json line = { { "tab", debug_name(island.tab) }, { "view", debug_form(island.view) }, { "texts", texts },
        { "regions", std::move(regions) }, { "moving", moving }, { "frame", std::move(frame) }, { "hover", hover },
        { "dragging", island.is_dragging() }, { "live", live } };
    // This single process-wide copy means a line is printed only when its text differs from the
    // last one printed.
    static std::string last;
    // The dump is compact, and invalid UTF-8 in texts is replaced rather than raising an
    // exception.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text == last)
        return;
    std::fprintf(stderr, "scene_dbg %s\n", text.c_str());
    last = std::move(text);
}

Animation island_animation(const IslandState& island)
{
    return island.spring.is_moving() ? Animation::Moving : Animation::AtRest;
}

} // namespace

std::optional<ActionTarget> live_request(const App& app, MonoTime now)
{
    return live_request(app.shown_requests, now, island_animation(app.island), app.reading_pace());
}

void note_shown_frame(App& app, MonoTime now, const std::optional<ActionTarget>& drew_live)
{
    FrameOnScreen frame;
    // The frame records a copy of the regions, so later swaps of app.hit_regions leave it
    // unchanged.
    frame.regions = app.hit_regions;
    // The window's frame lies (frame_pad_left, frame_pad_top) outside the island's.
    if (const auto origin = window_origin_frame(app.island))
        frame.window_origin = { origin->x - frame_pad_left, origin->y - frame_pad_top };
    frame.shown = app.island_window.window && app.island_window.window->viewable();
    IslandState& island = app.island;
    // A flash's lifetime starts at its first shown frame: the deadline is now plus the lifetime,
    // if still a flash with no deadline. The pending lifetime is dropped once shown either way.
    if (frame.shown && island.flash_lifetime_once_shown) {
        if (island.view.kind == IslandView::Kind::Flash && !island.flash_deadline)
            island.flash_deadline = now + *island.flash_lifetime_once_shown;
        island.flash_lifetime_once_shown.reset();
    }
    frame.animation = island_animation(app.island);
    frame.drew_live = drew_live;
    // note_frame may change the requests' shown state, and a true result asks for another frame.
    if (note_frame(app.shown_requests, frame, *app.store->all_sessions(), now, app.reading_pace()))
        app.island_needs_redraw = true;
}

IslandViewState island_view_state(const App& app)
{
    const IslandState& island = app.island;
    IslandViewState state;
    state.view = island.view;
    state.tab = island.tab;
    state.usage_section = island.usage_section;
    state.planning_page = island.planning_page;
    state.muted = island.muted;
    state.pinned = island.pinned;
    state.grouped = island.grouped;
    state.highlight_mode = island.highlight_mode;
    state.accessibility_consent = island.accessibility_consent;
    state.plan_attention = island.plan_attention;
    state.focused_session_id = island.focused_session_id;
    state.focus_target_id = island.focus_target_id;
    state.scroll_offset = island.scroll_offset;
    state.max_scroll = island.max_scroll;
    state.resize_grip_mark = island.resize_grip_mark;
    state.reveal = island.reveal;
    state.reveal_progress = island.reveal_progress;
    state.focus_move = island.focus_move;
    if (app.terminal_poll)
        state.live_terminal_ids = app.terminal_poll->live_session_ids();
    return state;
}

namespace {

// The scene's hover: the hovered region with its level, and the tooltip's target: that region
// while it lights up, else the previous one while it fades out.
HoverState scene_hover(const HoverLevels& levels)
{
    HoverState hover;
    hover.present = levels.present;
    hover.hovered = levels.id;
    hover.progress = levels.level;
    if (levels.id && levels.level > 0) {
        hover.fade_target = levels.id;
        hover.fade_alpha = levels.level;
    } else if (levels.fading_id && levels.fading_level > 0) {
        hover.fade_target = levels.fading_id;
        hover.fade_alpha = levels.fading_level;
    }
    return hover;
}

GlyphAtlas& island_atlas(App& app)
{
    WindowSlot& slot = app.island_window;
    // The atlas is created lazily on the renderer's upload queue. The typeface is set on every
    // call, so a change of embedded_typeface applies from the next frame.
    if (!slot.atlas)
        slot.atlas = std::make_unique<GlyphAtlas>(slot.renderer->atlas_uploads(), FontLibrary::process());
    set_typeface(*slot.atlas, app.embedded_typeface ? Typeface::JetBrainsMono : Typeface::System);
    return *slot.atlas;
}

} // namespace

IslandFrame build_island_frame(
    App& app, const ShellPlacement& placement, const std::optional<UsageSnapshot>& usage, MonoTime now)
{
    IslandFrame frame;
    // Without a renderer this returns an empty frame with no texts, regions or live request.
    if (!app.island_window.renderer)
        return frame;
    frame.live_request = live_request(app, now);
    const std::optional<NotchGeometry> geometry = notch_geometry();
    const ContentInsets insets = content_insets();
    const IslandViewState state = island_view_state(app);
    const IslandSessions sessions = take_island_sessions(*app.store);

    IslandSceneInputs in(state, sessions);
    in.usage = usage ? &*usage : nullptr;
    in.planning = app.planning_model ? &*app.planning_model : nullptr;
    // The window size is the shell plus the frame padding, unless the renderer already has a
    // positive viewport, which then wins.
    in.window_width = placement.shell.w + frame_pad_left + frame_pad_right;
    in.window_height = placement.shell.h + frame_pad_top + frame_pad_bottom;
    if (const Renderer* renderer = app.island_window.renderer.get(); renderer->viewport_width() > 0) {
        in.window_width = renderer->viewport_width();
        in.window_height = renderer->viewport_height();
    }
    ShellGeometry shell;
    shell.shell = { placement.shell.x, placement.shell.y, placement.shell.w, placement.shell.h };
    shell.open_progress = placement.open_progress;
    if (placement.from) {
        shell.from_width = placement.from->w;
        shell.from_height = placement.from->h;
    }
    if (placement.to) {
        shell.to_width = placement.to->w;
        shell.to_height = placement.to->h;
    }
    // Both content dimensions are floored at 0, so a shell smaller than its insets yields an empty
    // content area.
    shell.content = { shell.shell.x + insets.side, shell.shell.y + insets.top,
        std::max(shell.shell.w - 2 * insets.side, 0.0f), std::max(shell.shell.h - insets.top - insets.bottom, 0.0f) };
    in.shell = shell;
    in.edges = placement.edges;
    in.dot_layout = app.dot_layout;
    if (geometry)
        // The scene only asks whether the island hangs below a housing; without one the notch
        // geometry's 32 pt stands in for it and gives the same offsets.
        in.screen = { true, true, geometry->notch_height, geometry->screen_height };
    in.insets = { insets.top, insets.side, insets.bottom };
    in.hover = scene_hover(placement.hover);
    in.clock = frame_clock(app, now);
    in.top_attachment = placement.top_attachment;
    in.dark = is_dark_mode();
    in.green_screen = app.green_screen;
    // home_dir's answer, without building a path when $HOME names the folder.
    const char* home_env = std::getenv("HOME");
    std::string home_text;
    // Only an absolute $HOME is used as-is. home_text is declared outside the branch, so the
    // fallback text still exists while the scene is built.
    if (home_env && home_env[0] == '/') {
        in.home = home_env;
    } else {
        const auto home = home_dir();
        home_text = home ? home->string() : std::string();
        in.home = home_text;
    }
    in.answer_keys = { app.shortcut_labels[slot_focus_last], app.shortcut_labels[slot_focus_previous] };
    const std::vector<std::string_view> notices = shown_notices(app);
    in.notices = notices;
    // Demo mode leaves live_answers at its default, so no answer buttons are drawn live.
    if (!app.demo_mode())
        in.live_answers = LiveAnswers::only(frame.live_request);

    AtlasTextSource atlas_text(island_atlas(app));
    RecordingTextSource recording(atlas_text, frame.texts);
    // The recording wrapper is used only while scene debugging is on, so ordinary frames skip the
    // bookkeeping.
    TextSource& text = scene_debug_enabled() ? static_cast<TextSource&>(recording) : atlas_text;
    const float scale = app.island_window.window ? app.island_window.window->backing_scale() : 1.0f;
    SceneFrame built;
    // A frame whose text made the atlas recycle its space may point at overwritten glyphs: it
    // is built again once on the fresh atlas.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The texts are cleared so a retried build's list holds only the lines of the build that
        // is kept.
        frame.texts.clear();
        Scene scene(text, scale, std::move(app.island_scene_tree));
        built = build_island_scene(scene, in, std::move(app.island_frame_storage));
        app.island_scene_tree = scene.take_tree();
        if (!scene.atlas_recycled())
            break;
    }
    frame.unclipped = std::move(built.outer);
    frame.clipped = std::move(built.clipped);
    frame.clip = built.clip;
    frame.shape = std::move(built.shape);
    frame.hit_regions = std::move(built.regions);
    frame.max_scroll = built.max_scroll;
    if (const auto& card = built.approval_card)
        frame.approval_card = RectF { card->x, card->y, card->w, card->h };
    return frame;
}

namespace {

// The scene's inputs for laying the content out away from a frame: no hover, the App's clock.
ContentInputs layout_inputs(const App& app, const IslandViewState& state, const IslandSessions& sessions,
    const std::optional<UsageSnapshot>& usage, std::span<const std::string_view> notices, MonoTime now)
{
    // No hover is set here, unlike a drawn frame.
    ContentInputs in(state, sessions);
    in.usage = usage ? &*usage : nullptr;
    in.planning = app.planning_model ? &*app.planning_model : nullptr;
    in.dark = is_dark_mode();
    in.reveal = state.reveal_progress;
    in.clock = frame_clock(app, now);
    const ContentInsets insets = content_insets();
    in.insets = { insets.top, insets.side, insets.bottom };
    in.answer_keys = { app.shortcut_labels[slot_focus_last], app.shortcut_labels[slot_focus_previous] };
    in.notices = notices;
    return in;
}

} // namespace

std::optional<float> measure_panel_layout(App& app, const std::optional<UsageSnapshot>& usage, float content_width)
{
    if (!app.island_window.window || !app.island_window.renderer)
        return std::nullopt;
    const IslandViewState state = island_view_state(app);
    const IslandSessions sessions = take_island_sessions(*app.store);
    const std::vector<std::string_view> notices = shown_notices(app);
    ContentInputs in = layout_inputs(app, state, sessions, usage, notices, app.clock.mono_now());
    in.width = content_width;
    // With scrolling off the panels report their full height rather than a clipped one.
    in.scroll = false;
    AtlasTextSource text(island_atlas(app));
    Scene scene(text, app.island_window.window->backing_scale());
    ContentOutputs out;
    const NodeId root = build_panels(scene, in, out);
    // A 10,000 pt height bound leaves the content effectively unconstrained vertically, so the
    // root's height is its natural height.
    scene.tree().compute_layout(root, { content_width, 10'000.0f });
    return natural_panel_height(scene.tree().layout(root).height, out.anchors.approval_card.has_value());
}

void prepare_dot_layout(App& app, float width, float height, const std::optional<UsageSnapshot>& usage)
{
    if (!app.island_window.window || !app.island_window.renderer)
        return;
    // The open island's shell: the island rectangle, grown by the open top radius along the
    // edges it touches (where the shell reaches into the frame's margins).
    const EdgeAttachment edges = floating_placement(app);
    constexpr float open_top_radius = 14;
    // Touching top or bottom grows the shell sideways, and touching left or right grows it
    // vertically. A 300 pt wide island touching the top gets a 328 pt shell.
    const float grow_x = edges.top || edges.bottom ? open_top_radius : 0;
    const float grow_y = edges.left || edges.right ? open_top_radius : 0;
    IslandViewState state = island_view_state(app);
    // A closed island is laid out as expanded, so the dot positions match the open panel.
    if (!state.view.is_open())
        state.view = IslandView::expanded();
    const IslandSessions sessions = take_island_sessions(*app.store);
    const MonoTime now = app.clock.mono_now();
    IslandSceneInputs in(state, sessions);
    in.usage = usage ? &*usage : nullptr;
    in.planning = app.planning_model ? &*app.planning_model : nullptr;
    in.edges = edges;
    ShellGeometry shell;
    shell.shell = { 0, 0, width + 2 * grow_x, height + 2 * grow_y };
    const ContentInsets insets = content_insets();
    shell.content = { insets.side, insets.top, std::max(shell.shell.w - 2 * insets.side, 0.0f),
        std::max(shell.shell.h - insets.top - insets.bottom, 0.0f) };
    in.shell = shell;
    in.insets = { insets.top, insets.side, insets.bottom };
    if (const auto geometry = notch_geometry())
        in.screen = { true, true, geometry->notch_height, geometry->screen_height };
    in.clock = frame_clock(app, now);

    AtlasTextSource text(island_atlas(app));
    Scene scene(text, app.island_window.window->backing_scale());
    const IslandLayout layout = lay_out_island(scene, in);
    const QuadRect content = layout.placement.rect;
    DotLayout dots;
    const std::optional<NodeId> meters[] = { layout.anchors.first_meter, layout.anchors.second_meter };
    for (std::size_t i = 0; i < 2; ++i) {
        if (!meters[i])
            continue;
        const auto box = node_absolute_position(scene.tree(), layout.content_root, *meters[i], content.x, content.y);
        // Each ring is a 36 pt square centred in its meter: a box at x=100 with w=50 places the
        // ring at x=107.
        if (box)
            dots.rings[i] = { box->x + (box->w - 36) / 2, box->y + (box->h - 36) / 2 };
    }
    if (layout.anchors.dot_grid) {
        if (const auto grid = node_absolute_position(scene.tree(), layout.content_root, *layout.anchors.dot_grid)) {
            // The dot count is capped by max_session_dots, matching what the grid draws.
            const std::size_t count = visible_sessions(sessions.list(), state.live(), max_session_dots).size();
            dots.dots = dot_grid_positions(*grid, content.x, content.y, count);
        }
    }
    app.dot_layout = std::move(dots);
}

namespace {

std::string debug_span(const std::optional<RectF>& r)
{
    if (!r)
        return "-";
    // An absent span prints as "-", otherwise as "y=… h=…" in the resize log's number format.
    return "y=" + resize_debug_number(r->y) + " h=" + resize_debug_number(r->h);
}

} // namespace

std::optional<ShellPlacement> shell_placement(App& app, MonoTime now)
{
    const IslandState& island = app.island;
    const auto shown = shown_rect(island);
    if (!shown)
        return std::nullopt;
    // With no window origin, the shown rectangle is its own origin.
    const RectF origin = window_origin_frame(island).value_or(*shown);
    ShellPlacement placement;
    // The shell sits in window coordinates: its offset from the window origin plus the frame
    // padding. With no separate origin it sits at (frame_pad_left, frame_pad_top).
    placement.shell = { shown->x - origin.x + frame_pad_left, shown->y - origin.y + frame_pad_top, shown->w, shown->h };
    placement.from = island.spring.from;
    placement.to = island.spring.to;
    placement.open_progress = open_progress(island);
    placement.edges = floating_placement(app);
    if (island.floating)
        placement.top_attachment = std::clamp(shown->y / top_attachment_distance, 0.0f, 1.0f);
    placement.hover.present = island.pointer_in_window;
    placement.hover.id = island.hover.id;
    placement.hover.level = hover_level(island.hover, now);
    placement.hover.fading_id = island.hover.fading_id;
    placement.hover.fading_level = fading_hover_level(island.hover, now);
    return placement;
}

void set_window_shape(WindowSlot& slot, std::span<const Instance> pieces)
{
    const Renderer& renderer = *slot.renderer;
    const DrawableSize size = drawable_size(renderer.viewport_width(), renderer.viewport_height(), renderer.scale());
    WindowSlot::Shape& shape = slot.shape;
    // The comparison is byte-wise over the instances. An empty list skips memcmp, and the region
    // is recomputed only on a change, though set_shape still runs every frame.
    const bool same = shape.region && shape.scale == renderer.scale() && shape.width == size.width
        && shape.height == size.height && shape.pieces.size() == pieces.size()
        && (pieces.empty() || std::memcmp(shape.pieces.data(), pieces.data(), pieces.size_bytes()) == 0);
    if (!same) {
        shape.pieces.assign(pieces.begin(), pieces.end());
        shape.scale = renderer.scale();
        shape.width = size.width;
        shape.height = size.height;
        shape.region = covered_region(pieces, renderer.scale(), size.width, size.height);
    }
    slot.window->set_shape(shape.region);
}

void set_green_screen(WindowSlot& slot, bool enabled)
{
    if (slot.renderer)
        slot.renderer->set_green_screen(enabled ? GreenScreen::On : GreenScreen::Off);
    if (slot.window)
        slot.window->set_opaque_background(enabled);
}

void drop_window(WindowSlot& slot)
{
    // The atlas is dropped before the renderer whose uploads it uses, and the window is dropped
    // last.
    slot.atlas.reset();
    slot.renderer.reset();
    slot.window.reset();
    slot.shape = {};
}

void render_frame(App& app)
{
    const auto started = std::chrono::steady_clock::now();
    IslandState& island = app.island;
    Renderer* renderer = app.island_window.renderer.get();
    OverlayWindow* window = app.island_window.window.get();
    const MonoTime now = app.clock.mono_now();
    // Every frame asked for counts, drawn or not, so that pacing never waits on one that
    // cannot come.
    note_island_frame(app, now, frame_interval());
    if (!renderer || !window)
        return;
    // Animation state is sampled before the frame is built, for the statistics below.
    const bool animating = island_frame_animating(app, now);
    // The hover is resolved against the previous frame's regions, since the new ones are swapped
    // in afterwards.
    set_hover_row(app, hit_region_at_pointer(app), now);
    const auto placement = shell_placement(app, now);
    if (!placement)
        return;
    if (resize_debug_enabled() && island.resizing) {
        std::fprintf(stderr,
            "resize_dbg t=%llu render_frame viewport=[%s,%s] render_frame_field=[%s] applied=[%s] anim_current=[%s]\n",
            (unsigned long long)resize_debug_sequence(), resize_debug_number(renderer->viewport_width()).c_str(),
            resize_debug_number(renderer->viewport_height()).c_str(), debug_span(island.viewport).c_str(),
            debug_span(island.applied_frame).c_str(), debug_span(island.spring.shown).c_str());
    }
    const auto usage = app.usage_slot ? app.usage_slot->copy() : std::nullopt;

    IslandFrame frame = build_island_frame(app, *placement, usage, now);
    // After the swap, frame.hit_regions holds the old list, which goes into storage for reuse.
    app.hit_regions.swap(frame.hit_regions);
    island.approval_card = frame.approval_card;
    note_shown_frame(app, now, frame.live_request);
    island.max_scroll = frame.max_scroll;
    // A shrunken panel pulls the scroll offset back within the new maximum.
    island.scroll_offset = std::min(island.scroll_offset, island.max_scroll);
    static const bool scroll_debug = std::getenv("HAVREL_SCROLL_DEBUG") != nullptr;
    if (scroll_debug)
        std::fprintf(stderr, "scroll: tab=%s state=%s max=%.1f cur=%.1f\n", debug_name(island.tab),
            debug_form(island.view).c_str(), double(island.max_scroll), double(island.scroll_offset));
    if (scene_debug_enabled())
        write_scene_debug(app, frame.texts, frame.live_request);
    set_window_shape(app.island_window, frame.shape);
    // A frame that shows what the window already shows costs no GL work and no present.
    if (!renderer->shows(frame.unclipped, frame.clipped, frame.clip))
        draw_frame(*renderer, frame.unclipped, frame.clipped, frame.clip);
    // The lists keep their storage for the next frame's build.
    SceneFrame& storage = app.island_frame_storage;
    storage.outer = std::move(frame.unclipped);
    storage.clipped = std::move(frame.clipped);
    storage.shape = std::move(frame.shape);
    storage.regions = std::move(frame.hit_regions);

    FrameStatistics& stats = app.frame_stats;
    const float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();
    // This is a smoothed average in which the first sample is taken as is: 10 ms then 20 ms gives
    // 0.7×10 + 0.3×20 = 13.
    stats.frame_ms = stats.frame_ms == 0 ? ms : 0.7f * stats.frame_ms + 0.3f * ms;
    stats.animating = animating;
    if (animating) {
        ++stats.frames;
        if (!stats.window_start)
            stats.window_start = now;
        const float elapsed = std::chrono::duration<float>(now - *stats.window_start).count();
        // Frames are counted over windows of at least 0.25 s: 15 frames in 0.25 s is 60 fps,
        // blended 0.65/0.35 with the previous rate.
        if (elapsed >= 0.25f) {
            const float fps = float(stats.frames) / std::max(elapsed, 0.001f);
            stats.fps = stats.fps == 0 ? fps : 0.65f * stats.fps + 0.35f * fps;
            stats.frames = 0;
            stats.window_start = now;
        }
    } else {
        // At rest the count resets and the window restarts, so idle time never dilutes the next
        // animation's rate.
        stats.frames = 0;
        stats.window_start = now;
    }
    // The diagnostics view is marked for redraw after every frame drawn here.
    app.diagnostics_needs_redraw = true;
}

} // namespace havrel
