// The accessibility capture end to end on Linux: a GTK 3 window on a private Xvfb, read over
// AT-SPI on a private session bus, and captured from the X server. The program runs itself
// again under dbus-run-session (see main below).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accessibility/atspi_source.h"
#include "accessibility/ax_bridge.h"
#include "accessibility/capture_document.h"
#include "accessibility/test_window.h"
#include "common/process.h"
#include "support/isolation.h"
#include "support/png_image.h"
#include "support/session_bus.h"
#include "support/temp_home.h"
#include "support/x11_capture.h"
#include "support/xvfb.h"

// Last: Xlib defines names such as None and Bool as macros.
#include <X11/Xlib.h>

namespace havrel::testing {
namespace {

using namespace std::chrono_literals;

// The window's requested origin on the screen; element boxes are checked against it plus the
// widget boxes.
constexpr int window_x = 120;
constexpr int window_y = 90;

// Copies a string returned by the ax calls and frees it with ax_free_string; null becomes nullopt,
// so EXPECT_FALSE(take(...)) means there was no answer.
std::optional<std::string> take(char* text)
{
    if (!text)
        return std::nullopt;
    std::string copy(text);
    ax_free_string(text);
    return copy;
}

// The accessibility bridge answers once the window's application has registered.
bool wait_for_application(pid_t pid)
{
    // GTK registers some time after the window starts, so the listing is polled every 100 ms for
    // up to 30 s; a failed listing counts as not yet registered.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto apps = axtree::AXTree().get_running_applications();
        if (apps.ok()) {
            for (const auto& app : apps.value()) {
                if (app.pid == pid)
                    return true;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Without a session bus libatspi cannot start: the same calls answer "not trusted" and
// "nothing", and the process goes on. libdbus reads the session bus address once per
// process, so the calls run in a child of their own with a bus address that leads nowhere.
TEST(AtspiWithoutSessionBus, AnswersNotTrustedAndNothing)
{
    // The temporary directory's "bus" entry is never created, so the address names a socket that
    // does not exist.
    TempDir nowhere;
    Command command;
    // Runs this same binary, filtered to the child test; HAVREL_AX_NO_BUS lets that test run
    // instead of skipping.
    command.program = "/proc/self/exe";
    command.args = { "--gtest_filter=AtspiWithoutSessionBusCalls.*" };
    command.env = { { "HAVREL_AX_NO_BUS", "1" },
        { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "bus").string() } };
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = std::chrono::milliseconds(120000);
    auto run = run_process(command);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run.value().status.success()) << run.value().out << run.value().err;
    // Requires the child to report exactly one passed test: a skip or a filter matching nothing
    // would also exit with success.
    EXPECT_NE(run.value().out.find("[  PASSED  ] 1 test"), std::string::npos) << run.value().out;
}

TEST(AtspiWithoutSessionBusCalls, InAChildWithoutBus)
{
    // In a normal run the session bus is real, so this test only runs when launched by the one
    // above.
    if (!std::getenv("HAVREL_AX_NO_BUS"))
        GTEST_SKIP() << "runs as the child of AtspiWithoutSessionBus";
    auto server = Xvfb::start(800, 600);
    ASSERT_TRUE(server.ok()) << server.error();
    // DISPLAY is set before the window starts, so both the window and the capture calls use the
    // private server.
    setenv("DISPLAY", server.value()->display().c_str(), 1);
    auto window = TestWindow::start(window_x, window_y);
    ASSERT_TRUE(window);

    EXPECT_FALSE(ax_check_permission());
    EXPECT_FALSE(ax_request_permission());
    // Alpha's centre on screen, taken as the requested origin plus the widget's box.
    const float cx = float(window_x + window->box("Alpha").centre_x());
    const float cy = float(window_y + window->box("Alpha").centre_y());
    EXPECT_FALSE(take(ax_get_element_at_position_with_path_json(cx, cy, 4)));
    EXPECT_FALSE(take(ax_get_element_at_position_json(cx, cy, 4)));
    EXPECT_EQ(axtree::AXTree().get_element_at_position_with_path(cx, cy, 4).error().kind,
        axtree::AXTreeError::Kind::NoElement);
    EXPECT_EQ(take(ax_get_running_applications_json()), "[]");
    EXPECT_EQ(ax_get_frontmost_pid(), -1);
    // A tree for a pid still answers, with an object holding only the pid.
    EXPECT_EQ(take(ax_get_tree_json(window->pid(), 4)), "{\"pid\":" + std::to_string(window->pid()) + "}");
    EXPECT_FALSE(take(ax_get_focused_element_json(2)));
    EXPECT_FALSE(take(ax_get_focused_element_role()));
    EXPECT_FALSE(ax_press_focused_element());
    EXPECT_EQ(take(ax_find_elements_json(window->pid(), "push button", nullptr, 5)), "[]");
    // A repeated check also answers false and the process keeps running.
    EXPECT_FALSE(ax_check_permission()) << "asked again, still no bus, still no abort";
}

class AtspiEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // main reruns the binary under dbus-run-session, which sets this variable.
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "main runs the tests under dbus-run-session";
        auto server = Xvfb::start(800, 600);
        ASSERT_TRUE(server.ok()) << server.error();
        xvfb = std::move(server.value());
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        window = TestWindow::start(window_x, window_y);
        ASSERT_TRUE(window);
        // A separate X connection, used for coordinate translation and captures.
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(wait_for_application(window->pid())) << "the GTK window never showed up on the accessibility bus";
    }

