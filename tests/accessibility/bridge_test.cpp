// The bridge over the fake element source: node form, tree depth, parallel sibling groups,
// paths, children at a path, element search, permissions and the capture log lines.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "accessibility/application_manager.h"
#include "accessibility/tree_builder.h"
#include "fake_bridge.h"

namespace havrel::ax {
namespace {

using namespace std::chrono_literals;

// A chain root -> a -> b -> c -> d with two children on every level.
FakeElementRef wide_tree(int levels)
{
    // Every node added below is a child of the same fake process (pid 7), and each level doubles:
    // wide_tree(5) holds 2+4+8+16+32 = 62 nodes below the root, so the tree is exactly 5 levels
    // deep.
    auto root = FakeElement::make(7);
    std::vector<FakeElementRef> level = { root };
    for (int l = 0; l < levels; ++l) {
        std::vector<FakeElementRef> next;
        for (auto& node : level) {
            for (int i = 0; i < 2; ++i) {
                auto child = node->add_child();
                // Titles name only the level and the position under the parent, so they repeat
                // across cousins: every second-level node is "n2.0" or "n2.1".
                child->set_text("AXTitle", "n" + std::to_string(l + 1) + "." + std::to_string(i));
                next.push_back(child);
            }
        }
        // After the last pass, level holds the 2^levels leaves, which get no children and are
        // never given titles beyond their own.
        level = std::move(next);
    }
    return root;
}

// Counts edges down to the deepest built descendant; a node with no children key and a node with
// an empty list both count 0, so the result measures how far the builder descended, not how many
// levels exist.
int tree_depth(const AXTreeNode& node)
{
    int deepest = 0;
    if (node.children) {
        for (const auto& child : *node.children)
            deepest = std::max(deepest, 1 + tree_depth(child));
    }
    return deepest;
}

TEST_F(FakeBridgeTest, DepthLimitBoundsTheTree)
{
    const auto root = wide_tree(5);
    struct Case {
        int64_t max_depth;
        int depth;
    } cases[] = { { -3, 0 }, { 0, 0 }, { 1, 1 }, { 2, 2 }, { 4, 4 }, { 9, 5 } };
    for (const auto& c : cases) {
        const AXTreeNode node
            = AXTreeBuilder(c.max_depth, 4, SiblingBuild::InOrder).buildTree(AXElementWrapper(root), 0);
        EXPECT_EQ(tree_depth(node), c.depth) << "maxDepth " << c.max_depth;
    }
    // The deepest built level carries no "children" key, and its children are never read.
    const auto fresh = wide_tree(2);
    // With limit 1, the root's children are built, but they are the deepest built level, so they
    // must not carry a children key.
    const AXTreeNode one = AXTreeBuilder(1, 4, SiblingBuild::InOrder).buildTree(AXElementWrapper(fresh), 0);
    ASSERT_TRUE(one.children);
    EXPECT_FALSE((*one.children)[0].children.has_value());
    // reads counts how often an attribute was read on the fake, which proves the limit stops the
    // read itself and does not just drop the result.
    EXPECT_EQ(fresh->children()[0]->reads("AXChildren"), 0) << "a node at the depth limit has its children left unread";
}

TEST_F(FakeBridgeTest, NodeFormLeavesAbsentFieldsOut)
{
    auto empty_children = FakeElement::make(3);
    empty_children->set_text("AXRole", "group");
    auto unreadable = FakeElement::make(3);
    unreadable->fail("AXChildren");
    auto half_frame = FakeElement::make(3);
    // Each setter returns the element for chaining; fail makes the AXSize read fail, so only half
    // of the frame can be read.
    half_frame->set("AXPosition", Point { 1, 2 }).fail("AXSize");
    auto number_value = FakeElement::make(3);
    number_value->set_number("AXValue", 42).set_text("AXTitle", "slider");
    auto attributed = FakeElement::make(3);
    // Neither an OtherValue title nor a Number role is a plain string, so neither becomes a text
    // field.
    attributed->set("AXTitle", OtherValue {}).set("AXRole", Number { 1 });
    auto booleans = FakeElement::make(3);
    // AXSelected holds the text "yes", which is not a number, so no selected key appears at all.
    booleans->set_number("AXEnabled", 1).set_number("AXFocused", 0).set_text("AXSelected", "yes");

    struct Case {
        FakeElementRef element;
        const char* json;
        const char* why;
    } cases[] = {
        { empty_children, R"({"role":"group","pid":3})", "an empty child list gives no children key" },
        { unreadable, R"({"pid":3})", "unreadable children give no children key" },
        { half_frame, R"({"pid":3})", "a position without a size gives none of the four coordinates" },
        { number_value, R"({"title":"slider","pid":3})", "a number AXValue is not a value text" },
        { attributed, R"({"pid":3})", "only plain strings are texts" },
        { booleans, R"({"enabled":true,"focused":false,"pid":3})", "booleans come from numbers only" },
    };
    // buildTreeJSON returns an optional text, and every case here must encode; the absent fields
    // show up only in the text itself.
    for (const auto& c : cases) {
        auto text = AXTreeBuilder(4, 4, SiblingBuild::InOrder).buildTreeJSON(AXElementWrapper(c.element));
        ASSERT_TRUE(text) << c.why;
        EXPECT_EQ(*text, c.json) << c.why;
    }
}

TEST_F(FakeBridgeTest, NodeKeysComeInFieldOrderAndReadBackInAnyOrder)
{
    auto element = FakeElement::make(12);
    // Attributes are set in a scrambled order; the expected text follows the node's field order
    // instead, AXLabelValue maps to the key "label", and the integer 2 is written as 2.0.
    element->set_text("AXSubrole", "s").set_text("AXRole", "r").set_frame(1.5, 2, 30, 40).set_number("AXSelected", 1);
    element->set_text("AXLabelValue", "l").set_text("AXHelp", "h").set_text("AXIdentifier", "i");
    element->add_child()->set_text("AXTitle", "kid");
    auto text = AXTreeBuilder(2, 4, SiblingBuild::InOrder).buildTreeJSON(AXElementWrapper(element));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
        R"({"role":"r","identifier":"i","label":"l","help":"h","subrole":"s","x":1.5,"y":2.0,"width":30.0,)"
        R"("height":40.0,"selected":true,"children":[{"title":"kid","pid":12}],"pid":12})");

