// Times one frame of the island's largest panel (604 x 531 pt at scale 2: 1208 x 1062 pixels,
// 300 instances of which 40 are text lines) on the headless renderer, stage by stage.
//
//   render_bench [Google Benchmark flags]
//
// Stages: Build (scene tree with its text leaves, text already in the atlas, and the layout),
// Paint (paint pass into the unclipped and clipped lists), TextRasterise (the 40 lines into an
// empty atlas), Render (draw_frame and glFinish) and RenderReadback (draw_frame and reading the
// pixels back). Frame/TextCached is build + paint + render of a steady frame; Frame/TextNew
// starts each frame from an empty atlas, so it also shapes, rasterises and uploads every line.
// Everything is timed in wall-clock time: llvmpipe renders on its own threads.
//
// Island/<view>/scale<N>/<stage> time the island's real frames (the Closed island with three
// sessions, the MiniExpanded approval card, the Expanded Sessions tab with 8 sessions and the
// Usage tab, at scales 1 and 2) with their text already in the atlas: Build (content tree and
// layout), Paint (instance lists, regions, scroll cut), Render (a whole frame: draw_frame and
// glFinish), Frame (all three) and SmallChange (frames that alternate the colour of one small
// shape, drawn as the island draws them: only the changed rectangle when the renderer keeps the
// frame). The CPU column is the calling thread's time; with LP_NUM_THREADS=0 llvmpipe
// rasterises on that thread, so it is the frame's whole CPU cost.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <GLES3/gl3.h>
#include <benchmark/benchmark.h>

#include "gfx/fonts.h"
#include "gfx/glyph_atlas.h"
#include "gfx/headless_target.h"
#include "gfx/renderer.h"
#include "gfx/text.h"
#include "island/island_scene.h"
#include "island_views.h"
#include "ui/scene.h"
#include "ui/text_source.h"

