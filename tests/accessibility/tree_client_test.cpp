// The tree client: taking over the bridge's texts, strict reading of the records, the
// nesting limit and the node writer.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "accessibility/tree_client.h"

namespace havrel::axtree {
namespace {

// The texts the fake bridge answers with, and how often it released one.
struct FakeBridge {
    // The text every bridge call answers with. A null makes every call return null.
    static inline const char* answer = nullptr;
    // Counts release calls. TearDown compares this count with `calls`.
    static inline int frees = 0;
    static inline int calls = 0;

    // Each answer is a fresh heap copy, so release can free it. A call is counted even when it
    // answers null.
    static char* give()
    {
        ++calls;
        return answer ? strdup(answer) : nullptr;
    }
    static char* applications() { return give(); }
    static char* position(float, float, int32_t) { return give(); }
    static char* tree(int32_t, int32_t) { return give(); }
    static void release(char* text)
    {
        ++frees;
        std::free(text);
    }
    // Aggregate initialisation is positional, so this order must follow AXBridgeFunctions' fields.
    // `position` fills two slots, so lookups through either slot get the same answer.
    static constexpr AXBridgeFunctions functions = { applications, position, tree, release, position };
};

class TreeClientTest : public ::testing::Test {
protected:
    // The statics outlive each test, so every test starts from a reset.
    void SetUp() override
    {
        FakeBridge::answer = nullptr;
        FakeBridge::frees = 0;
        FakeBridge::calls = 0;
    }
    void TearDown() override
    {
        // A null answer allocates nothing, so no release is expected in that case. Otherwise the
        // count of releases must equal the count of calls.
        EXPECT_EQ(FakeBridge::frees, FakeBridge::answer ? FakeBridge::calls : 0)
            << "every text the bridge gave is released exactly once";
    }
    void answer(const char* text) { FakeBridge::answer = text; }

