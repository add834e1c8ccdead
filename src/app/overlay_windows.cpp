// The diagnostics and highlight windows: their pictures and events, the element lookup of
// highlight mode and leaving it.
#include "app/overlay_windows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unistd.h>

#include "app/actions.h"
#include "app/island_interaction.h"
#include "app/island_render.h"
#include "app/shell_hooks.h"
#include "common/unicode.h"
#include "gfx/fonts.h"
#include "gfx/text.h"
#include "island/panel_interaction.h"
#include "platform/event_loop.h"
#include "ui/scene.h"

namespace havrel {

namespace {

constexpr std::uint16_t key_return = 36;
constexpr std::uint16_t key_space = 49;
constexpr std::uint16_t key_backspace = 51;
constexpr std::uint16_t key_escape = 53;

constexpr Rgba white(float alpha)
{
    return { 1, 1, 1, alpha };
}

constexpr float diagnostics_radius = 12;

constexpr std::size_t note_line_characters = 44;
// How often the element under a pointer at rest is asked about again.
constexpr std::chrono::milliseconds resting_query_period { 500 };

std::string one_decimal(float value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", double(value));
    return text;
}

// The window's glyph atlas, made with its first text.
GlyphAtlas& window_atlas(App& app, WindowSlot& slot)
{
    if (!slot.atlas)
        slot.atlas = std::make_unique<GlyphAtlas>(slot.renderer->atlas_uploads(), FontLibrary::process());
    set_typeface(*slot.atlas, app.embedded_typeface ? Typeface::JetBrainsMono : Typeface::System);
    return *slot.atlas;
}

// Scalars of UTF-8 text from `first` on.
std::string_view drop_scalars(std::string_view text, std::size_t first)
{
    std::size_t pos = 0;
    for (std::size_t i = 0; i < first && pos < text.size(); ++i)
        decode_utf8(text, pos);
    return text.substr(pos);
}

bool typeable(char32_t c)
{
    return c >= 32 && !(c >= 127 && c <= 159);
}

} // namespace

DiagnosticsTexts diagnostics_texts(const FrameStatistics& stats)
{
    DiagnosticsTexts texts;
    if (!stats.animating)
        texts.rate = "idle";
    else if (stats.fps > 0)
        texts.rate = one_decimal(stats.fps);
    else
        texts.rate = "--";
    texts.frame_time = one_decimal(std::max(stats.frame_ms, 0.0f)) + " ms";
    return texts;
}

std::vector<Instance> diagnostics_picture(
    TextSource& text, float scale, float width, float height, const FrameStatistics& stats)
{
    const DiagnosticsTexts texts = diagnostics_texts(stats);
    Scene scene(text, scale);
    SceneTree& tree = scene.tree();
    // "FPS" above the frame time on the left, the rate large on the right: two lines of 12 and
    // 13 pt fit the 32 pt between the paddings where a label above the 24 pt rate would not.
    Style labels;
    labels.direction = FlexDirection::Column;
    labels.gap = 1;
    const NodeId left = tree.new_node(labels,
        { text_leaf(scene, "FPS", FontWeight::SemiBold, 9, 0, white(0.55f)),
            text_leaf(scene, texts.frame_time, FontWeight::Regular, 10, 0, white(0.72f)) });
    Style spacer;
    spacer.flex_grow = 1;
    const NodeId gap = tree.new_leaf(spacer);
    const NodeId rate = text_leaf(scene, texts.rate, FontWeight::SemiBold, 18, 0, white(0.95f));
    Style panel;
    panel.width = Dimension::points(width);
    panel.height = Dimension::points(height);
    panel.padding = { 12, 12, 8, 8 };
    panel.align_items = AlignItems::Center;
    const NodeId root = tree.new_node(panel, { left, gap, rate },
        NodeContext {
            std::nullopt, NodePaint::Fill { CornerRadii::all(diagnostics_radius), { 0.04f, 0.04f, 0.05f, 0.82f } } });
    tree.compute_layout(root, { width, height });
    std::vector<Instance> out;
    paint_layout_tree(tree, root, std::nullopt, out);
    return out;
}

float highlight_radius(float width, float height)
{
    return std::min(std::max(0.18f * std::min(width, height), 6.0f), 18.0f);
}

std::string note_line(TextSource& text, std::string_view note, float card_width)
{
    if (note.empty())
        return "Type note...";
    const std::size_t count = count_scalars(note);
    std::string line(drop_scalars(note, count > note_line_characters ? count - note_line_characters : 0));
    line += "|";
    const float limit = std::max(card_width - 68, 80.0f);
    while (text.measure_text_width(line, FontWeight::Regular, 14, 0) > limit && count_scalars(line) >= 2)
        line = std::string(drop_scalars(line, 1));
    return line;
}

std::vector<Instance> highlight_picture(TextSource& text, float scale, const HighlightScene& scene)
{
    std::vector<Instance> out;
    const RectF& e = scene.element;
    const float ox = scene.window.x;
    const float oy = scene.window.y;
    const float x = e.x - ox;
    const float y = e.y - oy;
    const float r = highlight_radius(e.w, e.h);
    out.push_back(rounded_rect_instance({ x, y, e.w, e.h }, CornerRadii::all(r), { 0.22f, 0.56f, 1.0f, 0.2f }));
    out.push_back(inner_stroke_instance({ x + 1, y + 1, std::max(e.w - 2, 1.0f), std::max(e.h - 2, 1.0f) },
        CornerRadii::all(r), 2, 0, { 0.35f, 0.68f, 1.0f, 0.72f }));
    if (!scene.note_input)
        return out;

    const float screen_w = scene.geometry ? scene.geometry->screen_width : e.x + e.w + 380;
    const float screen_h = scene.geometry ? scene.geometry->screen_height : e.y + e.h;
    const RectF card = *highlight_window_placement(e, true, screen_w, screen_h).card;
    const float cx = card.x - ox;
    const float cy = card.y - oy;
    const float cw = card.w;
    out.push_back(rounded_rect_instance({ cx, cy, cw, 46 }, CornerRadii::all(23), { 0, 0, 0, 1 }));
    out.push_back(inner_stroke_instance(
        { cx + 0.5f, cy + 0.5f, std::max(cw - 1, 1.0f), 45 }, CornerRadii::all(23), 1, 0, white(0.13f)));
    const float bx = cx + cw - 44;
    const float by = cy + 6;
    out.push_back(rounded_rect_instance({ bx, by, 34, 34 }, CornerRadii::all(17), white(0.11f)));

    // Each line is drawn at its own (whole-pixel) size, its corner on a device pixel: a quad
    // stretched over a rounded-up box, or one between pixels, would sample the atlas beyond the
    // line's bitmap.
    auto snap = [&](float v) { return std::round(v * scale) / scale; };
    auto glyph = [&](const GlyphEntry& e, float x, float y, float alpha) {
        if (e.width > 0 && e.height > 0)
            out.push_back(glyph_instance({ snap(x), snap(y), e.width, e.height }, e, white(alpha)));
    };
    const std::string line = note_line(text, scene.note, cw);
    const GlyphEntry typed = text.rasterize_text_line(line, FontWeight::Regular, 14, 0, scale);
    glyph(typed, cx + 16, cy + 7 + (32 - typed.height) / 2, scene.note.empty() ? 0.42f : 0.9f);
    const GlyphEntry copy = text.rasterize_text_line("⧉", FontWeight::Regular, 17, 0, scale);
    glyph(copy, bx + (34 - std::ceil(copy.width)) / 2, by + (34 - std::ceil(copy.height)) / 2, 0.86f);
    return out;
}

std::span<const Instance> highlight_outline(std::span<const Instance> picture)
{
    return picture.empty() ? picture : picture.subspan(1);
}

void edit_note(std::string& note, const WindowEvent& key)
{
    if (key.key == key_backspace) {
        std::size_t pos = 0;
        std::size_t last = 0;
        while (pos < note.size()) {
            last = pos;
            decode_utf8(note, pos);
        }
        note.erase(last);
        return;
    }
    std::size_t pos = 0;
    while (pos < key.text.size()) {
        const auto c = decode_utf8(key.text, pos);
        if (c && typeable(*c))
            append_utf8(note, *c);
    }
}

namespace {

void hide_highlight(App& app)
{
    if (OverlayWindow* window = app.highlight_window.window.get())
        window->set_visible(false);
    app.highlight_element_rect.reset();
    app.highlight_window_rect.reset();
    app.highlight_point.reset();
}

// The highlight window at 1 x 1 points, a click-through overlay with its own renderer; false
// when it cannot be made.
bool create_highlight_window(App& app)
{
    if (!app.create_window)
        return false;
    OverlayWindowOptions options;
    options.id = WindowId::Highlight;
    options.title = "Havrel AX Highlight";
    options.frame = { 0, 0, 1, 1 };
    options.pointer = PointerInput::ClickThrough;
    auto window = app.create_window(options);
    if (!window.ok())
        return false;
    auto created = window.release_value();
    const float s = created->backing_scale();
    auto renderer = create_renderer(created->render_target(), 1, 1, s);
    if (!renderer.ok())
        return false;
    app.highlight_window.window = std::move(created);
    app.highlight_window.renderer = renderer.release_value();
    set_green_screen(app.highlight_window, app.green_screen);
    return true;
}

} // namespace

void highlight_window_destroyed(App& app)
{
    drop_window(app.highlight_window);
    app.highlight_window_rect.reset();
    // A note being typed keeps its card: the window comes back at once, with the keyboard.
    if (!app.note_input || !app.highlight_element_rect)
        return;
    if (!create_highlight_window(app)) {
        leave_highlight_mode(app);
        return;
    }
    place_highlight_window(app, *app.highlight_element_rect);
    app.highlight_window.window->take_focus();
}

namespace {

axtree::ElementQueries& element_queries(App& app)
{
    if (!app.ax_queries)
        app.ax_queries
            = std::make_unique<axtree::ElementQueries>(app.ax_tree, app.browser_tabs, app.clock, app.ax_query_mode);
    return *app.ax_queries;
}

// The element found under the pointer: the window goes around it, in points from the main
// screen's corner.
void show_element(App& app, const axtree::ElementAnswer& answer)
{
    if (!answer.found.ok()) {
        hide_highlight(app);
        return;
    }
    const axtree::AXNode& element = answer.found.value();
    // The agent's own windows (the island): the highlight stays where it was.
    if (element.pid && *element.pid == std::int32_t(getpid()))
        return;
    if (!element.x || !element.y || !element.width || !element.height || !(float(*element.width) > 1)
        || !(float(*element.height) > 1)) {
        hide_highlight(app);
        return;
    }
    const auto geometry = notch_geometry();
    const float s = geometry ? geometry->scale : 1.0f;
    auto provider = geometry_provider();
    const auto screen = provider ? provider->main_screen() : std::nullopt;
    const PointD origin = screen ? screen->origin : PointD {};
    const RectF rect { float(*element.x) / s - float(origin.x), float(*element.y) / s - float(origin.y),
        float(*element.width) / s, float(*element.height) / s };
    app.highlight_point = std::array<float, 2> { answer.x, answer.y };
    place_highlight_window(app, rect);
}

} // namespace

void highlight_element_under_pointer(App& app, MonoTime now)
{
    // Creating the window: it starts hidden, so it takes no keyboard focus until note input.
    if (!app.highlight_window.window && !create_highlight_window(app)) {
        leave_highlight_mode(app);
        return;
    }
    auto provider = geometry_provider();
    const auto pointer = provider ? provider->pointer_position() : std::nullopt;
    if (!pointer) {
        hide_highlight(app);
        return;
    }
    // The element source works in the X screen's pixels from the root's corner, the island in
    // points from the main screen's corner, which lies elsewhere on a primary monitor beside
    // another.
    const auto geometry = notch_geometry();
    const float s = geometry ? geometry->scale : 1.0f;
    const auto screen = provider->main_screen();
    const PointD origin = screen ? screen->origin : PointD {};
    const std::array<float, 2> point { float(pointer->x + origin.x) * s, float(pointer->y + origin.y) * s };
    // A pointer at rest is asked about again only now and then (the program under it may
    // change), so a new position finds the query thread idle.
    if (app.highlight_asked && app.highlight_asked->point == point && now >= app.highlight_asked->at
        && now - app.highlight_asked->at < resting_query_period)
        return;
    app.highlight_asked = App::HighlightQuestion { point, now };
    element_queries(app).ask_element(point[0], point[1]);
}

void take_highlight_answers(App& app)
{
    if (!app.ax_queries)
        return;
    if (auto capture = app.ax_queries->take_capture(); capture && app.pending_capture == capture->id) {
        app.pending_capture.reset();
        app.last_capture = std::move(capture->document);
        if (app.copy_when_captured && app.copy_to_clipboard)
            app.copy_to_clipboard(axtree::format_capture_note(*app.copy_when_captured, app.last_capture));
        app.copy_when_captured.reset();
    }
    auto element = app.ax_queries->take_element();
    // While the note is typed the outline stays on the element it is about.
    if (element && app.island.highlight_mode && !app.note_input)
        show_element(app, *element);
}

void ask_capture_document(App& app)
{
    app.last_capture.clear();
    app.copy_when_captured.reset();
    app.pending_capture.reset();
    if (!app.highlight_point)
        return;
    const auto [x, y] = *app.highlight_point;
    app.pending_capture = element_queries(app).ask_capture(x, y);
    take_highlight_answers(app);
}

void cancel_highlight_queries(App& app)
{
    if (app.ax_queries)
        app.ax_queries->cancel();
    app.highlight_point.reset();
    app.highlight_asked.reset();
    app.pending_capture.reset();
    app.copy_when_captured.reset();
}

namespace {

void draw_diagnostics(App& app)
{
    WindowSlot& slot = app.diagnostics_window;
    if (!slot.window || !slot.renderer)
        return;
    AtlasTextSource text(window_atlas(app, slot));
    const Renderer& r = *slot.renderer;
    const auto picture = diagnostics_picture(text, r.scale(), r.viewport_width(), r.viewport_height(), app.frame_stats);
    // Its rounded panel fills the window.
    const Instance panel = rounded_rect_instance(
        { 0, 0, r.viewport_width(), r.viewport_height() }, CornerRadii::all(diagnostics_radius), { 0, 0, 0, 1 });
    set_window_shape(slot, std::span(&panel, 1));
    draw_frame(*slot.renderer, picture, {}, std::nullopt);
}

void draw_highlight(App& app)
{
    WindowSlot& slot = app.highlight_window;
    if (!slot.window || !slot.renderer || !app.highlight_window_rect)
        return;
    AtlasTextSource text(window_atlas(app, slot));
    HighlightScene scene;
    scene.window = *app.highlight_window_rect;
    scene.element = app.highlight_element_rect.value_or(scene.window);
    scene.note_input = app.note_input;
    scene.note = app.note_text;
    scene.geometry = notch_geometry();
    const auto picture = highlight_picture(text, slot.renderer->scale(), scene);
    set_window_shape(slot, highlight_outline(picture));
    draw_frame(*slot.renderer, picture, {}, std::nullopt);
}

void resize_to_event(WindowSlot& slot, const WindowEvent& event)
{
    if (!slot.window || !slot.renderer)
        return;
    const float w = event.width > 0 ? event.width : slot.renderer->viewport_width();
    const float h = event.height > 0 ? event.height : slot.renderer->viewport_height();
    resize_renderer(*slot.renderer, w, h, slot.window->backing_scale());
}

void highlight_key(App& app, const WindowEvent& event)
{
    if (!event.pressed)
        return;
    if (app.note_input) {
        if (event.key == key_return) {
            // The document is built when note input begins; until it is there, the note waits.
            if (app.pending_capture)
                app.copy_when_captured = app.note_text;
            else if (app.copy_to_clipboard)
                app.copy_to_clipboard(axtree::format_capture_note(app.note_text, app.last_capture));
        } else if (event.key == key_escape) {
            end_note_input(app);
        } else {
            edit_note(app.note_text, event);
        }
        app.highlight_needs_redraw = true;
        return;
    }
    if (event.key == key_escape) {
        leave_highlight_mode(app);
        app.highlight_needs_redraw = true;
    } else if (event.key == key_space) {
        begin_note_input(app);
        app.highlight_needs_redraw = true;
    }
}

// The window system lost the window's picture: the next frame draws all of it.
void redraw_whole_if_exposed(WindowSlot& slot, const WindowEvent& event)
{
    if (event.exposed && slot.renderer)
        slot.renderer->redraw_whole_next_frame();
}

} // namespace

void handle_overlay_event(App& app, const WindowEvent& event, MonoTime)
{
    if (event.window == WindowId::Diagnostics) {
        switch (event.kind) {
        case WindowEvent::Kind::Resized:
        case WindowEvent::Kind::ScaleFactorChanged:
            resize_to_event(app.diagnostics_window, event);
            app.diagnostics_needs_redraw = true;
            return;
        case WindowEvent::Kind::RedrawRequested:
            redraw_whole_if_exposed(app.diagnostics_window, event);
            draw_diagnostics(app);
            return;
        default:
            // A close request and everything else are ignored.
            return;
        }
    }
    if (event.window != WindowId::Highlight)
        return;
    switch (event.kind) {
    case WindowEvent::Kind::Resized:
    case WindowEvent::Kind::ScaleFactorChanged:
        resize_to_event(app.highlight_window, event);
        app.highlight_needs_redraw = true;
        return;
    case WindowEvent::Kind::CloseRequested:
        leave_highlight_mode(app);
        return;
    case WindowEvent::Kind::Key:
        highlight_key(app, event);
        return;
    case WindowEvent::Kind::RedrawRequested:
        redraw_whole_if_exposed(app.highlight_window, event);
        draw_highlight(app);
        return;
    default:
        return;
    }
}

} // namespace havrel