    void TearDown() override
    {
        // The connection closes first, while its server is still running; then the window, then
        // the server.
        if (display)
            XCloseDisplay(display);
        window.reset();
        xvfb.reset();
    }

    // Where the X server placed the widget: the window's origin on the root plus the
    // widget's box inside it.
    Box placed(const std::string& name)
    {
        int root_x = 0;
        int root_y = 0;
        ::Window child = 0;
        // Maps the window's (0, 0) to root coordinates; the child window output is not used.
        XTranslateCoordinates(display, window->xid(), DefaultRootWindow(display), 0, 0, &root_x, &root_y, &child);
        Box b = window->box(name);
        b.x += root_x;
        b.y += root_y;
        return b;
    }

    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<TestWindow> window;
    Display* display = nullptr;
    axtree::AXTree tree;
};

TEST_F(AtspiEndToEnd, ElementAtAButtonsCentreIsThatButton)
{
    const char* buttons[] = { "Alpha", "Beta", "Gamma" };
    // The buttons are listed in their child order, so index i is also the last step of the
    // expected path.
    for (int i = 0; i < 3; ++i) {
        const Box expected = placed(buttons[i]);
        EXPECT_EQ(expected.x, window_x + window->box(buttons[i]).x) << "the window sits where it asked to be";
        auto found = tree.get_element_at_position_with_path(float(expected.centre_x()), float(expected.centre_y()), 4);
        ASSERT_TRUE(found.ok()) << buttons[i] << ": " << found.error().message;
        const axtree::AXNode& e = found.value().element;
        EXPECT_EQ(e.role, "push button");
        EXPECT_EQ(e.title, buttons[i]);
        EXPECT_EQ(e.pid, window->pid());
        EXPECT_EQ(e.x, expected.x);
        EXPECT_EQ(e.y, expected.y);
        EXPECT_EQ(e.width, expected.width);
        EXPECT_EQ(e.height, expected.height);
        EXPECT_EQ(e.enabled, true);
        EXPECT_EQ(found.value().path, "root/0/0/" + std::to_string(i))
            << "application, window, the box holding the widgets, the button";
    }

    const Box entry = placed("entry");
    auto typed = tree.get_element_at_position_with_path(float(entry.centre_x()), float(entry.centre_y()), 4);
    ASSERT_TRUE(typed.ok()) << typed.error().message;
    EXPECT_EQ(typed.value().element.role, "text");
    EXPECT_EQ(typed.value().element.value, "typed text");
    EXPECT_EQ(typed.value().element.focused.has_value(), true) << "an entry can take the focus";

    // A point on the bare root window, outside the test window, gives NoElement rather than some
    // other element.
    auto nothing = tree.get_element_at_position_with_path(700, 500, 4);
    ASSERT_FALSE(nothing.ok()) << "the bare root window holds no application";
    EXPECT_EQ(nothing.error().kind, axtree::AXTreeError::Kind::NoElement);
}

TEST_F(AtspiEndToEnd, ApplicationTreeAndChildrenAtPath)
{
    auto root = tree.get_tree(window->pid(), 3);
    ASSERT_TRUE(root.ok()) << root.error().message;
    EXPECT_EQ(root.value().role, "application");
    EXPECT_EQ(root.value().title, "ax_test_window") << "GTK names the application after its program";
    ASSERT_TRUE(root.value().children);
    const axtree::AXNode& frame = (*root.value().children)[0];
    EXPECT_EQ(frame.role, "frame");
    EXPECT_EQ(frame.title, "havrel accessibility test");
    EXPECT_EQ(frame.x, window_x);

    // Depth 0 lists the direct children of the box that holds the widgets; a missing answer
    // becomes JSON null and fails the size check.
    auto children = parse_json(take(ax_get_children_at_path_json(window->pid(), "root/0/0", 0)).value_or("null"));
    ASSERT_TRUE(children.ok());
    ASSERT_EQ(children.value().size(), 5u) << children.value().dump();
    EXPECT_EQ(children.value()[1]["title"], "Beta");
    // Among the buttons, only Gamma's title contains "mm", so one match is expected out of at most
    // 10.
    auto found = parse_json(take(ax_find_elements_json(window->pid(), "push button", "mm", 10)).value_or("null"));
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_EQ(found.value()[0]["title"], "Gamma");
}

TEST_F(AtspiEndToEnd, CaptureDocumentOfAButtonValidates)
{
    const Box beta = placed("Beta");
    auto found = tree.get_element_at_position_with_path(float(beta.centre_x()), float(beta.centre_y()), 4);
    ASSERT_TRUE(found.ok()) << found.error().message;
    BrowserTabStore tabs;
    // An empty tab store; for a program that is not a browser the document's browser field is
    // null.
    const std::string text
        = axtree::capture_ax_element(tree, found.value(), tabs, float(beta.centre_x()), float(beta.centre_y()));
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const Json& doc = parsed.value();
    EXPECT_EQ(doc["kind"], "havrel.ax_element_capture");
    EXPECT_EQ(doc["address"]["role"], "push button");
    EXPECT_EQ(doc["address"]["title"], "Beta");
    EXPECT_EQ(doc["address"]["pid"], window->pid());
    EXPECT_EQ(doc["address"]["axPath"], "root/0/0/1");
    EXPECT_EQ(doc["address"]["application"]["name"], "ax_test_window");
    EXPECT_EQ(doc["browser"], nullptr);
    EXPECT_EQ(doc["cursor"]["x"], beta.centre_x());
    const Json& entries = doc["hierarchy"]["entries"];
    // Application, frame, the widget box and the button: four entries, three of them parents of
    // the target.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]["relationship"], "root");
    EXPECT_EQ(entries[0]["address"]["role"], "application");
    EXPECT_EQ(entries[1]["address"]["role"], "frame");
    EXPECT_EQ(entries[3]["relationship"], "target");
    EXPECT_EQ(entries[3]["address"]["title"], "Beta");
    EXPECT_EQ(entries[3]["address"]["frame"]["x"], beta.x);
    EXPECT_EQ(doc["hierarchy"]["parents"].size(), 3u);
    EXPECT_EQ(doc["selectors"]["ax"], (Json { "path:root/0/0/1", "push button", "push button[title=\"Beta\"]" }));
    EXPECT_EQ(doc["selectors"]["browserDomCss"]["candidates"], (Json { "[aria-label=\"Beta\"]", "[title=\"Beta\"]" }));
}

// read_png takes a path, so the bytes go to a temporary file; the capture's buffer is released
// with sc_free_data before decoding, and a failed decode yields an empty image.
RgbaImage decoded(uint8_t* png, intptr_t length)
{
    TempDir dir;
    const auto path = dir.path() / "capture.png";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png), length);
    }
    sc_free_data(png, length);
    auto image = read_png(path);
    EXPECT_TRUE(image.ok()) << image.error();
    return image.ok() ? image.value() : RgbaImage {};
}

