// The diagnostics and highlight windows: the diagnostics texts, the highlight picture and its
// note card, the note's keys, the element lookup of highlight mode against a fake accessibility
// bridge, and leaving highlight mode.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/dispatch.h"
#include "app/fake_ax.h"
#include "app/overlay_windows.h"
#include "app/shell_fakes.h"
#include "app/tick.h"
#include "common/unicode.h"
#include "gfx/headless_target.h"
#include "gfx/test_fonts.h"
#include "island/panel_interaction.h"
#include "support/golden.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using havrel::testing::element_json;
using havrel::testing::FakeAx;
using havrel::testing::FakeScreen;
using havrel::testing::FakeWindow;

// Text measured as 0.6 of the size per character and 1.25 of the size high.
class FakeText final : public TextSource {
public:
    // Each rasterized line gets the same constant four leading values, and only the measured
    // width, a height of 1.25 times the size and the size itself vary; for example, a
    // four-character line at 14 pt comes back 4 x 8.4 = 33.6 wide and 17.5 high, which is what the
    // note-line expectations below are built on.
    GlyphEntry rasterize_text_line(std::string_view text, FontWeight, float size, float, float) override
    {
        // Empty text yields a default entry, so an empty line carries no size at all.
        if (text.empty())
            return {};
        return { 0.1f, 0.2f, 0.3f, 0.4f, width(text, size), size * 1.25f, size };
    }
    GlyphEntry rasterize_path_icon(const PathIcon&, float) override { return {}; }
    // Measuring uses the same rule as rasterizing, so any layout that measures a line before
    // drawing it gets the width the drawn glyph will have.
    float measure_text_width(std::string_view text, FontWeight, float size, float) override
    {
        return width(text, size);
    }
    std::uint64_t generation() const override { return 0; }

private:
    // Counting Unicode scalars rather than bytes makes "é" one character: 50 'x' and an "é"
    // measure 51 x 0.6 x size, not 52.
    static float width(std::string_view text, float size) { return float(count_scalars(text)) * size * 0.6f; }
};

// Reads an instance's position and size back as a rectangle, so the padding checks can test its
// edges.
QuadRect box_of(const Instance& i)
{
    return { i.pos[0], i.pos[1], i.size[0], i.size[1] };
}

// Compares all four coordinates with float equality and labels each failure with `what`, so a
// wrong box reports which part of the picture moved.
void expect_box(const Instance& i, QuadRect expected, const char* what)
{
    EXPECT_FLOAT_EQ(i.pos[0], expected.x) << what;
    EXPECT_FLOAT_EQ(i.pos[1], expected.y) << what;
    EXPECT_FLOAT_EQ(i.size[0], expected.w) << what;
    EXPECT_FLOAT_EQ(i.size[1], expected.h) << what;
}

// Builds a pressed key event aimed at the highlight window; `code` may be empty for text-only
// typing, and the key is always marked identified.
WindowEvent key(std::optional<std::uint16_t> code, std::string text = {}, bool repeat = false)
{
    WindowEvent e;
    e.window = WindowId::Highlight;
    e.kind = WindowEvent::Kind::Key;
    e.pressed = true;
    e.repeat = repeat;
    e.key = code;
    e.key_identified = true;
    e.text = std::move(text);
    return e;
}

constexpr std::uint16_t key_a = 0;
constexpr std::uint16_t key_return = 36;
constexpr std::uint16_t key_space = 49;
constexpr std::uint16_t key_backspace = 51;
constexpr std::uint16_t key_escape = 53;

// The cases show the rate reading "idle" whenever nothing animates, whatever the fps, "--" while
// animating before any rate exists, and otherwise the fps to one decimal (59.96 to "60.0"); the
// frame time is always shown in ms to one decimal, with a negative time shown as 0.0.
TEST(DiagnosticsTexts, IdleBeforeTheFirstFrameThenTheRate)
{
    struct Case {
        bool animating;
        float fps;
        float frame_ms;
        const char* rate;
        const char* frame_time;
    };
    const Case cases[] = {
        { false, 0, 0, "idle", "0.0 ms" }, // before the first island frame
        { false, 58.3f, 2.25f, "idle", "2.2 ms" },
        { true, 0, 3.04f, "--", "3.0 ms" },
        { true, 59.96f, 16.66f, "60.0", "16.7 ms" },
        { true, 247.31f, 1.0f, "247.3", "1.0 ms" },
        { true, 30, -2, "30.0", "0.0 ms" },
    };
    for (const Case& c : cases) {
        FrameStatistics stats;
        stats.animating = c.animating;
        stats.fps = c.fps;
        stats.frame_ms = c.frame_ms;
        const DiagnosticsTexts texts = diagnostics_texts(stats);
        EXPECT_EQ(texts.rate, c.rate);
        EXPECT_EQ(texts.frame_time, c.frame_time);
    }
}