namespace havrel {
namespace {

constexpr float panel_width = 604;
constexpr float panel_height = 531;
constexpr float panel_scale = 2;
constexpr int card_count = 20;
constexpr std::size_t frame_instances = 300;
constexpr std::size_t frame_text_lines = 40;
constexpr float panel_padding = 8;
constexpr float card_padding = 4;
// Recent tool calls drawn as squares on each card; with the panel's 2 and 7 more per card they
// make the 260 shape instances beside the 40 text lines.
constexpr std::array<int, card_count> card_squares { 6, 4, 8, 5, 7, 6, 3, 8, 6, 5, 7, 6, 4, 8, 5, 6, 7, 5, 6, 6 };

constexpr Rgba panel_fill { 0.04f, 0.04f, 0.05f, 1 };
constexpr Rgba panel_border { 1, 1, 1, 0.12f };
constexpr Rgba card_fill { 1, 1, 1, 0.06f };
constexpr Rgba card_border { 1, 1, 1, 0.1f };
constexpr Rgba title_colour { 1, 1, 1, 0.95f };
constexpr Rgba detail_colour { 1, 1, 1, 0.6f };
constexpr Rgba accent { 0.35f, 0.8f, 0.45f, 1 };
constexpr Rgba muted { 1, 1, 1, 0.25f };

struct TextLine {
    std::string text;
    FontWeight weight = FontWeight::Regular;
    float size = 0;
    float kerning = 0;
};

struct CardText {
    TextLine title;
    TextLine detail;
};

std::string two_digits(int n)
{
    return (n < 10 ? "0" : "") + std::to_string(n);
}

// Forty distinct lines, so none shares an atlas entry with another.
std::vector<CardText> card_texts()
{
    static constexpr std::array<const char*, 5> projects { "havrel", "atlas", "intake", "billing", "docs" };
    static constexpr std::array<const char*, 4> tools { "Edit", "Read", "Bash", "Grep" };
    static constexpr std::array<const char*, 4> files { "gfx/text.cpp", "ui/scene.h", "tests/run.sh", "README.md" };
    std::vector<CardText> texts;
    for (int i = 0; i < card_count; ++i) {
        const std::string n = two_digits(i + 1);
        texts.push_back({
            { std::string(projects[std::size_t(i) % projects.size()]) + " · session " + n, FontWeight::SemiBold, 12,
                0 },
            { std::string(tools[std::size_t(i) % tools.size()]) + " " + files[std::size_t(i / 5) % files.size()] + " +"
                    + std::to_string(3 * i + 2) + " −" + std::to_string(i) + " · " + n + "m",
                FontWeight::Regular, 11, 0 },
        });
    }
    return texts;
}

NodeId text_line_leaf(Scene& scene, const TextLine& line, Rgba colour)
{
    return text_leaf(scene, line.text, line.weight, line.size, line.kerning, colour);
}

NodeId grow_spacer(SceneTree& tree)
{
    Style style;
    style.flex_grow = 1;
    return tree.new_leaf(style);
}

NodeId build_card(Scene& scene, const CardText& text, int index, float inner_width)
{
    SceneTree& tree = scene.tree();

    Style dot_style;
    dot_style.width = Dimension::points(10);
    dot_style.height = Dimension::points(10);
    const NodeId dot
        = tree.new_leaf(dot_style, NodeContext { std::nullopt, NodePaint::Dot { 1.6f, 0.5f, 0.6f, accent } });
    const NodeId title = text_line_leaf(scene, text.title, title_colour);
    const NodeId spacer = grow_spacer(tree);
    const NodeId badge = sized_leaf(scene, CornerRadii::all(6), muted, 30, 12);
    Style row;
    row.align_items = AlignItems::Center;
    row.gap = 6;
    const NodeId title_row = tree.new_node(row, { dot, title, spacer, badge });

    std::vector<NodeId> details { text_line_leaf(scene, text.detail, detail_colour), grow_spacer(tree) };
    for (int i = 0; i < card_squares[std::size_t(index)]; ++i)
        details.push_back(sized_leaf(scene, CornerRadii::all(2), i % 3 == 0 ? accent : muted, 6, 6));
    row.gap = 2;
    const NodeId detail_row = tree.new_node(row, details);

    const float progress = float((index * 37) % 100 + 1) / 101;
    const NodeId done = sized_leaf(scene, CornerRadii::all(1.5f), accent, inner_width * progress, 3);
    Style track;
    track.height = Dimension::points(3);
    const NodeId bar = tree.new_node(
        track, { done }, NodeContext { std::nullopt, NodePaint::Fill { CornerRadii::all(1.5f), muted } });

    Style card;
    card.direction = FlexDirection::Column;
    card.padding = Edges::all(card_padding);
    card.gap = 2;
    return tree.new_node(card, { title_row, detail_row, bar },
        NodeContext { std::nullopt, NodePaint::FillBorder { 1, CornerRadii::all(8), card_fill, card_border } });
}

struct PanelNodes {
    NodeId root;
    NodeId body; // painted into the clipped list, the root alone into the unclipped one
};

// The panel: a bordered shell with two columns of ten session cards, laid out.
PanelNodes build_panel(Scene& scene, const std::vector<CardText>& texts)
{
    SceneTree& tree = scene.tree();
    const float column_gap = 8;
    const float card_inner = (panel_width - 2 * panel_padding - column_gap) / 2 - 2 * card_padding;

    std::array<NodeId, 2> columns {};
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::vector<NodeId> cards;
        for (int i = int(c) * card_count / 2; i < (int(c) + 1) * card_count / 2; ++i)
            cards.push_back(build_card(scene, texts[std::size_t(i)], i, card_inner));
        Style column;
        column.direction = FlexDirection::Column;
        column.gap = 3;
        column.width = Dimension::points(0);
        column.flex_grow = 1;
        columns[c] = tree.new_node(column, cards);
    }
    Style body_style;
    body_style.gap = column_gap;
    body_style.flex_grow = 1;
    const NodeId body = tree.new_node(body_style, { columns[0], columns[1] });

    Style root_style;
    root_style.direction = FlexDirection::Column;
    root_style.width = Dimension::points(panel_width);
    root_style.height = Dimension::points(panel_height);
    root_style.padding = Edges::all(panel_padding);
    const NodeId root = tree.new_node(root_style, { body },
        NodeContext { std::nullopt, NodePaint::FillBorder { 1, CornerRadii::all(14), panel_fill, panel_border } });
    tree.compute_layout(root, { panel_width, panel_height });
    return { root, body };
}

struct InstanceLists {
    std::vector<Instance> unclipped;
    std::vector<Instance> clipped;