    // Decoding skips the unknown key "extra" with its nested array and object, takes keys in any
    // order, and turns "children":[] into a present but empty list.
    auto decoded = AXTreeNode::decode(parse_json(R"({"pid":12,"extra":[1,{"x":2}],"role":"r","children":[]})").value());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value().role, "r");
    ASSERT_TRUE(decoded.value().children);
    EXPECT_TRUE(decoded.value().children->empty());
    // The map form's dump lists keys in name order (children, pid, role), unlike the field order
    // of the encoded text.
    EXPECT_EQ(decoded.value().toDictionary().dump(), R"({"children":[],"pid":12,"role":"r"})")
        << "an empty children list stays an empty list in the map form";
    EXPECT_EQ(AXTreeNode::coding_key("windowId"), AXTreeNode::CodingKeys::windowId);
    EXPECT_FALSE(AXTreeNode::coding_key("WindowId").has_value()) << "keys match exactly";
}

TEST_F(FakeBridgeTest, NonFiniteCoordinateFailsTheEncoding)
{
    // add_app registers a root element for pid 5 with the fake source; an infinite width makes the
    // whole tree text absent rather than partly written.
    auto root = add_app(5);
    root->set_frame(0, 0, std::numeric_limits<double>::infinity(), 10);
    EXPECT_FALSE(take(ax_get_tree_json(5, 2)).has_value());
    root->set_frame(0, 0, 10, 10);
    root->add_child()->set_frame(std::nan(""), 0, 1, 1);
    EXPECT_FALSE(take(ax_get_tree_json(5, 2)).has_value()) << "a child's NaN fails the whole text";
    // At depth 0 only the application node is built, so the child's NaN frame is never read and
    // the text encodes.
    EXPECT_TRUE(take(ax_get_tree_json(5, 0)).has_value()) << "the child is not built at depth 0";
}