// A 120 x 48 window at scale 2 gets four instances: the panel, with radius 12 and alpha 0.82, then
// three glyph lines. Each line must stay within 12 pt of side padding and 8 pt top and bottom, so
// x runs from 12 to 108 and y from 8 to 40.
TEST(DiagnosticsPicture, APanelFillingTheWindowWithThreeTextsInside)
{
    FakeText text;
    const auto picture = diagnostics_picture(text, 2, 120, 48, FrameStatistics {});
    ASSERT_EQ(picture.size(), 4u);
    expect_box(picture[0], { 0, 0, 120, 48 }, "the panel fills the window");
    EXPECT_FLOAT_EQ(picture[0].radii[0], 12);
    EXPECT_FLOAT_EQ(picture[0].color[3], 0.82f);
    for (std::size_t i = 1; i < picture.size(); ++i) {
        const QuadRect b = box_of(picture[i]);
        EXPECT_EQ(kind_from_float(picture[i].kind), InstanceKind::Glyph);
        EXPECT_GE(b.x, 12) << "inside the side padding";
        EXPECT_LE(b.x + b.w, 108);
        EXPECT_GE(b.y, 8) << "inside the top and bottom padding";
        EXPECT_LE(b.y + b.h, 40);
    }
}

// All four cases fit 0.18 times the smaller side, kept between 6 and 18: 200 x 300 gives 36, cut
// to 18; 50 x 80 gives 9; 1000 x 2 gives 0.36, raised to 6.
TEST(HighlightPicture, TheOutlineRadius)
{
    EXPECT_FLOAT_EQ(highlight_radius(20, 20), 6) << "0.18 x 20 = 3.6 is raised to the minimum";
    EXPECT_FLOAT_EQ(highlight_radius(200, 300), 18);
    EXPECT_FLOAT_EQ(highlight_radius(50, 80), 9);
    EXPECT_FLOAT_EQ(highlight_radius(1000, 2), 6);
}

// The element at (100, 200), minus the window origin (90, 190), lands at (10, 10) in window
// coordinates. The fill covers the element with the 0.18 x 40 = 7.2 radius, and the 2 pt inner
// stroke's box is inset by 1 on every side, so 200 x 40 becomes 198 x 38.
TEST(HighlightPicture, TheOutlineRelativeToTheWindow)
{
    FakeText text;
    HighlightScene scene;
    scene.window = { 90, 190, 220, 60 };
    scene.element = { 100, 200, 200, 40 };
    const auto picture = highlight_picture(text, 1, scene);
    ASSERT_EQ(picture.size(), 2u) << "the outline alone without note input";
    expect_box(picture[0], { 10, 10, 200, 40 }, "the fill");
    EXPECT_FLOAT_EQ(picture[0].radii[0], 7.2f);
    EXPECT_FLOAT_EQ(picture[0].color[3], 0.2f);
    EXPECT_EQ(kind_from_float(picture[1].kind), InstanceKind::InnerStroke);
    expect_box(picture[1], { 11, 11, 198, 38 }, "the inner stroke");
    EXPECT_FLOAT_EQ(picture[1].uv_rect[0], 2) << "stroke width";
    EXPECT_FLOAT_EQ(picture[1].color[3], 0.72f);
}

// The card is 380 x 46, centred on the element and 8 pt above it: an element centred at x 450 puts
// the card at 450 - 190 = 260 and at y 300 - 46 - 8 = 246. When that would come within 10 pt of
// the top, the card goes 8 pt below instead, at 30 + 30 + 8 = 68. At the right edge it is clamped
// to 1512 - 10 - 380 = 1122.
TEST(HighlightPicture, TheNoteCardAboveOrBelowTheElement)
{
    FakeText text;
    const NotchGeometry screen { 646, 0, 220, 32, 1512, 982, 1 };
    struct Case {
        RectF element;
        RectF card;
        const char* why;
    };
    const Case cases[] = {
        { { 400, 300, 100, 30 }, { 260, 246, 380, 46 }, "above, centred on the element" },
        { { 400, 30, 100, 30 }, { 260, 68, 380, 46 }, "30 pt below the top: 30 - 54 < 10, so below" },
        { { 0, 300, 40, 20 }, { 10, 246, 380, 46 }, "kept 10 pt from the left edge" },
        { { 1480, 300, 30, 30 }, { 1122, 246, 380, 46 }, "and from the right edge" },
    };
    for (const Case& c : cases) {
        HighlightScene scene;
        scene.element = c.element;
        scene.window = { 0, 0, 1512, 982 };
        scene.note_input = true;
        scene.geometry = screen;
        const auto picture = highlight_picture(text, 1, scene);
        ASSERT_EQ(picture.size(), 7u) << c.why;
        // Instance 2 is the card with its full-height radius of 23, instance 3 its outline inset
        // by half a point, and instance 4 the 34 pt round copy button, 44 pt in from the card's
        // right and 6 pt down.
        expect_box(picture[2], { c.card.x, c.card.y, c.card.w, 46 }, c.why);
        EXPECT_FLOAT_EQ(picture[2].radii[0], 23);
        EXPECT_EQ(picture[2].color[3], 1) << "an opaque black card";
        expect_box(picture[3], { c.card.x + 0.5f, c.card.y + 0.5f, c.card.w - 1, 45 }, "its outline");
        expect_box(picture[4], { c.card.x + c.card.w - 44, c.card.y + 6, 34, 34 }, "the copy button");
        EXPECT_FLOAT_EQ(picture[4].radii[0], 17);
    }
    // A screen 150 pt wide: the card is 180 pt wide.
    HighlightScene narrow;
    // This case checks only the card's width, which comes out at 180 pt on a 150 pt screen.
    narrow.element = { 20, 100, 50, 20 };
    narrow.note_input = true;
    narrow.geometry = NotchGeometry { 0, 0, 120, 32, 150, 400, 1 };
    const auto picture = highlight_picture(text, 1, narrow);
    EXPECT_FLOAT_EQ(picture[2].size[0], 180);
}