    std::size_t size() const { return unclipped.size() + clipped.size(); }
};

void paint_panel(const Scene& scene, PanelNodes nodes, InstanceLists& lists)
{
    lists.unclipped.clear();
    lists.clipped.clear();
    const SceneTree& tree = scene.tree();
    paint_layout_tree(tree, nodes.root, nodes.body, lists.unclipped);
    const Layout& root = tree.layout(nodes.root);
    paint_layout_tree(tree, nodes.body, std::nullopt, lists.clipped, root.x, root.y);
}

constexpr ShellClip panel_clip { 0, 0, panel_width, panel_height, 14, 14, 0 };

// What every stage shares: the fonts, the headless target and its renderer sized to the panel.
struct Bench {
    std::unique_ptr<HeadlessTarget> target;
    std::unique_ptr<Renderer> renderer;
    std::vector<CardText> texts;
};

Bench* g_bench = nullptr;

void draw_and_finish(const InstanceLists& lists)
{
    g_bench->renderer->redraw_whole_next_frame();
    draw_frame(*g_bench->renderer, lists.unclipped, lists.clipped, panel_clip);
    glFinish();
}

void rasterise_lines(TextSource& source)
{
    for (const CardText& card : g_bench->texts) {
        for (const TextLine* line : { &card.title, &card.detail }) {
            benchmark::DoNotOptimize(
                source.rasterize_text_line(line->text, line->weight, line->size, line->kerning, panel_scale));
        }
    }
}

// An atlas of its own that already holds every line, for the stages that only look lines up.
struct WarmText {
    AtlasUploadQueue uploads; // never drained: nothing renders from this atlas
    GlyphAtlas atlas { uploads, FontLibrary::process() };
    AtlasTextSource source { atlas };

    WarmText() { rasterise_lines(source); }
};

void bm_build(benchmark::State& state)
{
    WarmText text;
    std::size_t nodes = 0;
    for (auto _ : state) {
        Scene scene(text.source, panel_scale);
        benchmark::DoNotOptimize(build_panel(scene, g_bench->texts));
        nodes = scene.tree().node_count();
    }
    state.counters["nodes"] = double(nodes);
}

void bm_paint(benchmark::State& state)
{
    WarmText text;
    Scene scene(text.source, panel_scale);
    const PanelNodes nodes = build_panel(scene, g_bench->texts);
    InstanceLists lists;
    for (auto _ : state) {
        paint_panel(scene, nodes, lists);
        benchmark::DoNotOptimize(lists.clipped.data());
    }
    state.counters["instances"] = double(lists.size());
}

void bm_text_rasterise(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // A queue of its own: nothing drains it here.
        AtlasUploadQueue uploads;
        auto atlas = std::make_unique<GlyphAtlas>(uploads, FontLibrary::process());
        AtlasTextSource source(*atlas);
        state.ResumeTiming();
        rasterise_lines(source);
        state.PauseTiming();
        atlas.reset();
        state.ResumeTiming();
    }
    state.counters["lines"] = double(frame_text_lines);
}

// A built and painted frame for the render stages.
InstanceLists painted_frame()
{
    GlyphAtlas atlas(g_bench->renderer->atlas_uploads(), FontLibrary::process());
    AtlasTextSource source(atlas);
    Scene scene(source, panel_scale);
    InstanceLists lists;
    paint_panel(scene, build_panel(scene, g_bench->texts), lists);
    draw_and_finish(lists); // uploads the lines
    return lists;
}

void bm_render(benchmark::State& state)
{
    const InstanceLists lists = painted_frame();
    for (auto _ : state)
        draw_and_finish(lists);
}

void bm_render_readback(benchmark::State& state)
{
    const InstanceLists lists = painted_frame();
    for (auto _ : state) {
        g_bench->renderer->redraw_whole_next_frame();
        draw_frame(*g_bench->renderer, lists.unclipped, lists.clipped, panel_clip);
        RgbaImage image = g_bench->target->read_pixels();
        benchmark::DoNotOptimize(image.pixels.data());
    }
}

void whole_frame(GlyphAtlas& atlas, InstanceLists& lists)
{
    AtlasTextSource source(atlas);
    Scene scene(source, panel_scale);
    const PanelNodes nodes = build_panel(scene, g_bench->texts);
    paint_panel(scene, nodes, lists);
    draw_and_finish(lists);
}