TEST_F(FakeBridgeTest, MultipleAttributeReadKeepsTheLaterOfTwinNamesAndDropsFailures)
{
    auto element = FakeElement::make(1);
    element->set_text("AXTitle", "t").fail("AXRole");
    // AXTitle is asked for twice and AXNone does not exist; the map still has three keys, one per
    // distinct name, with failures kept as error markers.
    const auto map = AXElementWrapper(element).getMultipleAttributes({ "AXTitle", "AXRole", "AXTitle", "AXNone" });
    EXPECT_EQ(map.size(), 3u) << "failing attributes hold the error marker in the map";
    EXPECT_TRUE(std::holds_alternative<OtherValue>(map.at("AXRole")));
    // fail_batch makes the whole multiple-attribute read fail, which yields an empty map rather
    // than a map of markers.
    element->fail_batch();
    EXPECT_TRUE(AXElementWrapper(element).getMultipleAttributes({ "AXTitle" }).empty());
    // Limit 0 builds the root alone, and with the batch failing, no field but the pid is filled.
    const AXTreeNode node = AXTreeBuilder(0, 4, SiblingBuild::InOrder).buildTree(AXElementWrapper(element), 0);
    AXTreeNode only_pid;
    only_pid.pid = 1;
    EXPECT_EQ(node, only_pid) << "a failed batch leaves every field absent but the pid";
}

TEST_F(FakeBridgeTest, FrameReadsTheSizeOnlyAfterAPosition)
{
    // The size is set but the position is absent; getFrame must stop before reading AXSize, as the
    // zero read count checks.
    auto element = FakeElement::make(1);
    element->set("AXSize", Size { 3, 4 });
    EXPECT_FALSE(AXElementWrapper(element).getFrame().has_value());
    EXPECT_EQ(element->reads("AXSize"), 0);
    element->set("AXPosition", Point { 1, 2 });
    EXPECT_EQ(AXElementWrapper(element).getFrame(), (Rect { { 1, 2 }, { 3, 4 } }));
    EXPECT_FALSE(AXElementWrapper(element).isEnabled()) << "absent reads as false";
}

// Records which threads read the children of a parent; every child waits until all its
// siblings have started, so a parallel build must run them on several threads at once.
struct SiblingProbe {
    // Hooks every child's batch read, so the probe must outlive the build: each callback captures
    // this.
    explicit SiblingProbe(FakeElementRef parent, bool rendezvous)
        : m_count(parent->children().size())
    {
        for (std::size_t i = 0; i < m_count; ++i) {
            parent->children()[i]->on_batch_read([this, rendezvous, i] { arrive(rendezvous, i); });
        }
    }

    std::set<std::thread::id> threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    // Called on whichever thread reads the child; it records that thread and, in rendezvous mode,
    // holds that thread until the ordering below is met.
    void arrive(bool rendezvous, std::size_t index)
    {
        std::unique_lock lock(m_mutex);
        m_threads.insert(std::this_thread::get_id());
        ++m_arrived;
        m_changed.notify_all();
        if (!rendezvous)
            return;
        // Later children finish first: child i waits for every later sibling to arrive.
        m_changed.wait_for(lock, 5s, [&] { return m_arrived >= m_count; });
        // With 4 children, child 3 needs 0 finished siblings and goes first, child 2 needs 1, and
        // child 0 needs 3, so completion runs in reverse child order.
        m_changed.wait_for(lock, 5s, [&] { return m_done_after(index); });
        ++m_done;
        m_changed.notify_all();
    }
    // index is below m_count, so m_count - 1 - index never wraps below zero.
    bool m_done_after(std::size_t index) const { return m_done >= m_count - 1 - index; }

    std::size_t m_count;
    // mutable so the const threads() can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::thread::id> m_threads;
    std::size_t m_arrived = 0;
    std::size_t m_done = 0;
};

// All children share pid 9 and carry the titles "child 0", "child 1" and so on, so the order of a
// built list can be read back.
FakeElementRef parent_of(int children)
{
    auto parent = FakeElement::make(9);
    for (int i = 0; i < children; ++i)
        parent->add_child()->set_text("AXTitle", "child " + std::to_string(i));
    return parent;
}

// An absent children key gives an empty list and an absent title gives "?", so a missing field
// shows up as a mismatch instead of a crash.
std::vector<std::string> child_titles(const AXTreeNode& node)
{
    std::vector<std::string> titles;
    for (const auto& child : node.children.value_or(std::vector<AXTreeNode> {}))
        titles.push_back(child.title.value_or("?"));
    return titles;
}