TEST(HighlightPicture, TheNoteLineAndTheCopyGlyph)
{
    FakeText text;
    HighlightScene scene;
    scene.element = { 400, 300, 100, 30 };
    // The window is exactly the card plus the 8 pt gap plus the element (46 + 8 + 30 = 84 high, at
    // the card's corner), so the expected boxes are card-relative: the button sits at 380 - 44 =
    // 336.
    scene.window = { 260, 246, 380, 84 };
    scene.note_input = true;
    scene.geometry = NotchGeometry { 646, 0, 220, 32, 1512, 982, 1 };
    auto picture = highlight_picture(text, 1, scene);
    // "Type note..." at 14 pt: 12 x 8.4 wide, 17.5 high, at card + (16, 7 + (32 - 17.5) / 2).
    // (At scale 1 its corner 7 + 7.25 goes to the nearest pixel.)
    expect_box(picture[5], { 16, 14, 12 * 8.4f, 17.5f }, "the placeholder line, at its own size");
    EXPECT_FLOAT_EQ(picture[5].color[3], 0.42f);
    // The copy glyph at 17 pt: 10.2 x 21.25, centred in the 34 pt button by its rounded-up size.
    expect_box(picture[6], { 348, 6 + (34 - 22) / 2.0f, 10.2f, 21.25f }, "the copy glyph");
    EXPECT_FLOAT_EQ(picture[6].color[3], 0.86f);

    // A three-letter note is drawn as four characters with the cursor mark, and in a brighter
    // alpha (0.9) than the placeholder's 0.42.
    scene.note = "fix";
    picture = highlight_picture(text, 1, scene);
    EXPECT_FLOAT_EQ(picture[5].size[0], 4 * 8.4f) << "\"fix|\"";
    EXPECT_FLOAT_EQ(picture[5].color[3], 0.9f);
}

TEST(NoteLine, LongNotesShowTheirLastCharactersWithTheCursorMark)
{
    FakeText text;
    EXPECT_EQ(note_line(text, "", 380), "Type note...");
    EXPECT_EQ(note_line(text, "short", 380), "short|");
    // The 60-character note cycles through the alphabet, so each expected substring shows which
    // end of the note is kept.
    std::string long_note;
    for (int i = 0; i < 60; ++i)
        long_note += char('a' + i % 26);
    // The last 44 characters and "|": 45 x 8.4 = 378 > 312, cut from the front to 37 characters.
    const std::string line = note_line(text, long_note, 380);
    EXPECT_EQ(line, long_note.substr(60 - 36) + "|");
    EXPECT_LE(text.measure_text_width(line, FontWeight::Regular, 14, 0), 312);
    // A narrow card keeps at least 80 pt: 9 characters.
    EXPECT_EQ(note_line(text, long_note, 100), long_note.substr(60 - 8) + "|");
    // Characters, not bytes.
    EXPECT_EQ(note_line(text, std::string(50, 'x') + "é", 380), std::string(35, 'x') + "é|");
}

// Backspace removes one whole scalar, so "héllo" loses its "o" and the later repeats take the
// two-byte "é" in one step. Repeats delete like single presses, and on an empty note Backspace
// leaves it empty.
TEST(NoteKeys, BackspaceRepeatsAndControlCharactersAddNothing)
{
    std::string note = "héllo";
    edit_note(note, key(key_backspace));
    EXPECT_EQ(note, "héll");
    for (int i = 0; i < 3; ++i)
        edit_note(note, key(key_backspace, {}, true));
    EXPECT_EQ(note, "h") << "held Backspace keeps deleting";
    edit_note(note, key(key_backspace, {}, true));
    edit_note(note, key(key_backspace, {}, true));
    EXPECT_EQ(note, "") << "and stops at the empty note";
    struct Case {
        std::string typed;
        std::string added;
    };
    // Typed text loses C0 controls, DEL, the C1 range U+0080 to U+009F and tabs inside it, while a
    // space, U+00A0 and other symbols are added unchanged.
    const Case cases[] = {
        { "a", "a" },
        { "\x01", "" },
        { "\x1f", "" },
        { " ", " " },
        { "\x7f", "" },
        { "\xc2\x85", "" }, // U+0085
        { "\xc2\x9f", "" }, // U+009F
        { "\xc2\xa0", "\xc2\xa0" }, // U+00A0
        { "a\tb", "ab" },
        { "⧉", "⧉" },
    };
    for (const Case& c : cases) {
        std::string n;
        edit_note(n, key(std::nullopt, c.typed));
        EXPECT_EQ(n, c.added);
    }
}