void bm_frame_text_cached(benchmark::State& state)
{
    GlyphAtlas atlas(g_bench->renderer->atlas_uploads(), FontLibrary::process());
    InstanceLists lists;
    whole_frame(atlas, lists);
    for (auto _ : state)
        whole_frame(atlas, lists);
}

void bm_frame_text_new(benchmark::State& state)
{
    InstanceLists lists;
    for (auto _ : state) {
        GlyphAtlas atlas(g_bench->renderer->atlas_uploads(), FontLibrary::process());
        whole_frame(atlas, lists);
    }
}

// One island frame: its view, its scale and an atlas on the bench renderer's queue that already
// holds its text.
struct IslandFrame {
    testing::IslandViewCase view;
    float scale = 1;
    std::unique_ptr<GlyphAtlas> atlas;
    std::unique_ptr<AtlasTextSource> text;

    IslandSceneInputs inputs() const { return testing::view_inputs(view); }
    void resize() const { resize_renderer(*g_bench->renderer, view.window.width, view.window.height, scale); }
    SceneFrame build_and_paint() const
    {
        Scene scene(*text, scale);
        const IslandSceneInputs in = inputs();
        return paint_island(scene, in, lay_out_island(scene, in));
    }
    // A whole frame, or with `partial` only what changed since the previous one.
    void render(const SceneFrame& frame, bool partial = false) const
    {
        if (!partial)
            g_bench->renderer->redraw_whole_next_frame();
        draw_frame(*g_bench->renderer, frame.outer, frame.clipped, frame.clip);
        glFinish();
    }
};

std::vector<std::unique_ptr<IslandFrame>> g_island_frames;

IslandFrame& warm_island_frame(const testing::IslandViewCase& view, float scale)
{
    auto frame = std::make_unique<IslandFrame>();
    frame->view = view;
    frame->scale = scale;
    frame->atlas = std::make_unique<GlyphAtlas>(g_bench->renderer->atlas_uploads(), FontLibrary::process());
    frame->text = std::make_unique<AtlasTextSource>(*frame->atlas);
    frame->resize();
    frame->render(frame->build_and_paint()); // rasterises and uploads the frame's text
    g_island_frames.push_back(std::move(frame));
    return *g_island_frames.back();
}

void bm_island_build(benchmark::State& state, const IslandFrame* frame)
{
    const IslandSceneInputs in = frame->inputs();
    std::size_t nodes = 0;
    for (auto _ : state) {
        Scene scene(*frame->text, frame->scale);
        benchmark::DoNotOptimize(lay_out_island(scene, in));
        nodes = scene.tree().node_count();
    }
    state.counters["nodes"] = double(nodes);
}

void bm_island_paint(benchmark::State& state, const IslandFrame* frame)
{
    const IslandSceneInputs in = frame->inputs();
    Scene scene(*frame->text, frame->scale);
    const IslandLayout layout = lay_out_island(scene, in);
    std::size_t instances = 0;
    for (auto _ : state) {
        const SceneFrame painted = paint_island(scene, in, layout);
        instances = painted.outer.size() + painted.clipped.size();
        benchmark::DoNotOptimize(painted.clipped.data());
    }
    state.counters["instances"] = double(instances);
}

// Device pixels the quads of a frame cover, overlaps counted again: the area the fragment stage
// runs over when every instance is drawn as its whole quad.
double quad_pixels(const SceneFrame& frame, float scale)
{
    double pixels = 0;
    for (const std::vector<Instance>* list : { &frame.outer, &frame.clipped }) {
        for (const Instance& instance : *list)
            pixels += double(instance.size[0] * scale) * double(instance.size[1] * scale);
    }
    return pixels;
}

// What the renderer draws for a whole frame, in device pixels: shaded by the kinds' programs
// (each instance's bounds less its hole and its solid area) and painted flat (the solid areas).
struct FrameWork {
    double shaded = 0;
    double solid = 0;
};