TEST_F(AtspiEndToEnd, PngCaptureOfAFrameHoldsTheWindowsPixels)
{
    ASSERT_TRUE(sc_check_permission());
    // A reference shot of the window from the X server, compared pixel by pixel below.
    auto shot = capture_x11_window(display, window->xid());
    ASSERT_TRUE(shot.ok()) << shot.error();

    const Box gamma = placed("Gamma");
    auto found = tree.get_element_at_position_with_path(float(gamma.centre_x()), float(gamma.centre_y()), 0);
    ASSERT_TRUE(found.ok());
    const axtree::AXNode& e = found.value().element;
    intptr_t length = 0;
    ::testing::internal::CaptureStderr();
    // The region is the element's reported frame, in screen coordinates.
    uint8_t* png = sc_capture_region(float(*e.x), float(*e.y), float(*e.width), float(*e.height), &length);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(png, nullptr);
    const RgbaImage image = decoded(png, length);
    ASSERT_EQ(image.width, gamma.width);
    ASSERT_EQ(image.height, gamma.height);
    const Box inside = window->box("Gamma");
    // Only RGB is compared; capture pixel (x, y) matches window pixel (inside.x + x, inside.y +
    // y), because `inside` is the widget's box relative to the window.
    int differing = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* a = image.at(x, y);
            const uint8_t* b = shot.value().at(inside.x + x, inside.y + y);
            differing += a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
        }
    }
    EXPECT_EQ(differing, 0) << "the capture of the button's frame is the window's own pixels there";

    const Box swatch = placed("swatch");
    ::testing::internal::CaptureStderr();
    png = sc_capture_region(float(swatch.x), float(swatch.y), float(swatch.width), float(swatch.height), &length);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(png, nullptr);
    const RgbaImage colour = decoded(png, length);
    ASSERT_EQ(colour.width, swatch.width);
    for (int y = 0; y < colour.height; ++y) {
        for (int x = 0; x < colour.width; ++x) {
            const uint8_t* p = colour.at(x, y);
            // Every pixel of the swatch must have exactly this RGB.
            ASSERT_TRUE(p[0] == 0x33 && p[1] == 0x66 && p[2] == 0xcc)
                << "swatch pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        }
    }

    ::testing::internal::CaptureStderr();
    // On the 800 by 600 screen, a region spanning 760..860 by 560..660 clips to 40 by 40.
    png = sc_capture_region(760, 560, 100, 100, &length);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(png, nullptr) << "a region partly off the screen is clipped, not an error";
    const RgbaImage clipped = decoded(png, length);
    EXPECT_EQ(clipped.width, 40);
    EXPECT_EQ(clipped.height, 40);
    ::testing::internal::CaptureStderr();
    // A region wholly off the screen yields null and a length of 0.
    EXPECT_EQ(sc_capture_region(900, 900, 10, 10, &length), nullptr) << "wholly off the screen";
    EXPECT_EQ(length, 0);
    ::testing::internal::GetCapturedStderr();

    ::testing::internal::CaptureStderr();
    // The whole window's capture must match the reference shot in size.
    png = sc_capture_window(uint32_t(window->xid()), &length);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(png, nullptr);
    const RgbaImage whole = decoded(png, length);
    EXPECT_EQ(whole.width, shot.value().width);
    EXPECT_EQ(whole.height, shot.value().height);
}