// An overlay window whose pictures go to a surfaceless EGL context.
class HeadlessWindow final : public OverlayWindow {
public:
    // Records every call the app makes on its window in public fields for the tests to read, and
    // draws into a headless EGL target whose pixels a test can read back.
    HeadlessWindow(WindowId id, std::unique_ptr<HeadlessTarget> target)
        : m_id(id)
        , m_target(std::move(target))
    {
    }
    WindowId id() const override { return m_id; }
    float backing_scale() const override { return 1; }
    // Each frame is appended, so `frames.back()` is the latest one the app set.
    void set_frame(const RectF& frame) override { frames.push_back(frame); }
    void begin_frame_transaction() override { }
    void commit_frame_transaction() override { }
    void request_redraw() override { ++redraws; }
    void set_visible(bool v) override { visible = v; }
    bool viewable() const override { return visible; }
    void take_focus() override { focused = true; }
    void release_focus() override { focused = false; }
    void set_pointer_input(PointerInput p) override { pointer = p; }
    void set_shape(const std::optional<std::vector<PixelRect>>& region) override { shape = region; }
    void set_opaque_background(bool) override { }
    // Always reports itself shaped.
    bool shaped() const override { return true; }
    RenderTarget& render_target() override { return *m_target; }

    // Filled only by the overrides above; `pointer` stays empty until the app sets an input mode.
    std::vector<RectF> frames;
    std::optional<std::vector<PixelRect>> shape;
    int redraws = 0;
    bool visible = false;
    bool focused = false;
    std::optional<PointerInput> pointer;

private:
    WindowId m_id;
    std::unique_ptr<HeadlessTarget> m_target;
};

// An App wired to a 1512 x 982 screen at scale 2, a manual clock, a fake accessibility bridge and
// a window factory that counts and checks what it is asked for. The geometry provider installed in
// the constructor stays global until the destructor removes it.
struct HighlightApp {
    ManualClock clock;
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<GeometryProvider> geometry = std::make_shared<GeometryProvider>(screen, clock);
    App app { clock, clock.mono_now() };
    TickServices services { *geometry };
    HeadlessWindow* window = nullptr;
    int windows_made = 0;
    // Chooses what `create_window` returns: a headless window that can draw, or a FakeWindow.
    bool headless = true;
    std::vector<std::string> copied;

    HighlightApp()
    {
        screen->screen = FakeScreen::plain(1512, 982, 2);
        // The pointer is in points, and the tests expect the bridge to be asked at twice these
        // values, in the screen's pixels.
        screen->pointer = PointD { 150, 215 };
        install_geometry_provider(geometry);
        app.store = std::make_shared<SessionStore>(clock);
        app.demo = std::make_shared<DemoFlag>(false);
        app.window_frame = std::make_shared<WindowFrameSlot>();
        app.usage_slot = std::make_shared<UsageSlot>();
        app.slot_map = std::make_shared<SlotMap>();
        app.browser_tabs = std::make_shared<BrowserTabStore>();
        app.start_usage_refresh = [] {};
        app.island_window.window = std::make_unique<FakeWindow>();
        app.island.geometry_key = GeometryKey { geometry->notch_geometry(), geometry->screen_origin() };
        app.ax_tree = axtree::AXTree(FakeAx::functions);
        // Inline lookups let a single `pass()` show the element found; the test that needs the
        // query thread switches this mode to OwnThread.
        app.ax_query_mode = axtree::ElementQueries::Mode::Inline;
        // Records what would go to the clipboard, so the tests can compare the whole copied text.
        app.copy_to_clipboard = [this](const std::string& text) { copied.push_back(text); };
        // Every request is counted and must be for a click-through highlight window whose frame is
        // 1 pt wide.
        app.create_window = [this](const OverlayWindowOptions& options) -> Result<std::unique_ptr<OverlayWindow>> {
            ++windows_made;
            EXPECT_EQ(options.title, "Havrel AX Highlight");
            EXPECT_EQ(options.pointer, PointerInput::ClickThrough);
            EXPECT_EQ(options.frame.w, 1);
            if (!headless)
                return std::unique_ptr<OverlayWindow>(new FakeWindow()); // its renderer fails
            auto target = HeadlessTarget::create();
            if (!target.ok())
                return make_error(target.error());
            auto made = std::make_unique<HeadlessWindow>(options.id, target.release_value());
            // Points at the latest window made; the App owns it through the returned pointer.
            window = made.get();
            return std::unique_ptr<OverlayWindow>(std::move(made));
        };
        // The element is given in pixels, with a process id other than the test's own; at scale 2
        // it becomes (100, 200, 80, 30) in points.
        FakeAx::element = element_json(200, 400, 160, 60, 4321);
    }
    // Uninstalls the geometry provider so that later tests do not see this fixture's screen.
    ~HighlightApp() { install_geometry_provider(nullptr); }