FrameWork frame_work(const SceneFrame& frame, float scale)
{
    ListAreas outer;
    ListAreas clipped;
    compute_draw_areas(frame.outer, frame.clipped, frame.clip, scale, outer, clipped);
    FrameWork work;
    for (const ListAreas* areas : { &outer, &clipped }) {
        for (const DrawArea& area : areas->areas)
            work.shaded += double(area.bounds.area() - intersect(area.hole, area.bounds).area()) * scale * scale;
        for (const SolidArea& solid : areas->solids) {
            const PointRect rect { float(solid.left) / scale, float(solid.top) / scale, float(solid.right) / scale,
                float(solid.bottom) / scale };
            const PointRect& hole = areas->areas[solid.instance].hole;
            work.solid += double(rect.area()) * scale * scale;
            work.shaded -= double(rect.area() - intersect(rect, hole).area()) * scale * scale;
        }
    }
    return work;
}

void bm_island_render(benchmark::State& state, const IslandFrame* frame)
{
    frame->resize();
    const SceneFrame painted = frame->build_and_paint();
    frame->render(painted); // llvmpipe builds its shader variants on first use
    for (auto _ : state)
        frame->render(painted);
    state.counters["instances"] = double(painted.outer.size() + painted.clipped.size());
    state.counters["quad_Mpx"] = quad_pixels(painted, frame->scale) / 1e6;
    const FrameWork work = frame_work(painted, frame->scale);
    state.counters["shaded_Mpx"] = work.shaded / 1e6;
    state.counters["solid_Mpx"] = work.solid / 1e6;
    state.counters["draws"] = double(g_bench->renderer->draw_calls());
    state.counters["target_Mpx"]
        = double(frame->view.window.width * frame->scale) * double(frame->view.window.height * frame->scale) / 1e6;
}

void bm_island_frame(benchmark::State& state, const IslandFrame* frame)
{
    frame->resize();
    frame->render(frame->build_and_paint());
    for (auto _ : state)
        frame->render(frame->build_and_paint());
}

// The smallest shape of at least 2 x 2 points in the frame (a dot, a bar, a badge), or none.
Instance* small_shape(SceneFrame& frame)
{
    Instance* best = nullptr;
    for (std::vector<Instance>* list : { &frame.outer, &frame.clipped }) {
        for (Instance& instance : *list) {
            const InstanceKind kind = kind_from_float(instance.kind);
            if (kind != InstanceKind::RoundedRect && kind != InstanceKind::Ear)
                continue;
            const float area = instance.size[0] * instance.size[1];
            if (instance.size[0] >= 2 && instance.size[1] >= 2 && instance.color[3] > 0
                && (!best || area < best->size[0] * best->size[1]))
                best = &instance;
        }
    }
    return best;
}

void bm_island_small_change(benchmark::State& state, const IslandFrame* frame)
{
    frame->resize();
    const SceneFrame painted = frame->build_and_paint();
    SceneFrame changed = painted;
    Instance* shape = small_shape(changed);
    if (!shape) {
        state.SkipWithError("no small shape in the frame");
        return;
    }
    shape->color[0] = 1 - shape->color[0];
    shape->color[3] = shape->color[3] * 0.5f;
    frame->render(painted);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        frame->render(flip ? changed : painted, true);
    }
    state.counters["changed_pt2"] = double(shape->size[0] * shape->size[1]);
    state.counters["redrawn_Mpx"] = double(g_bench->renderer->redrawn_pixels()) / 1e6;
}

void register_island_frames()
{
    for (const testing::IslandViewCase& view : testing::island_view_cases()) {
        if (view.name != "closed_3" && view.name != "mini_approval" && view.name != "expanded_sessions"
            && view.name != "usage_costs")
            continue;
        for (float scale : { 1.0f, 2.0f }) {
            const IslandFrame* frame = &warm_island_frame(view, scale);
            const std::string prefix = "Island/" + view.name + "/scale" + std::to_string(int(scale)) + "/";
            const auto stage = [&](const char* name, void (*fn)(benchmark::State&, const IslandFrame*)) {
                benchmark::RegisterBenchmark((prefix + name).c_str(), fn, frame)
                    ->UseRealTime()
                    ->MeasureProcessCPUTime()
                    ->Unit(benchmark::kMicrosecond);
            };
            stage("Build", bm_island_build);
            stage("Paint", bm_island_paint);
            stage("Render", bm_island_render);
            stage("Frame", bm_island_frame);
            stage("SmallChange", bm_island_small_change);
        }
    }
}

