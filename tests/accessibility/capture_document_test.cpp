// The element-capture document, built through the real tree client and bridge over the fake
// element source.
#include <fstream>
#include <sstream>

#include "accessibility/capture_document.h"
#include "fake_bridge.h"

namespace havrel::axtree {
namespace {

using namespace std::chrono_literals;
using ax::FakeElement;
using ax::FakeElementRef;

// Fixture with a fake application of pid 77 that holds a window, a toolbar and one button, nested
// so that a position query at (20, 20) walks root, window, toolbar, button. Tests reuse this tree,
// the fixture's clock and the tab store, and may change the fake elements after SetUp.
class CaptureDocumentTest : public ax::FakeBridgeTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first because it installs the fake sources and clock that the
        // registrations below go into.
        FakeBridgeTest::SetUp();
        // A fixed instant keeps the captured time equal byte for byte to the stored document.
        clock.set_utc(utc_from_unix(1767268800)); // 2026-01-01T12:00:00Z
        app = add_app(77, "Firefox Nightly");
        // The name and bundle identifier registered here are what the capture reports for the
        // application and what browser detection reads.
        elements->set_running_applications({ { 77, "Firefox Nightly", "org.mozilla.nightly" } });
        window = app->add_child();
        window->set_text("AXRole", "frame").set_text("AXTitle", "Docs").set_frame(0, 0, 800, 600);
        toolbar = window->add_child();
        toolbar->set_text("AXRole", "tool bar").set_frame(0, 0, 800, 40);
        button = toolbar->add_child();
        button->set_text("AXRole", "push button")
            .set_text("AXTitle", "Reload")
            .set_text("AXIdentifier", "reload-button");
        // The button's box spans x 10..40 and y 5..35, so (20, 20) falls on it, the deepest
        // element at that point.
        button->set_frame(10, 5, 30, 30).set_number("AXEnabled", 1);
    }

    // Runs the real position query and returns its result. On failure it records a test failure
    // and returns an empty result, so callers always get a value.
    ElementAtPositionResult point_at(float x, float y)
    {
        auto found = tree.get_element_at_position_with_path(x, y, 4);
        EXPECT_TRUE(found.ok()) << found.error().message;
        return found.ok() ? found.value() : ElementAtPositionResult {};
    }

    // Builds the capture text for a result and parses it back. The cursor defaults to (20, 20),
    // the point used by point_at. A parse failure is recorded and gives JSON null.
    Json capture(ElementAtPositionResult result, float x = 20, float y = 20)
    {
        const std::string text = capture_ax_element(tree, std::move(result), tabs, x, y, clock);
        auto json = parse_json(text);
        EXPECT_TRUE(json.ok()) << json.error();
        return json.ok() ? json.value() : Json(nullptr);
    }

    // Flattens the hierarchy entries into "path relationship" strings such as "root/0 ancestor",
    // so a whole hierarchy is checked with one vector comparison.
    static std::vector<std::string> relationships(const Json& document)
    {
        std::vector<std::string> list;
        for (const auto& entry : document["hierarchy"]["entries"])
            list.push_back(entry["path"].get<std::string>() + " " + entry["relationship"].get<std::string>());
        return list;
    }

    // The real tree client, which reads the fake sources that the base fixture installed.
    AXTree tree;
    BrowserTabStore tabs;
    // Kept so that tests can reshape the fake tree after SetUp, as the fallback test does with the
    // window.
    FakeElementRef app, window, toolbar, button;
};