    void highlight_on()
    {
        app.island.highlight_mode = true;
        // A Space hotkey id is set, so the tests can see it released when the note starts or
        // highlight mode ends.
        app.space_hotkey_id = 7;
    }
    // One tick at the manual clock's current time; time moves only through `clock.advance`.
    void pass() { tick(app, clock.mono_now(), services); }
};

TEST(HighlightMode, TheElementUnderThePointerGetsTheWindowWithoutACaptureDocument)
{
    HighlightApp h;
    h.highlight_on();
    FakeAx::lists = 0;
    FakeAx::trees = 0;
    h.pass();
    ASSERT_EQ(h.windows_made, 1);
    ASSERT_TRUE(h.window);
    // The pointer at (150, 215) pt times scale 2 gives (300, 430) pixels; the element's pixel
    // rectangle halved gives the points below.
    EXPECT_FLOAT_EQ(FakeAx::x, 300) << "the pointer in the X screen's pixels (scale 2)";
    EXPECT_FLOAT_EQ(FakeAx::y, 430);
    EXPECT_EQ(h.app.highlight_element_rect, (RectF { 100, 200, 80, 30 })) << "the element in points";
    EXPECT_EQ(h.app.highlight_window_rect, (RectF { 100, 200, 80, 30 }));
    EXPECT_TRUE(h.window->visible);
    EXPECT_FALSE(h.window->focused) << "the pointer's application keeps the keyboard";
    EXPECT_EQ(FakeAx::depth, 0) << "a hover reads the element alone, not its subtree";
    EXPECT_TRUE(h.app.last_capture.empty()) << "the capture document is built only for a note";
    EXPECT_EQ(FakeAx::lists + FakeAx::trees, 0) << "no application list, no tree from the root per hover";
    // Drawn: the whole 80 x 30 window is the element, filled with the outline's blue at 0.2.
    WindowEvent redraw;
    redraw.window = WindowId::Highlight;
    redraw.kind = WindowEvent::Kind::RedrawRequested;
    handle_overlay_event(h.app, redraw, h.clock.mono_now());
    // The cast holds because in headless mode `create_window` built a HeadlessWindow over a
    // HeadlessTarget.
    auto& target = static_cast<HeadlessTarget&>(h.window->render_target());
    const RgbaImage pixels = target.read_pixels();
    ASSERT_EQ(pixels.width, 80);
    ASSERT_EQ(pixels.height, 30);
    // The pixel at row 15, column 40 of the 80-pixel-wide image, with 4 bytes per pixel.
    const std::uint8_t* centre = &pixels.pixels[std::size_t((15 * 80 + 40) * 4)];
    // 0.2 x 255 = 51.
    EXPECT_NEAR(centre[3], 51, 2) << "fill alpha 0.2";
    EXPECT_NEAR(centre[2], 51, 2) << "blue 1.0, premultiplied";

    // The pointer moves: the next look waits 50 ms; a second one reuses the window.
    FakeAx::element = element_json(600, 400, 100, 40, 4321);
    h.screen->pointer = PointD { 320, 215 };
    h.clock.advance(20ms);
    h.pass();
    EXPECT_EQ(h.app.highlight_element_rect, (RectF { 100, 200, 80, 30 }));
    h.clock.advance(40ms);
    h.pass();
    EXPECT_EQ(h.app.highlight_element_rect, (RectF { 300, 200, 50, 20 }));
    EXPECT_FLOAT_EQ(FakeAx::x, 640);
    EXPECT_EQ(h.windows_made, 1);

    // A pointer at rest is asked about again every 500 ms.
    FakeAx::element = element_json(700, 500, 100, 40, 4321);
    h.clock.advance(60ms);
    h.pass();
    EXPECT_EQ(h.app.highlight_element_rect, (RectF { 300, 200, 50, 20 })) << "nothing asked 60 ms on";
    h.clock.advance(450ms);
    h.pass();
    EXPECT_EQ(h.app.highlight_element_rect, (RectF { 350, 250, 50, 20 })) << "asked again 510 ms on";
}