    AXTree tree { FakeBridge::functions };
};

// A null answer is not a parse failure. The listing and the tree report NoData, and both position
// lookups report NoElement.
TEST_F(TreeClientTest, NullGivesTheOperationsOwnKind)
{
    EXPECT_EQ(tree.get_running_applications().error().kind, AXTreeError::Kind::NoData);
    EXPECT_EQ(tree.get_tree(1, 1).error().kind, AXTreeError::Kind::NoData);
    EXPECT_EQ(tree.get_element_at_position_with_path(1, 2, 4).error().kind, AXTreeError::Kind::NoElement);
    EXPECT_EQ(tree.get_element_at_position(1, 2, 0).error().kind, AXTreeError::Kind::NoElement);
}

// The 0xff byte is not valid UTF-8. It is reported with the same kinds as a null answer rather
// than as Json, and TearDown still requires each copy to be released.
TEST_F(TreeClientTest, TextThatIsNotUtf8GivesTheSameKindsAndIsReleased)
{
    answer("{\"role\":\"\xff\"}");
    EXPECT_EQ(tree.get_running_applications().error().kind, AXTreeError::Kind::NoData);
    EXPECT_EQ(tree.get_tree(1, 1).error().kind, AXTreeError::Kind::NoData);
    EXPECT_EQ(tree.get_element_at_position_with_path(1, 2, 4).error().kind, AXTreeError::Kind::NoElement);
    EXPECT_EQ(tree.get_element_at_position(1, 2, 0).error().kind, AXTreeError::Kind::NoElement);
}

// Unknown keys with nested values are skipped, children may be empty objects, and 3e2 reads as
// 300.0. windowId 1099511627776 is 2^40, so it fits only in a 64-bit field.
TEST_F(TreeClientTest, NodeReadsWithExtraKeysNullsAndAnyKeyOrder)
{
    answer(R"(  {"extra":{"deep":[1,2]},"role":null,"title":"Save","children":[{"pid":3},{}],"windowId":1099511627776,)"
           R"("x":1,"y":2.5,"width":3e2,"height":4,"focused":false,"pid":-7}  )");
    auto node = tree.get_tree(1, 1);
    ASSERT_TRUE(node.ok()) << node.error().message;
    EXPECT_FALSE(node.value().role.has_value()) << "null reads as absent";
    EXPECT_EQ(node.value().title, "Save");
    EXPECT_EQ(node.value().width, 300.0);
    EXPECT_EQ(node.value().pid, -7);
    EXPECT_EQ(node.value().windowId, int64_t(1) << 40) << "windowId is read with the writer's 64-bit type";
    ASSERT_TRUE(node.value().children);
    EXPECT_EQ(node.value().children->size(), 2u);
}

TEST_F(TreeClientTest, RefusedTexts)
{
    // Every refused text must report the Json kind and a message containing message_part. An empty
    // part matches any message because find("") returns 0. A pid of 2147483648 is one past the
    // largest i32.
    struct Case {
        const char* text;
        const char* message_part;
        const char* why;
    } cases[] = {
        { R"({"pid":2147483648})", "i32", "a pid beyond the 32-bit range" },
        { R"({"pid":1.0})", "i32", "a pid that is not an integer" },
        { R"({"role":1})", "a string", "a text field holding a number" },
        { R"({"x":"1"})", "f64", "a coordinate holding a string" },
        { R"({"enabled":1})", "a boolean", "a boolean field holding a number" },
        { R"({"children":{}})", "a sequence", "children that are not an array" },
        { R"({"children":[1]})", "struct AXNode", "a child that is not an object" },
        { R"([])", "struct AXNode", "a top level that is not an object" },
        { R"({"role":"a","role":"b"})", "duplicate field `role`", "a key given twice" },
        { R"({"role":"a"} x)", "", "anything but white space after the value" },
        { R"({"role":"a"}{})", "", "a second value" },
        { R"({"role":)", "", "a cut text" },
    };
    // One client is reused across all rows, and each call's copy still counts toward TearDown's
    // release check.
    for (const auto& c : cases) {
        answer(c.text);
        auto node = tree.get_tree(1, 1);
        ASSERT_FALSE(node.ok()) << c.text << ": " << c.why;
        EXPECT_EQ(node.error().kind, AXTreeError::Kind::Json) << c.why;
        EXPECT_NE(node.error().message.find(c.message_part), std::string::npos)
            << c.why << ": the message names what was expected: " << node.error().message;
    }
}

TEST_F(TreeClientTest, ApplicationList)
{
    // Key order does not matter, the unknown "other" is skipped, and a missing bundle_id reads as
    // nullopt. Only name and pid are required.
    answer(R"([{"pid":5,"name":"Files","bundle_id":"org.example.Files"},{"name":"Term","pid":6,"other":[]}])");
    auto apps = tree.get_running_applications();
    ASSERT_TRUE(apps.ok()) << apps.error().message;
    ASSERT_EQ(apps.value().size(), 2u);
    EXPECT_EQ(apps.value()[0], (Application { "Files", 5, "org.example.Files" }));
    EXPECT_EQ(apps.value()[1], (Application { "Term", 6, std::nullopt }));

    // A missing field, a wrong type, a non-object entry or a non-array top level each gives the
    // Json kind.
    struct Case {
        const char* text;
        const char* message_part;
    } cases[] = {
        { R"([{"pid":5,"name":"a"},{"pid":6}])", "missing field `name`" },
        { R"([{"name":"a"}])", "missing field `pid`" },
        { R"([{"name":"a","pid":"5"}])", "i32" },
        { R"([{"name":"a","pid":5,"bundle_id":7}])", "a string" },
        { R"([7])", "struct Application" },
        { R"({})", "a sequence" },
    };
    for (const auto& c : cases) {
        answer(c.text);
        auto failed = tree.get_running_applications();
        ASSERT_FALSE(failed.ok()) << c.text;
        EXPECT_EQ(failed.error().kind, AXTreeError::Kind::Json);
        EXPECT_NE(failed.error().message.find(c.message_part), std::string::npos) << failed.error().message;
    }
}

TEST_F(TreeClientTest, ElementWithPath)
{
    // This answer nests the node under "element", next to its path.
    answer(R"({"path":"root/0/2","element":{"role":"push button"}})");
    auto found = tree.get_element_at_position_with_path(1, 2, 4);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found.value().path, "root/0/2");
    EXPECT_EQ(found.value().element.role, "push button");