TEST_F(FakeBridgeTest, SmallSiblingGroupsAndTheLastLevelAreBuiltOnTheCallingThread)
{
    const auto caller = std::set<std::thread::id> { std::this_thread::get_id() };
    {
        auto parent = parent_of(3);
        SiblingProbe probe(parent, false);
        // The two-argument builder leaves the sibling build mode to its default, which spreads
        // four siblings over worker threads in ParallelSiblingsComeOutInChildOrder.
        AXTreeBuilder(4, 4).buildTree(AXElementWrapper(parent), 0);
        EXPECT_EQ(probe.threads(), caller) << "three children are below the threshold";
    }
    {
        auto parent = parent_of(50);
        SiblingProbe probe(parent, false);
        // Starting at depth 3 with limit 4, the 50 children sit on the last built level, which
        // stays on the calling thread however many siblings there are.
        AXTreeBuilder(4, 4).buildTree(AXElementWrapper(parent), 3);
        EXPECT_EQ(probe.threads(), caller) << "the last level with children is built in order";
    }
}

TEST_F(FakeBridgeTest, ParallelSiblingsComeOutInChildOrder)
{
    // The rendezvous needs siblings running at once; on one core it would only run into its
    // timeouts.
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core";
    auto parent = parent_of(4);
    SiblingProbe probe(parent, true);
    const AXTreeNode node = AXTreeBuilder(4, 4).buildTree(AXElementWrapper(parent), 0);
    EXPECT_GT(probe.threads().size(), 1u) << "four children at depth 0 are spread over worker threads";
    EXPECT_EQ(child_titles(node), (std::vector<std::string> { "child 0", "child 1", "child 2", "child 3" }))
        << "later children finished first, yet the list keeps child order";
}

TEST_F(FakeBridgeTest, SourceWithoutConcurrentReadsBuildsInOrder)
{
    // The fake source reports that it cannot take concurrent reads, so the default builder must
    // fall back to one thread even for eight siblings.
    elements->set_concurrent_reads(false);
    auto parent = parent_of(8);
    SiblingProbe probe(parent, false);
    const AXTreeNode node = AXTreeBuilder(4, 4).buildTree(AXElementWrapper(parent), 0);
    EXPECT_EQ(probe.threads(), std::set<std::thread::id> { std::this_thread::get_id() });
    EXPECT_EQ(child_titles(node).size(), 8u);
}

TEST_F(FakeBridgeTest, RunningApplicationsLeaveOutNamelessOnesAndAbsentBundleIds)
{
    // Each entry is pid, name and bundle id; pid 11 has no name and is dropped, and pid 12 has no
    // bundle id and gets no bundle_id key.
    elements->set_running_applications(
        { { 10, "Editor", "org.example.Editor" }, { 11, std::nullopt, "x.y" }, { 12, "Shell", std::nullopt } });
    EXPECT_EQ(take(ax_get_running_applications_json()),
        R"([{"bundle_id":"org.example.Editor","name":"Editor","pid":10},{"name":"Shell","pid":12}])");
    elements->set_running_applications({});
    EXPECT_EQ(take(ax_get_running_applications_json()), "[]");

    // A nameless frontmost application gives -1, as if there were none.
    elements->set_frontmost(RunningApplication { 12, std::nullopt, std::nullopt });
    EXPECT_EQ(ax_get_frontmost_pid(), -1) << "a frontmost application without a name counts as none";
    elements->set_frontmost(RunningApplication { 12, "Shell", std::nullopt });
    EXPECT_EQ(ax_get_frontmost_pid(), 12);
}

// An application window at (100, 100) 200x100 with a toolbar of two buttons and a list.
struct Window {
    FakeElementRef app, window, toolbar, ok, cancel;
};