TEST(HighlightMode, OnAPrimaryMonitorBesideAnotherTheElementIsFoundAndPlacedInRootPixels)
{
    HighlightApp h;
    // The main screen starts 700 pixels right of the root's corner (350 pt at scale 2).
    h.screen->screen->origin = { 350, 0 };
    h.highlight_on();
    h.pass();
    ASSERT_TRUE(h.window);
    EXPECT_FLOAT_EQ(FakeAx::x, 1000) << "the pointer (150 pt into the screen) in root pixels";
    EXPECT_FLOAT_EQ(FakeAx::y, 430);
    EXPECT_EQ(h.app.highlight_element_rect, (RectF { -250, 200, 80, 30 }))
        << "the element at root pixel 200 lies 250 pt left of the main screen";
}

TEST(HighlightMode, OwnWindowsKeepTheHighlightAndNothingOrAThinElementHidesIt)
{
    HighlightApp h;
    h.highlight_on();
    h.pass();
    ASSERT_TRUE(h.window && h.window->visible);
    const auto placed = h.app.highlight_element_rect;
    struct Case {
        std::string element;
        bool visible;
        const char* why;
    };
    const Case cases[] = {
        { element_json(0, 0, 300, 70, int(getpid())), true, "the agent's own island keeps the last highlight" },
        { element_json(10, 10, 1, 50, 4321), false, "an element 1 pt wide hides the window" },
        { "", false, "nothing under the pointer hides it" },
        { R"({"element":{"role":"frame","x":5,"y":5},"path":"root"})", false, "no size hides it" },
    };
    // Each case first shows the ordinary element for 510 ms and then swaps in the case's element
    // for another 510 ms, so every case begins from a visible highlight and every swap is past the
    // 500 ms look at a resting pointer.
    for (const Case& c : cases) {
        // The pointer rests: each look comes 500 ms after the last.
        FakeAx::element = element_json(200, 400, 160, 60, 4321);
        h.clock.advance(510ms);
        h.pass();
        FakeAx::element = c.element;
        h.clock.advance(510ms);
        h.pass();
        EXPECT_EQ(h.window->visible, c.visible) << c.why;
        if (c.visible)
            EXPECT_EQ(h.app.highlight_element_rect, placed) << c.why;
        else
            EXPECT_FALSE(h.app.highlight_element_rect) << c.why;
    }
    EXPECT_TRUE(h.app.island.highlight_mode);
}

// A FakeWindow's renderer fails, so the first pass has to leave highlight mode, clear the Space
// hotkey and drop the window.
TEST(HighlightMode, AWindowThatCannotDrawEndsHighlightModeAndReleasesSpace)
{
    HighlightApp h;
    h.headless = false;
    h.highlight_on();
    h.pass();
    EXPECT_FALSE(h.app.island.highlight_mode);
    EXPECT_FALSE(h.app.space_hotkey_id) << "Space is not left grabbed for the whole desktop";
    EXPECT_FALSE(h.app.highlight_window.window);
}

TEST(HighlightKeys, SpaceStartsTheNoteReturnCopiesEscapeEnds)
{
    HighlightApp h;
    h.highlight_on();
    h.pass();
    ASSERT_TRUE(h.window);
    handle_overlay_event(h.app, key(key_a, "a"), h.clock.mono_now());
    EXPECT_FALSE(h.app.note_input) << "other keys do nothing before the note";
    // Space switches to the note: the capture document is asked for at depth 4, focus moves to the
    // highlight window and the frame grows to hold the card.
    handle_overlay_event(h.app, key(key_space, " "), h.clock.mono_now());
    EXPECT_TRUE(h.app.note_input);
    EXPECT_EQ(FakeAx::depth, 4) << "the note's document holds the element with its subtree";
    EXPECT_NE(h.app.last_capture.find("\"havrel.ax_element_capture\""), std::string::npos) << h.app.last_capture;
    EXPECT_NE(h.app.last_capture.find("\"Alpha\""), std::string::npos);
    EXPECT_FALSE(h.app.space_hotkey_id) << "the note takes Space from here on";
    EXPECT_TRUE(h.window->focused) << "and the keyboard";
    EXPECT_GT(h.window->frames.back().h, 30) << "the window grows by the card";
    // Six characters typed and then one repeated Backspace leave the five characters checked next.
    for (const char* typed : { "f", "i", "x", " ", "i", "t" })
        handle_overlay_event(h.app, key(key_a, typed), h.clock.mono_now());
    handle_overlay_event(h.app, key(key_backspace, {}, true), h.clock.mono_now());
    EXPECT_EQ(h.app.note_text, "fix i");
    const std::string capture = h.app.last_capture;
    // Return copies "User note:", the note, a blank line, "AXTree:" and the capture document, and
    // keeps the note open.
    handle_overlay_event(h.app, key(key_return, "\r"), h.clock.mono_now());
    ASSERT_EQ(h.copied.size(), 1u);
    EXPECT_EQ(h.copied[0], "User note:\nfix i\n\nAXTree:\n" + capture);
    EXPECT_TRUE(h.app.note_input) << "copying keeps the note";
    h.pass();
    EXPECT_EQ(h.app.last_capture, capture) << "no lookups while the note is typed";

    // Escape clears every piece of note state and hides the window.
    handle_overlay_event(h.app, key(key_escape), h.clock.mono_now());
    EXPECT_FALSE(h.app.island.highlight_mode);
    EXPECT_FALSE(h.app.note_input);
    EXPECT_TRUE(h.app.note_text.empty());
    EXPECT_TRUE(h.app.last_capture.empty());
    EXPECT_FALSE(h.window->visible);
}