TEST_F(AtspiEndToEnd, PermissionFollowsTheAccessibilityBusSwitch)
{
    // A new session starts with accessibility off; GTK 3 registers anyway.
    EXPECT_FALSE(ax_check_permission());
    EXPECT_FALSE(ax_check_permission()) << "checking never turns it on";
    // Check stays false, request turns it on, and the check then agrees.
    EXPECT_TRUE(ax_request_permission()) << "the request turns the bus's IsEnabled on";
    EXPECT_TRUE(ax_check_permission());
}

// A grid of many labels: the program's own search for the child at a point takes long there
// (it tries its children one by one), so the source learns the boxes of the grid's children
// and finds the child itself, checking it against the program each time. At scales 1 and 2.
class AtspiLearntBoxes : public ::testing::TestWithParam<int> {
protected:
    static constexpr int columns = 120; // the test window's labels per row
    static constexpr int grid_window_x = 0;
    static constexpr int grid_window_y = 60;
    // Where the program's own answers are part of the test: few enough labels that it answers
    // well within libatspi's bound of 800 ms on a busy machine.
    static constexpr int small_grid = 600;

    void SetUp() override
    {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "main runs the tests under dbus-run-session";
        scale = GetParam();
        // A large screen, so the grid's window fits at both scales.
        auto server = Xvfb::start(2600, 1100);
        ASSERT_TRUE(server.ok()) << server.error();
        xvfb = std::move(server.value());
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
    }

    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
        window.reset();
        xvfb.reset();
    }

    void start_grid(int n)
    {
        cells = n;
        // Rounded-up division: 3000 cells make 25 rows, 600 make 5.
        rows = (cells + columns - 1) / columns;
        std::vector<EnvChange> env;
        // GDK_SCALE is only set for scales other than 1.
        if (scale != 1)
            env.push_back({ "GDK_SCALE", std::to_string(scale) });
        window = TestWindow::start(grid_window_x, grid_window_y, cells, env);
        ASSERT_TRUE(window);
        ASSERT_TRUE(wait_for_application(window->pid())) << "the GTK window never showed up on the accessibility bus";
    }

    Box origin()
    {
        int root_x = 0;
        int root_y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display, window->xid(), DefaultRootWindow(display), 0, 0, &root_x, &root_y, &child);
        // Only the window's top-left on the root is used; width and height stay 0.
        return { root_x, root_y, 0, 0 };
    }

    // The centre of cell (column, row) on the screen, with the window's origin there.
    std::pair<float, float> centre(int column, int row, const Box& at)
    {
        const Box grid = window->box("grid");
        const double cw = double(grid.width) / columns;
        const double ch = double(grid.height) / rows;
        // Widget boxes are in GTK's logical units, so they are multiplied by the scale; the origin
        // is already in screen pixels. At scale 2, grid.x 10, cell width 20 and column 0: at.x +
        // 2·(10 + 10) = at.x + 40.
        return { float(at.x + scale * (grid.x + (column + 0.5) * cw)),
            float(at.y + scale * (grid.y + (row + 0.5) * ch)) };
    }

    // The name of the element under the centre of the cell, with its box holding the point.
    std::string name_at(int column, int row, const Box& at)
    {
        const auto [x, y] = centre(column, row, at);
        auto found = tree.get_element_at_position(x, y, 0);
        if (!found.ok())
            return "(nothing: " + found.error().message + ")";
        const axtree::AXNode& e = found.value();
        // The box must exist and hold the point, half-open on the right and bottom edges.
        if (!e.x || !e.y || !e.width || !e.height || x < *e.x || y < *e.y || x >= *e.x + *e.width
            || y >= *e.y + *e.height)
            return "(a box that does not hold the point)";
        return e.title.value_or("(no name)");
    }

    static std::string cell_name(int index) { return "cell " + std::to_string(index); }

    // The grid's first query finds the cell by the program's search (the last cell, which GTK
    // lists first) and has the boxes learnt.
    void learn_the_grid()
    {
        const int last = cells - 1;
        EXPECT_EQ(name_at(last % columns, last / columns, origin()), cell_name(last));
        // Waits up to 120 s for the learnt boxes to be ready.
        ASSERT_TRUE(ax::wait_for_learnt_boxes(120s)) << "the boxes of the grid's children are learnt";
    }

    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<TestWindow> window;
    Display* display = nullptr;
    axtree::AXTree tree;
    int scale = 1;
    int cells = 0;
    int rows = 0;
};