Window make_window(FakeBridgeTest&, FakeElementRef app)
{
    Window w { app, app->add_child(), nullptr, nullptr, nullptr };
    w.window->set_text("AXRole", "frame").set_frame(100, 100, 200, 100);
    // This label keeps the toolbar at child index 1, so the toolbar's path is root/0/1 and
    // Cancel's is root/0/1/1.
    w.window->add_child()->set_text("AXRole", "label").set_frame(100, 100, 200, 20);
    w.toolbar = w.window->add_child();
    w.toolbar->set_text("AXRole", "tool bar").set_frame(100, 150, 200, 50);
    w.ok = w.toolbar->add_child();
    w.ok->set_text("AXRole", "push button").set_text("AXTitle", "OK").set_frame(100, 150, 100, 50);
    w.cancel = w.toolbar->add_child();
    w.cancel->set_text("AXRole", "push button").set_text("AXTitle", "Cancel").set_frame(200, 150, 100, 50);
    return w;
}

TEST_F(FakeBridgeTest, ElementAtPositionCarriesItsPathFromTheApplication)
{
    const Window w = make_window(*this, add_app(40));
    // The point (250.5, 175) lies inside Cancel's frame, x 200 to 300 and y 150 to 200; the last
    // argument is the build depth of the returned node.
    const Json found = parsed(take(ax_get_element_at_position_with_path_json(250.5f, 175, 4)));
    EXPECT_EQ(found["path"], "root/0/1/1");
    EXPECT_EQ(found["element"]["title"], "Cancel");
    EXPECT_EQ(found["element"]["pid"], 40);

    EXPECT_FALSE(take(ax_get_element_at_position_with_path_json(5, 5, 4))) << "nothing under the point";
    EXPECT_FALSE(take(ax_get_element_at_position_json(5, 5, 4)));
    EXPECT_EQ(parsed(take(ax_get_element_at_position_json(120, 160, 0)))["title"], "OK");

    // An element whose parent does not list it: the path starts at that element.
    auto stray = FakeElement::make(40);
    // The stray element names the toolbar as its parent, but the toolbar does not list it, so no
    // index can be found above it.
    stray->set_text("AXTitle", "stray").set_frame(0, 0, 10, 10).set_parent_only(w.toolbar);
    // The hit test now returns the stray for any point.
    elements->system_wide_fake()->set_hit_test([&](float, float) -> ElementRef { return stray; });
    EXPECT_EQ(parsed(take(ax_get_element_at_position_with_path_json(1, 1, 4)))["path"], "root");
}

TEST_F(FakeBridgeTest, PositionQueryReusesAnUnchangedElementForASecond)
{
    const Window w = make_window(*this, add_app(40));
    auto first = take(ax_get_element_at_position_with_path_json(120, 160, 4));
    // batch_reads counts attribute batches on OK, which tells whether its node was built again.
    const int built = w.ok->batch_reads();
    EXPECT_EQ(take(ax_get_element_at_position_with_path_json(130, 170, 4)), first);
    EXPECT_EQ(w.ok->batch_reads(), built) << "the pointer moved within the same element: its node is reused";

    // clock is the fixture's fake clock; one second is the age at which a reused node is built
    // again.
    clock.advance(1s);
    take(ax_get_element_at_position_with_path_json(130, 170, 4));
    EXPECT_EQ(w.ok->batch_reads(), built + 1) << "after a second the node is built again";

    // Width 90 still covers x = 130, so the same element is hit, but its changed frame forces a
    // fresh build at once.
    w.ok->set_frame(100, 150, 90, 50);
    auto moved = parsed(take(ax_get_element_at_position_with_path_json(130, 170, 4)));
    EXPECT_EQ(moved["element"]["width"], 90.0) << "a changed frame is built again at once";
    EXPECT_EQ(parsed(take(ax_get_element_at_position_with_path_json(250, 170, 4)))["element"]["title"], "Cancel");
    EXPECT_EQ(parsed(take(ax_get_element_at_position_with_path_json(130, 170, 1)))["element"]["title"], "OK")
        << "another depth is another query";
}