// Polls until the condition holds, for at most 10 s.
template<typename Condition> bool wait_until(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(HighlightKeys, ReturnBeforeTheDocumentIsBuiltCopiesTheNoteWhenItComes)
{
    HighlightApp h;
    h.app.ax_query_mode = axtree::ElementQueries::Mode::OwnThread;
    std::mutex mutex;
    std::condition_variable released;
    bool hold = true;
    // Only the depth-4 lookup, the note's document, blocks until released; the hover lookups at
    // depth 0 answer at once, so the element is still found first.
    FakeAx::before_answer = [&](int32_t depth) {
        std::unique_lock lock(mutex);
        if (depth == 4)
            released.wait(lock, [&] { return !hold; });
    };
    h.highlight_on();
    ASSERT_TRUE(wait_until([&] {
        h.pass();
        return h.app.highlight_element_rect.has_value();
    })) << "the element found on the query thread";
    handle_overlay_event(h.app, key(key_space, " "), h.clock.mono_now());
    handle_overlay_event(h.app, key(key_a, "a"), h.clock.mono_now());
    // Return while the document is blocked copies nothing yet; the "b" typed after it must not
    // show up in what is copied later.
    handle_overlay_event(h.app, key(key_return, "\r"), h.clock.mono_now());
    EXPECT_TRUE(h.copied.empty()) << "the document is still being built";
    handle_overlay_event(h.app, key(key_a, "b"), h.clock.mono_now());
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    released.notify_all();
    // Each pass gives the app a chance to take the finished document and copy the note it held at
    // Return.
    ASSERT_TRUE(wait_until([&] {
        h.pass();
        return !h.copied.empty();
    }));
    ASSERT_EQ(h.copied.size(), 1u);
    EXPECT_EQ(h.copied[0], "User note:\na\n\nAXTree:\n" + h.app.last_capture) << "the note as it was at Return";
    EXPECT_NE(h.app.last_capture.find("\"Alpha\""), std::string::npos);
    h.app.ax_queries.reset();
    FakeAx::before_answer = nullptr;
}

TEST(HighlightKeys, EscapeOrClosingTheWindowLeavesHighlightMode)
{
    // The second event starts default-constructed and is turned into a close request for the
    // highlight window, so Escape and closing are checked against the same expectations.
    for (WindowEvent event : { key(key_escape), WindowEvent {} }) {
        HighlightApp h;
        h.highlight_on();
        h.pass();
        ASSERT_TRUE(h.window);
        if (event.kind != WindowEvent::Kind::Key) {
            event.window = WindowId::Highlight;
            event.kind = WindowEvent::Kind::CloseRequested;
        }
        handle_overlay_event(h.app, event, h.clock.mono_now());
        EXPECT_FALSE(h.app.island.highlight_mode);
        EXPECT_FALSE(h.app.space_hotkey_id);
        EXPECT_FALSE(h.window->visible);
        EXPECT_FALSE(h.app.highlight_throttle);
        EXPECT_TRUE(h.app.island_needs_redraw);
    }
}

TEST(HighlightKeys, AWindowDestroyedByAnotherClientComesBackWithTheNoteBeingTyped)
{
    HighlightApp h;
    h.highlight_on();
    h.pass();
    ASSERT_TRUE(h.window);
    handle_overlay_event(h.app, key(key_space, " "), h.clock.mono_now());
    handle_overlay_event(h.app, key(key_a, "a"), h.clock.mono_now());
    const RectF card_frame = h.window->frames.back();

    WindowEvent destroyed;
    destroyed.window = WindowId::Highlight;
    destroyed.kind = WindowEvent::Kind::Destroyed;
    // Going through `dispatch_event` as a real Destroyed notice: while a note is being typed, the
    // window is made again at once with the card's frame, shown and focused, and the note is kept.
    dispatch_event(h.app, destroyed, h.clock.mono_now());
    EXPECT_EQ(h.windows_made, 2) << "made again at once";
    ASSERT_TRUE(h.app.highlight_window.window && h.app.highlight_window.renderer);
    EXPECT_EQ(h.window->frames.back(), card_frame) << "around the element and its card";
    EXPECT_TRUE(h.window->visible);
    EXPECT_TRUE(h.window->focused) << "with the keyboard for the note";
    EXPECT_EQ(h.app.note_text, "a") << "the note goes on";

    // Without a note the window waits for the next lookup.
    handle_overlay_event(h.app, key(key_escape), h.clock.mono_now());
    h.highlight_on();
    dispatch_event(h.app, destroyed, h.clock.mono_now());
    EXPECT_FALSE(h.app.highlight_window.window);
    EXPECT_EQ(h.windows_made, 2);
    h.clock.advance(60ms);
    h.pass();
    EXPECT_EQ(h.windows_made, 3);
    EXPECT_TRUE(h.window->visible);
}

// A close request for the diagnostics window keeps the window and does not set the loop to exit.
TEST(DiagnosticsWindow, ClosingItDoesNothing)
{
    HighlightApp h;
    h.app.diagnostics_window.window = std::make_unique<FakeWindow>();
    WindowEvent close;
    close.window = WindowId::Diagnostics;
    close.kind = WindowEvent::Kind::CloseRequested;
    handle_overlay_event(h.app, close, h.clock.mono_now());
    EXPECT_TRUE(h.app.diagnostics_window.window);
    EXPECT_FALSE(h.app.loop.exit);
}

} // namespace
} // namespace havrel