TEST_P(AtspiLearntBoxes, EveryCellIsFoundByTheLearntBoxes)
{
    // 3000 labels at scale 1; the small grid at scale 2.
    start_grid(scale == 1 ? 3000 : small_grid);
    learn_the_grid();
    // The counter is read before the queries; its growth must equal the number of cells asked.
    const auto before = ax::children_found_by_learnt_boxes();
    const Box at = origin();
    int asked = 0;
    // About six rows, each at columns 0, 41 and the last; cells past the count in the last row are
    // skipped.
    for (int row = 0; row < rows; row += std::max(1, rows / 6)) {
        for (int column : { 0, 41, columns - 1 }) {
            const int index = row * columns + column;
            if (index >= cells)
                continue;
            EXPECT_EQ(name_at(column, row, at), cell_name(index)) << "column " << column << ", row " << row;
            ++asked;
        }
    }
    EXPECT_EQ(ax::children_found_by_learnt_boxes() - before, std::uint64_t(asked))
        << "each cell came from the learnt boxes, without the program's search through the grid";
}

TEST_P(AtspiLearntBoxes, AfterTheWindowMovesEveryCellIsFoundWhereItIsNow)
{
    start_grid(small_grid);
    learn_the_grid();
    const Box was = origin();
    // Not by a whole cell, so that every learnt box is off.
    XMoveWindow(display, window->xid(), was.x + 37, was.y + 23);
    XSync(display, False);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Box at = origin();
    // Polls every 10 ms, for up to 30 s, until X reports the new origin.
    while ((at.x != was.x + 37 || at.y != was.y + 23) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        at = origin();
    }
    ASSERT_EQ(at.x, was.x + 37) << "the window moved from " << was.x << "," << was.y << " to " << at.x << "," << at.y;
    ASSERT_EQ(at.y, was.y + 23);
    // The first, middle and last rows, at columns 2 and 77.
    for (int row : { 0, rows / 2, rows - 1 }) {
        for (int column : { 2, 77 }) {
            const int index = row * columns + column;
            if (index >= cells)
                continue;
            EXPECT_EQ(name_at(column, row, at), cell_name(index))
                << "column " << column << ", row " << row << ": the cell there now, not the learnt one";
        }
    }
}