// Threads whose name starts with "llvmpipe-": the rasteriser threads Mesa started for this
// process (none before the first context is made).
int llvmpipe_thread_count()
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("llvmpipe-", 0) == 0)
            ++count;
    }
    return count;
}

// Builds, paints and reads back one frame and checks it is the frame the stages claim to
// time: 300 instances, 40 of them text lines drawn with the embedded faces, no atlas
// recycling, a 1208 x 1062 picture.
bool check_frame(std::string& failure)
{
    const FontFace* face = line_face(FontLibrary::process(), FontWeight::Regular, Typeface::JetBrainsMono);
    if (!face || face->postscript_name() != "JetBrainsMono-Regular") {
        failure = "the embedded JetBrains Mono faces are not registered (resources/fonts)";
        return false;
    }
    GlyphAtlas atlas(g_bench->renderer->atlas_uploads(), FontLibrary::process());
    AtlasTextSource source(atlas);
    Scene scene(source, panel_scale);
    InstanceLists lists;
    paint_panel(scene, build_panel(scene, g_bench->texts), lists);
    std::size_t glyphs = 0;
    for (const std::vector<Instance>* list : { &lists.unclipped, &lists.clipped }) {
        for (const Instance& instance : *list)
            glyphs += kind_from_float(instance.kind) == InstanceKind::Glyph ? 1 : 0;
    }
    if (lists.size() != frame_instances || glyphs != frame_text_lines) {
        failure = "the frame has " + std::to_string(lists.size()) + " instances and " + std::to_string(glyphs)
            + " text lines, not " + std::to_string(frame_instances) + " and " + std::to_string(frame_text_lines);
        return false;
    }
    if (scene.atlas_recycled() || atlas.cached_entries() != frame_text_lines) {
        failure = "the text lines did not all land in the atlas";
        return false;
    }
    draw_frame(*g_bench->renderer, lists.unclipped, lists.clipped, panel_clip);
    const RgbaImage image = g_bench->target->read_pixels();
    if (image.width != 1208 || image.height != 1062) {
        failure = "the target is " + std::to_string(image.width) + " x " + std::to_string(image.height);
        return false;
    }
    return true;
}

} // namespace
} // namespace havrel

int main(int argc, char** argv)
{
    using namespace havrel;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    const auto fonts_start = std::chrono::steady_clock::now();
    register_embedded_fonts(std::filesystem::path(HAVREL_SOURCE_DIR) / "resources" / "fonts");
    line_face(FontLibrary::process(), FontWeight::Regular, Typeface::JetBrainsMono);
    const std::chrono::duration<double, std::milli> fonts_time = std::chrono::steady_clock::now() - fonts_start;

    auto target = HeadlessTarget::create();
    if (!target.ok()) {
        std::fprintf(stderr, "render_bench: no headless target: %s\n", target.error().c_str());
        return 1;
    }
    Bench bench;
    bench.target = target.release_value();
    auto renderer = create_renderer(*bench.target, panel_width, panel_height, panel_scale);
    if (!renderer.ok()) {
        std::fprintf(stderr, "render_bench: no renderer: %s\n", renderer.error().c_str());
        return 1;
    }
    bench.renderer = renderer.release_value();
    bench.texts = card_texts();
    g_bench = &bench;

    std::string failure;
    if (!check_frame(failure)) {
        std::fprintf(stderr, "render_bench: %s\n", failure.c_str());
        return 1;
    }

    benchmark::AddCustomContext("gl_renderer", bench.target->renderer_name());
    benchmark::AddCustomContext("llvmpipe_threads_running", std::to_string(llvmpipe_thread_count()));
    benchmark::AddCustomContext("frame", "1208x1062 px (604x531 pt at scale 2), 300 instances, 40 text lines");
    benchmark::AddCustomContext("font_setup_ms", std::to_string(fonts_time.count()));

    const auto stage = [](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMicrosecond);
    };
    stage("Build", bm_build);
    stage("Paint", bm_paint);
    stage("TextRasterise", bm_text_rasterise);
    stage("Render", bm_render);
    stage("RenderReadback", bm_render_readback);
    stage("Frame/TextCached", bm_frame_text_cached);
    stage("Frame/TextNew", bm_frame_text_new);
    register_island_frames();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_island_frames.clear();
    g_bench = nullptr;
    return 0;
}