TEST_F(FakeBridgeTest, ChildrenAtPath)
{
    const Window w = make_window(*this, add_app(40));
    // Depth 0 gives each child without its own children key.
    const auto toolbar_children = take(ax_get_children_at_path_json(40, "root/0/1", 0));
    ASSERT_TRUE(toolbar_children);
    EXPECT_EQ(*toolbar_children,
        R"([{"role":"push button","title":"OK","x":100.0,"y":150.0,"width":100.0,"height":50.0,"pid":40},)"
        R"({"role":"push button","title":"Cancel","x":200.0,"y":150.0,"width":100.0,"height":50.0,"pid":40}])");
    struct Case {
        const char* path;
        std::optional<std::string> same_as;
        const char* why;
    } cases[] = {
        { "0/1", toolbar_children, "root is optional" },
        { "root//0/root/1/", toolbar_children, "empty and root pieces are skipped anywhere" },
        { "+0/+1", toolbar_children, "a leading plus is a number" },
        { "root/x", std::nullopt, "a piece that is not a number" },
        { "-1", std::nullopt, "a negative index" },
        { "root/0/2", std::nullopt, "an index equal to the child count" },
        { "root/0/99999999999999999999", std::nullopt, "beyond 64 bits" },
        { "root/0/1/0", "[]", "an element without children" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(take(ax_get_children_at_path_json(40, c.path, 0)), c.same_as) << c.path << ": " << c.why;
    // An empty path means the application itself, just as "root" does.
    EXPECT_EQ(take(ax_get_children_at_path_json(40, "", 0)), take(ax_get_children_at_path_json(40, "root", 0)));
    // "/" holds only empty pieces, so it also names the application, whose one child is the
    // window.
    EXPECT_EQ(parsed(take(ax_get_children_at_path_json(40, "/", 0))).size(), 1u) << "the application's window";
    EXPECT_FALSE(take(ax_get_children_at_path_json(40, nullptr, 0)));
}

TEST_F(FakeBridgeTest, FindElements)
{
    auto app = add_app(40);
    make_window(*this, app);
    // A chain 20 levels deep below the application, a button on every level.
    FakeElementRef node = app;
    for (int depth = 1; depth <= 20; ++depth) {
        node = node->add_child();
        node->set_text("AXRole", "push button").set_text("AXTitle", "deep " + std::to_string(depth));
    }
    const Json buttons = parsed(take(ax_find_elements_json(40, "push button", nullptr, 100)));
    // Buttons on chain levels 1 to 15 are found and none below; OK coming before "deep 1" shows a
    // depth-first walk in child order, since the window is visited before the chain.
    ASSERT_EQ(buttons.size(), 2u + 15u) << "two in the window and the chain down to depth 15";
    EXPECT_EQ(buttons[0]["title"], "OK");
    EXPECT_EQ(buttons.back()["title"], "deep 15") << "depth 16 and below is never visited";
    // The last argument caps the number of matches returned.
    EXPECT_EQ(parsed(take(ax_find_elements_json(40, "push button", nullptr, 3))).size(), 3u);
    EXPECT_EQ(take(ax_find_elements_json(40, "push button", nullptr, 0)), "[]");
    EXPECT_EQ(take(ax_find_elements_json(40, nullptr, nullptr, 10)), "[]") << "no filter matches nothing";

    // A title filter alone matches by substring: "ance" is found inside "Cancel".
    const Json titled = parsed(take(ax_find_elements_json(40, nullptr, "ance", 10)));
    ASSERT_EQ(titled.size(), 1u);
    EXPECT_EQ(titled[0]["title"], "Cancel");
    EXPECT_EQ(parsed(take(ax_find_elements_json(40, "tool bar", nullptr, 10)))[0]["children"].size(), 2u)
        << "a match comes with its direct children";
    EXPECT_EQ(take(ax_find_elements_json(40, "push button", "cancel", 10)), "[]") << "the title test is case-sensitive";
}

TEST_F(FakeBridgeTest, WindowsFocusAndPress)
{
    auto app = add_app(40);
    const Window w = make_window(*this, app);
    // AXWindows lists the application's windows; pid 41 has no application, which gives an empty
    // list rather than no text.
    app->set("AXWindows", std::vector<ElementRef> { w.window });
    EXPECT_EQ(parsed(take(ax_get_windows_json(40, 0))).size(), 1u);
    EXPECT_EQ(take(ax_get_windows_json(41, 0)), "[]") << "a process without windows";
    // No AXFocusedWindow is set yet, so there is no text.
    EXPECT_FALSE(take(ax_get_focused_window_json(40, 1)));
    app->set("AXFocusedWindow", ElementRef(w.window));
    EXPECT_EQ(parsed(take(ax_get_focused_window_json(40, 0)))["role"], "frame");

    EXPECT_FALSE(take(ax_get_focused_element_role()));
    EXPECT_FALSE(ax_press_focused_element());
    elements->system_wide_fake()->set("AXFocusedUIElement", ElementRef(w.ok));
    EXPECT_EQ(take(ax_get_focused_element_role()), "push button");
    EXPECT_EQ(parsed(take(ax_get_focused_element_json(0)))["title"], "OK");
    // The fake records each press attempt, allowed or not, which is why AXPress appears twice
    // below.
    EXPECT_FALSE(ax_press_focused_element()) << "the element does not allow the action";
    w.ok->allow_action("AXPress");
    EXPECT_TRUE(ax_press_focused_element());
    EXPECT_EQ(w.ok->performed(), (std::vector<std::string> { "AXPress", "AXPress" }));
}

TEST_F(FakeBridgeTest, ProcessWithoutApplicationStillGivesANode)
{
    // Even without an application behind the pid, the tree is a node carrying only that pid.
    EXPECT_EQ(take(ax_get_tree_json(4242, 3)), R"({"pid":4242})");
    // Both free functions accept null.
    ax_free_string(nullptr);
    sc_free_data(nullptr, 0);
}

TEST_F(FakeBridgeTest, PermissionCheckNeverPrompts)
{
    // With trust off, a check must not open a prompt, while a request opens exactly one.
    elements->set_trusted(false);
    EXPECT_FALSE(ax_check_permission());
    EXPECT_EQ(elements->prompts(), 0);
    EXPECT_FALSE(ax_request_permission());
    EXPECT_EQ(elements->prompts(), 1);
    // Now a prompt grants trust, so the request succeeds and later checks see it.
    elements->set_prompt_grants(true);
    EXPECT_TRUE(ax_request_permission());
    EXPECT_TRUE(ax_check_permission());
    // Screen capture permission is kept apart from element access.
    screen->set_permitted(false);
    EXPECT_FALSE(sc_check_permission());
}

TEST_F(FakeBridgeTest, RegionCaptureWithoutImageLogsEachStep)
{
    screen->set_region_image(std::nullopt);
    // Preset to 77 so the test proves that a failed capture resets the length to 0.
    intptr_t length = 77;
    ::testing::internal::CaptureStderr();
    uint8_t* png = sc_capture_region(1.5f, 2, 30, 40, &length);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(png, nullptr);
    EXPECT_EQ(length, 0);
    // Coordinates are printed with six decimals, and each step logs once, outer call first.
    EXPECT_EQ(log,
        "[sc_capture_region] Capturing at (1.500000, 2.000000) size 30.000000x40.000000\n"
        "[captureScreenRegion] Capturing region: (1.500000, 2.000000) 30.000000x40.000000\n"
        "[captureScreenRegion] CGWindowListCreateImage returned nil\n"
        "[sc_capture_region] captureScreenRegion returned nil\n");
}

TEST_F(FakeBridgeTest, WindowCaptureGivesPngBytes)
{
    // The log prints this window id in decimal, as 4194311.
    screen->set_window_image(0x400007, ScreenImage { 2, 1, { 255, 0, 0, 0, 0, 255 } });
    intptr_t length = 0;
    ::testing::internal::CaptureStderr();
    uint8_t* png = sc_capture_window(0x400007, &length);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(png, nullptr);
    ASSERT_GT(length, 8);
    // Every PNG starts with the standard 8-byte signature.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(png), 8), "\x89PNG\r\n\x1a\n");
    const std::string bytes = std::to_string(length);
    // Both the inner and the outer step report the same byte count as the returned length.
    EXPECT_EQ(log,
        "[sc_capture_window] Capturing window ID: 4194311\n"
        "[captureWindow] Capturing window ID: 4194311\n"
        "[captureWindow] Got CGImage: 2x1\n"
        "[captureWindow] Returning "
            + bytes + " bytes of PNG data\n[sc_capture_window] Got " + bytes + " bytes of PNG data\n");
    // Hands back the buffer with its length after the checks.
    sc_free_data(png, length);
}

} // namespace
} // namespace havrel::ax