// Reads an expected file from the test data directory in binary mode, so that line endings compare
// exactly. A missing file fails the test and yields an empty string.
std::string read_data(const char* name)
{
    std::ifstream in(std::string(HAVREL_TEST_DATA_DIR) + "/accessibility/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(CaptureDocumentTest, WholeDocumentOfAButtonInABrowser)
{
    {
        // The tab store is shared under its mutex. The lock's scope ends before the capture, which
        // reads the store itself.
        std::lock_guard lock(tabs.mutex);
        // The second tab is the active one, and its title holds quotes that the output must
        // escape.
        tabs.tabs["firefox"] = { { 1, 10, "https://a.example/", "A", false, std::nullopt },
            { 2, 10, "https://b.example/", "B \"quoted\"", true, std::nullopt } };
    }
    // The cursor given here differs from the point the element was found at, so the document's
    // cursor comes from these arguments.
    const std::string text = capture_ax_element(tree, point_at(20, 20), tabs, 20.25f, 0.1f, clock);
    EXPECT_EQ(text, read_data("capture_document.json"))
        << "keys in byte order at every level, two-space indentation, no final line feed:\n"
        << text;
}

TEST_F(CaptureDocumentTest, HierarchyCases)
{
    // Found by the position query: the target at the end of the path.
    EXPECT_EQ(relationships(capture(point_at(20, 20))),
        (std::vector<std::string> { "root root", "root/0 ancestor", "root/0/0 ancestor", "root/0/0/0 target" }));

    // Each case gives a path, the expected "path relationship" strings, the expected number of
    // parents, and a reason printed on failure.
    struct Case {
        const char* path;
        std::vector<std::string> entries;
        std::size_t parents;
        const char* why;
    } cases[] = {
        { "root", { "root target" }, 0, "the root alone is the target" },
        { "root/0/3", { "root root", "root/0 ancestor" }, 2,
            "the window has one child: the walk stops early and labels no ancestor as the target" },
        { "root/x/+0//0", { "root root", "root/0 ancestor", "root/0/0 target" }, 2,
            "pieces that are no index are dropped" },
    };
    // In every case the number of parents equals the number of entries not labelled target: 0 for
    // "root", 2 for "root/0/3", and 2 of 3 for the dropped-pieces path.
    for (const auto& c : cases) {
        // A hand-made result with the app's pid and a role that matches nothing, so the entries
        // follow the path's indices through the fake tree. For "root/x/+0//0" the indices are 0
        // and 0, which leads to root, the window and then the toolbar as target.
        ElementAtPositionResult result;
        result.element.pid = 77;
        result.element.role = "whatever";
        result.path = c.path;
        const Json document = capture(result);
        EXPECT_EQ(relationships(document), c.entries) << c.why;
        EXPECT_EQ(document["hierarchy"]["parents"].size(), c.parents) << c.why;
        // The path is echoed as given, even when pieces of it were dropped for the walk.
        EXPECT_EQ(document["hierarchy"]["path"], c.path);
        EXPECT_EQ(document["address"]["axPath"], c.path);
    }
    // "root" is dropped as the first piece, "x" and the empty piece are no index, and "+2" reads
    // as 2, which gives 2 and 5.
    EXPECT_EQ(path_indices("root/x/+2//5"), (std::vector<uint64_t> { 2, 5 }));
    // Only "1" survives: "5" is the first piece, the next piece is 2 to the 64th and overflows
    // uint64_t, and "-1" carries a minus sign.
    EXPECT_EQ(path_indices("5/1/18446744073709551616/-1"), (std::vector<uint64_t> { 1 }))
        << "the first piece is dropped whatever it is; beyond 64 bits and signs other than + are no index";
}

TEST_F(CaptureDocumentTest, ElementWithoutPidHasOneTargetEntry)
{
    ElementAtPositionResult result;
    result.element.title = "orphan";
    // Without a pid no application is read, so this path survives only as the single target
    // entry's path, at depth 0 and without a frame.
    result.path = "root/3/1";
    const Json document = capture(result);
    EXPECT_EQ(document["address"]["pid"], nullptr);
    EXPECT_EQ(document["address"]["application"], nullptr);
    EXPECT_EQ(document["browser"], nullptr);
    ASSERT_EQ(document["hierarchy"]["entries"].size(), 1u);
    const Json& entry = document["hierarchy"]["entries"][0];
    EXPECT_EQ(entry["path"], "root/3/1");
    EXPECT_EQ(entry["depth"], 0);
    EXPECT_EQ(entry["relationship"], "target");
    EXPECT_EQ(entry["address"]["frame"], nullptr);
    EXPECT_EQ(document["hierarchy"]["parents"], Json::array());
}

TEST_F(CaptureDocumentTest, TreeThatCannotBeFetchedFallsBackToTheTarget)
{
    // The result is taken while the tree is still sound, so the target keeps the data the position
    // query read.
    ElementAtPositionResult result = point_at(20, 20);
    window->set_frame(0, 0, std::nan(""), 1); // the application's tree cannot be encoded
    const Json document = capture(result);
    // Only the target entry remains, at its full path, while the application's name is still
    // reported.
    EXPECT_EQ(relationships(document), (std::vector<std::string> { "root/0/0/0 target" }));
    EXPECT_EQ(document["address"]["application"]["name"], "Firefox Nightly");
}

TEST_F(CaptureDocumentTest, BrowserNamesAndTabs)
{
    // Each case gives a bundle identifier, an application name, and the browser key expected, or
    // none for a non-browser.
    struct Case {
        const char* bundle;
        const char* name;
        std::optional<std::string> browser;
    } cases[] = {
        { "com.google.Chrome", "Google Chrome", "chrome" },
        { "", "Firefox Nightly", "firefox" },
        { "com.apple.Safari", "Safari", "safari" },
        { "", "safari and CHROME", "chrome" },
        { "org.gnome.Nautilus", "Files", std::nullopt },
    };
    // With an empty bundle the name decides. The mixed-case name holding both words gives
    // "chrome", so case is ignored and chrome wins over safari there.
    for (const auto& c : cases)
        EXPECT_EQ(detect_browser(c.bundle, c.name), c.browser) << c.bundle << " " << c.name;

    // Three tabs in one window. Both b and c are marked active, which tests which active tab is
    // chosen.
    const BrowserTab a { 1, 9, "https://a/", "a", false, std::nullopt };
    const BrowserTab b { 2, 9, "https://b/", "b", true, std::nullopt };
    const BrowserTab c { 3, 9, "https://c/", "c", true, std::nullopt };
    // Expected active ids: the first active tab (2 for a, b, c and 3 for a, c), the first tab when
    // none is active (1), and null for an empty list or no entry at all.
    struct TabCase {
        std::optional<std::vector<BrowserTab>> tabs;
        Json active_id;
    } tab_cases[] = { { std::vector { a, b, c }, 2 }, { std::vector { a, c }, 3 }, { std::vector { a }, 1 },
        { std::vector<BrowserTab> {}, nullptr }, { std::nullopt, nullptr } };
    for (const auto& t : tab_cases) {
        {
            std::lock_guard lock(tabs.mutex);
            // Clearing stops the previous case's tabs from leaking. A case without tabs leaves no
            // "firefox" key at all.
            tabs.tabs.clear();
            if (t.tabs)
                tabs.tabs["firefox"] = *t.tabs;
        }
        const Json document = capture(point_at(20, 20));
        EXPECT_EQ(document["browser"]["browser"], "firefox") << "the browser is named with or without tabs";
        const Json& active = document["browser"]["activeTab"];
        // A null activeTab is compared as null, otherwise its id is compared.
        EXPECT_EQ(active.is_null() ? Json(nullptr) : active["id"], t.active_id);
    }
    {
        std::lock_guard lock(tabs.mutex);
        // A copy of c with its flag cleared leaves the list without an active tab.
        BrowserTab inactive_c = c;
        inactive_c.active = false;
        tabs.tabs["firefox"] = { a, inactive_c };
    }
    EXPECT_EQ(capture(point_at(20, 20))["browser"]["activeTab"]["id"], 1) << "no active tab: the first";
}

TEST_F(CaptureDocumentTest, CapturedAtFractionsAndCursor)
{
    // Each case gives an offset after the base instant and the expected ending. The fraction gets
    // 0, 3, 6 or 9 digits: 250 ms shows 3, 1 µs shows 6 and 7 ns shows 9.
    struct Case {
        std::chrono::nanoseconds after;
        const char* ends_with;
    } cases[] = { { 0ns, "T12:00:00+00:00" }, { 250ms, "T12:00:00.250+00:00" }, { 1us, "T12:00:00.000001+00:00" },
        { 7ns, "T12:00:00.000000007+00:00" } };
    const UtcTime noon = utc_from_unix(1767268800);
    for (const auto& c : cases) {
        // The fake clock is moved before each capture, so every case reads its own instant.
        clock.set_utc(noon + c.after);
        const std::string at = capture(point_at(20, 20))["capturedAt"];
        EXPECT_EQ(at, std::string("2026-01-01") + c.ends_with);
    }
    // The cursor is passed as the 32-bit float 0.1 and a NaN for y, with both checked in the raw
    // text.
    const std::string text = capture_ax_element(tree, point_at(20, 20), tabs, 0.1f, std::nanf(""), clock);
    EXPECT_NE(text.find(R"("x": 0.10000000149011612)"), std::string::npos)
        << "the 32-bit value widened keeps its digits";
    EXPECT_NE(text.find(R"("y": null)"), std::string::npos) << "a coordinate that is not finite is null";
}

TEST_F(CaptureDocumentTest, CapturerReusesTheApplicationTreeWhileTheElementStays)
{
    // The capturer keeps the last application tree between calls and ages it by the fixture's
    // clock.
    ElementCapturer capturer(clock);
    const ElementAtPositionResult result = point_at(20, 20);
    capturer.capture(tree, result, tabs, 20, 20);
    // The number of batched reads of the application root after the first capture is the baseline
    // for the counts below.
    const int fetched = app->batch_reads();
    // Half a second stays under the age at which the tree is fetched again, as the last check
    // shows.
    clock.advance(500ms);
    const std::string again = capturer.capture(tree, result, tabs, 22, 21);
    EXPECT_EQ(app->batch_reads(), fetched) << "same element and path: no new tree from the application root";
    EXPECT_NE(again.find(R"("x": 22.0)"), std::string::npos) << "the cursor is always the current one";
    EXPECT_NE(again.find("12:00:00.500+00:00"), std::string::npos) << "and so is the time";

    ElementAtPositionResult other = result;
    // Changing only the path makes the kept tree unusable.
    other.path = "root/0/0";
    capturer.capture(tree, other, tabs, 20, 20);
    EXPECT_EQ(app->batch_reads(), fetched + 1) << "another path is another tree";
    // At the same instant the tree for the new path is reused. After the clock moves on by 1 s, to
    // 1.5 s after the start, the next capture fetches again, so the count ends at the baseline
    // plus 2.
    capturer.capture(tree, other, tabs, 20, 20);
    clock.advance(1s);
    capturer.capture(tree, other, tabs, 20, 20);
    EXPECT_EQ(app->batch_reads(), fetched + 2) << "after a second the tree is fetched again";
}

TEST(CaptureNote, OneSeparatorRule)
{
    // The note comes under its heading, then a blank line and the tree under its own heading. An
    // empty tree leaves the note part alone. An empty note keeps both the heading and the
    // separator.
    EXPECT_EQ(
        format_capture_note("fix this", "{\n  \"kind\": 1\n}"), "User note:\nfix this\n\nAXTree:\n{\n  \"kind\": 1\n}");
    EXPECT_EQ(format_capture_note("fix this", ""), "User note:\nfix this");
    EXPECT_EQ(format_capture_note("", "{}"), "User note:\n\n\nAXTree:\n{}");
}

} // namespace
} // namespace havrel::axtree