TEST_P(AtspiLearntBoxes, TwoCellsThatSwappedPlacesAreFoundInTheirNewPlaces)
{
    start_grid(small_grid);
    learn_the_grid();
    const int last = cells - 1;
    const Box at = origin();
    ASSERT_EQ(name_at(last % columns, last / columns, at), cell_name(last));
    // The signal tells the test window to swap its first and last labels.
    ASSERT_EQ(kill(window->pid(), SIGUSR1), 0);
    // The window says so in its title once the two labels are laid out in their new places.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool swapped = false;
    while (!swapped && std::chrono::steady_clock::now() < deadline) {
        char* title = nullptr;
        // The title is fetched on each poll and freed with XFree.
        if (XFetchName(display, window->xid(), &title) && title) {
            swapped = std::string(title).ends_with("(swapped)");
            XFree(title);
        }
        if (!swapped)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(swapped) << "the test window swapped its first and last labels";
    // After the swap, each spot must name the label there now.
    EXPECT_EQ(name_at(0, 0, at), cell_name(last)) << "the learnt box of the first cell no longer holds it";
    EXPECT_EQ(name_at(last % columns, last / columns, at), cell_name(0));
    EXPECT_EQ(name_at(1, 0, at), cell_name(1)) << "its neighbour stayed";
}

// Each test runs at scales 1 and 2, named "scale1" and "scale2".
INSTANTIATE_TEST_SUITE_P(Scales, AtspiLearntBoxes, ::testing::Values(1, 2),
    [](const ::testing::TestParamInfo<int>& info) { return "scale" + std::to_string(info.param); });

} // namespace
} // namespace havrel::testing

int main(int argc, char** argv)
{
    // The run under the session bus inherits the namespaces.
    havrel::testing::isolate_test_process();
    // When this returns a status, that status is this process's exit code; otherwise this process
    // is the run under the bus and goes on to the tests.
    if (auto status = havrel::testing::rerun_under_session_bus(argc, argv))
        return *status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