namespace havrel {
namespace {

// The two pictures rendered headless at scale 2 with the bundled faces.
class OverlayGolden : public ::testing::Test {
protected:
    // One headless target, a renderer made on it (64 x 64 at scale 2) and the test fonts are
    // shared by the whole suite; SetUp fails each test if any of them is missing.
    static void SetUpTestSuite()
    {
        auto target = HeadlessTarget::create();
        ASSERT_TRUE(target.ok()) << "surfaceless EGL is needed for the pictures: " << target.error();
        s_target = target.release_value();
        auto renderer = create_renderer(*s_target, 64, 64, 2);
        ASSERT_TRUE(renderer.ok()) << renderer.error();
        s_renderer = renderer.release_value();
        s_fonts = testing::make_test_fonts();
    }
    static void TearDownTestSuite()
    {
        // The renderer goes first, as it was made on the target.
        s_renderer.reset();
        s_target.reset();
        s_fonts.reset();
    }
    void SetUp() override { ASSERT_TRUE(s_renderer && s_fonts); }

    // Resizes the shared renderer to the picture's size at scale 2 before drawing, so each golden
    // image has the window's size in pixels.
    static RgbaImage render(float width, float height, const std::vector<Instance>& picture)
    {
        resize_renderer(*s_renderer, width, height, 2);
        draw_frame(*s_renderer, picture, {}, std::nullopt);
        return s_target->read_pixels();
    }
    // Each fixture instance makes its own glyph atlas, on first use, from the shared renderer's
    // uploads and fonts.
    GlyphAtlas& atlas()
    {
        if (!m_atlas)
            m_atlas = std::make_unique<GlyphAtlas>(s_renderer->atlas_uploads(), *s_fonts);
        return *m_atlas;
    }

    static inline std::unique_ptr<HeadlessTarget> s_target;
    static inline std::unique_ptr<Renderer> s_renderer;
    static inline std::unique_ptr<FontLibrary> s_fonts;

private:
    std::unique_ptr<GlyphAtlas> m_atlas;
};

constexpr int golden_tolerance = 3;

TEST_F(OverlayGolden, TheDiagnosticsWindowIdleAndDrawing)
{
    AtlasTextSource text(atlas());
    EXPECT_TRUE(testing::matches_golden(render(120, 48, diagnostics_picture(text, 2, 120, 48, FrameStatistics {})),
        "app/diagnostics_idle_scale2", golden_tolerance));
    // The drawing case has a rate and a frame time to show, against the idle texts of the default
    // statistics.
    FrameStatistics drawing;
    drawing.animating = true;
    drawing.fps = 239.6f;
    drawing.frame_ms = 1.84f;
    EXPECT_TRUE(testing::matches_golden(render(120, 48, diagnostics_picture(text, 2, 120, 48, drawing)),
        "app/diagnostics_drawing_scale2", golden_tolerance));
}

TEST_F(OverlayGolden, TheHighlightWithItsNoteCard)
{
    AtlasTextSource text(atlas());
    HighlightScene scene;
    scene.element = { 400, 300, 120, 32 };
    scene.note_input = true;
    scene.geometry = NotchGeometry { 646, 0, 220, 32, 1512, 982, 2 };
    // The window is the note card's placement joined with the element, as the app would place it,
    // so the picture's coordinates fall inside the rendered size.
    scene.window = *highlight_window_placement(scene.element, true, 1512, 982).card;
    scene.window = union_rect(scene.window, scene.element);
    EXPECT_TRUE(testing::matches_golden(render(scene.window.w, scene.window.h, highlight_picture(text, 2, scene)),
        "app/highlight_empty_note_scale2", golden_tolerance));
    // A note longer than the card shows only its last characters with the cursor mark, as
    // note_line cuts it.
    scene.note = "The Save button stays grey after the form is valid; the check on the email field never "
                 "re-runs";
    EXPECT_TRUE(testing::matches_golden(render(scene.window.w, scene.window.h, highlight_picture(text, 2, scene)),
        "app/highlight_long_note_scale2", golden_tolerance));
}

} // namespace
} // namespace havrel
