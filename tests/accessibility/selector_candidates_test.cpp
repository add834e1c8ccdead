// Accessibility and DOM-like selector candidates.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessibility/selector_candidates.h"

namespace havrel::axtree {
namespace {

using Texts = std::vector<std::string>;

// Each row pairs one node with the exact ordered lists that both candidate functions must return.
// `why` is streamed into failure messages so that a failing row can be identified.
struct Case {
    const char* why;
    AXNode node;
    Texts ax;
    Texts dom;
};

// Sets only the five text fields. Every other AXNode field keeps its default, so each row's
// expectations depend on these five alone.
AXNode node_with(std::optional<std::string> role, std::optional<std::string> title,
    std::optional<std::string> identifier = std::nullopt, std::optional<std::string> label = std::nullopt,
    std::optional<std::string> description = std::nullopt)
{
    AXNode node;
    node.role = std::move(role);
    node.title = std::move(title);
    node.identifier = std::move(identifier);
    node.label = std::move(label);
    node.description = std::move(description);
    return node;
}

TEST(SelectorCandidates, Table)
{
    // As the rows show, the accessibility list always starts with the path candidate, and beyond
    // that only a role or an identifier adds entries. The expected DOM lists are in byte order
    // with no repeats, so a label equal to the title yields one aria-label. Escaping turns a\"b
    // into a\\\"b: the backslash is doubled, then the quote gets its own backslash.
    const Case cases[] = {
        { "no field: the path alone and no DOM candidate", AXNode {}, { "path:root/1" }, {} },
        { "role and title", node_with("button", "Save"), { "path:root/1", "button", R"(button[title="Save"])" },
            { R"([aria-label="Save"])", R"([title="Save"])" } },
        { "blank title counts as absent; blanks around are trimmed", node_with(" button\t", " \u00a0 "),
            { "path:root/1", "button" }, {} },
        { "trimmed title", node_with("button", "  Save \n"), { "path:root/1", "button", R"(button[title="Save"])" },
            { R"([aria-label="Save"])", R"([title="Save"])" } },
        { "backslash and quote are escaped, backslashes first", node_with("text", R"(a\"b)"),
            { "path:root/1", "text", R"(text[title="a\\\"b"])" },
            { R"([aria-label="a\\\"b"])", R"([title="a\\\"b"])" } },
        { "label equal to title gives one DOM label", node_with("link", "Home", std::nullopt, "Home"),
            { "path:root/1", "link", R"(link[title="Home"])", R"(link[label="Home"])" },
            { R"([aria-label="Home"])", R"([title="Home"])" } },
        { "an identifier with a blank stays unescaped and sorts first",
            node_with(std::nullopt, std::nullopt, "main menu"), { "path:root/1", R"(*[identifier="main menu"])" },
            { "#main menu", R"([id="main menu"])" } },
        { "title without role: no accessibility candidate for it", node_with(std::nullopt, "Close"), { "path:root/1" },
            { R"([aria-label="Close"])", R"([title="Close"])" } },
        { "every field, in the documented orders", node_with("cell", "T", "id1", "L", "D\nline"),
            { "path:root/1", R"(*[identifier="id1"])", "cell", R"(cell[title="T"])", R"(cell[label="L"])",
                "cell[description=\"D\nline\"]" },
            { "#id1", "[aria-description=\"D\nline\"]", R"([aria-label="L"])", R"([aria-label="T"])", R"([id="id1"])",
                R"([title="T"])" } },
    };
    // Both functions see the same node. The path text "root/1" becomes "path:root/1" at the head
    // of every expected accessibility list.
    for (const auto& c : cases) {
        EXPECT_EQ(ax_selector_candidates(c.node, "root/1"), c.ax) << c.why;
        EXPECT_EQ(dom_selector_candidates(c.node), c.dom) << c.why;
    }
}

TEST(SelectorCandidates, PathIsTakenAsItIs)
{
    // The path is neither trimmed nor escaped, so its spaces and quotes reach the candidate
    // unchanged.
    EXPECT_EQ(ax_selector_candidates(AXNode {}, " root/\"x\" "), Texts { "path: root/\"x\" " });
    // Each of the two input characters gets its own backslash, so the two-character input \" comes
    // out as four characters.
    EXPECT_EQ(escape_selector_value(R"(\")"), R"(\\\")") << "two characters longer";
}

} // namespace
} // namespace havrel::axtree