    // A missing key on either side, a non-string path, or an array top level is refused.
    for (const char* text : { R"({"element":{}})", R"({"path":"root"})", R"({"path":1,"element":{}})", R"([])" }) {
        answer(text);
        auto failed = tree.get_element_at_position_with_path(1, 2, 4);
        ASSERT_FALSE(failed.ok()) << text;
        EXPECT_EQ(failed.error().kind, AXTreeError::Kind::Json) << text;
    }
}

TEST_F(TreeClientTest, ElementWithoutPath)
{
    answer(R"({"role":"label","x":1,"y":2,"width":3,"height":4,"pid":42})");
    auto found = tree.get_element_at_position(1, 2, 0);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found.value().role, "label");
    EXPECT_EQ(found.value().pid, 42);
    // 4294967296 is 2^32, outside the i32 range of pid.
    for (const char* text : { R"([])", R"({"pid":4294967296})" }) {
        answer(text);
        auto failed = tree.get_element_at_position(1, 2, 0);
        ASSERT_FALSE(failed.ok()) << text;
        EXPECT_EQ(failed.error().kind, AXTreeError::Kind::Json) << text;
    }
}

// A node text nested `levels` node levels deep: each level is an object and its array.
std::string nested_node(int levels)
{
    // Builds `levels` objects with levels-1 arrays between them, so the depth is 2*levels-1. For
    // example, 3 gives {"children":[{"children":[{}]}]}, which nests 5 deep.
    std::string text;
    for (int i = 1; i < levels; ++i)
        text += R"({"children":[)";
    text += "{}";
    for (int i = 1; i < levels; ++i)
        text += "]}";
    return text;
}

TEST_F(TreeClientTest, NestingLimitRefusesDeeperTextsWithAnError)
{
    // 64 node levels nest 127 deep: the limit, accepted.
    const std::string at_limit = nested_node(64);
    answer(at_limit.c_str());
    EXPECT_TRUE(tree.get_tree(1, 1).ok());
    const std::string beyond = nested_node(65);
    answer(beyond.c_str());
    auto refused = tree.get_tree(1, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, AXTreeError::Kind::Json);
    EXPECT_NE(refused.error().message.find("line 1 column"), std::string::npos) << refused.error().message;

    // Far deeper, also in a key the reader skips: an error, not a stack overflow.
    const std::string hostile = R"({"unknown":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    answer(hostile.c_str());
    EXPECT_EQ(tree.get_tree(1, 1).error().kind, AXTreeError::Kind::Json);
    // Brackets inside strings do not count.
    const std::string quoted = R"({"title":")" + std::string(500, '[') + R"(\"{"})";
    answer(quoted.c_str());
    EXPECT_TRUE(tree.get_tree(1, 1).ok());
}

TEST_F(TreeClientTest, NodeWriterWritesPresentFieldsOnly)
{
    // Unset optional fields are omitted. The output keys come out sorted whatever the assignment
    // order, the empty children vector is written as [], and x is written as 1.0.
    AXNode node;
    node.title = "Save";
    node.x = 1;
    node.enabled = true;
    node.children = std::vector<AXNode> {};
    node.windowId = 12;
    EXPECT_EQ(write_node(node).dump(), R"({"children":[],"enabled":true,"title":"Save","windowId":12,"x":1.0})");
    // A default node has no fields present, so it writes as an empty object.
    EXPECT_EQ(write_node(AXNode {}).dump(), "{}");
}

} // namespace
} // namespace havrel::axtree
