// The planning-file scanners, path normalisation, the planning root and the project lookup.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "integration/planning/planning.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

// Creates every missing parent folder first, so a test can write straight into a fresh nested path
// such as the state folder. Binary mode keeps CRLF endings and raw bytes like "\xff" exactly as
// given, which the CRLF and invalid UTF-8 cases rely on.
void write_file(const fs::path& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Lets the expected tables in the cases be written as plain brace lists of key/value pairs.
ProjectTable table(std::initializer_list<std::pair<const std::string, std::string>> entries)
{
    return ProjectTable(entries);
}

// One parser case: a label for SCOPED_TRACE, the input text, and the tables expected in the order
// their headers appear.
struct ProjectsCase {
    const char* name;
    std::string_view text;
    std::vector<ProjectTable> tables;
};

// The cases pin down a line grammar. Only a bare [[projects]] line opens a table, and any other
// header closes it. The first '=' splits key from value. A matching pair of outer quotes is
// stripped without unescaping. A '#' outside quotes ends a bare value.
TEST(ParseProjectsToml, ReadsTheLineGrammar)
{
    // The split is never quote-aware: in "'a=b' = c" the first '=' sits inside the quotes, so the
    // key is "'a" and the value "b' = c". Lines without '=' are skipped, and "= v" gives the empty
    // key.
    const ProjectsCase cases[] = {
        { "two tables, comment and bare value",
            "[[projects]]\nname = 'A' # main\npath = '/w/a'\n[[projects]]\npath=/w/b\n",
            { table({ { "name", "A" }, { "path", "/w/a" } }), table({ { "path", "/w/b" } }) } },
        { "hash inside quotes stays", "[[projects]]\nname = 'a#b'\n", { table({ { "name", "a#b" } }) } },
        { "bare value cut at the comment", "[[projects]]\nname = a # b\n", { table({ { "name", "a" } }) } },
        { "mismatched quotes are kept", "[[projects]]\nname = \"a'\n", { table({ { "name", "\"a'" } }) } },
        { "a lone quote is not a pair", "[[projects]]\nname = '\n", { table({ { "name", "'" } }) } },
        { "no unescaping", "[[projects]]\nname = \"a\\\"b\"\n", { table({ { "name", "a\\\"b" } }) } },
        { "keys before the first table are ignored", "name = 'x'\n[[projects]]\npath = '/p'\n",
            { table({ { "path", "/p" } }) } },
        { "another header closes the table", "[[projects]]\npath = '/p'\n[settings]\nname = 'x'\n",
            { table({ { "path", "/p" } }) } },
        { "a header with a comment opens nothing", "[[projects]]\npath = '/p'\n[[projects]] # main\nname = 'x'\n",
            { table({ { "path", "/p" } }) } },
        { "arrays stay text", "[[projects]]\ntags = ['x', 'y']\n", { table({ { "tags", "['x', 'y']" } }) } },
        { "a later key replaces the value", "[[projects]]\npath = '/a'\npath = '/b'\n",
            { table({ { "path", "/b" } }) } },
        { "the first equals sign splits, quoted or not", "[[projects]]\n'a=b' = c\n",
            { table({ { "'a", "b' = c" } }) } },
        { "empty key and lines without equals", "[[projects]]\n= v\njunk\n", { table({ { "", "v" } }) } },
        { "CRLF and Unicode spaces are trimmed", "\u00a0[[projects]]\r\n\tpath = '/p'\u3000\r\n",
            { table({ { "path", "/p" } }) } },
        { "a table without keys is still a table", "[[projects]]\n# only a comment\n", { table({}) } },
        { "empty text", "", {} },
    };
    // The cases share one assertion, so SCOPED_TRACE labels each failure with its case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_projects_toml(c.text), c.tables);
    }
}

TEST(ProjectEntry, DefaultsOnlyAnAbsentName)
{
    EXPECT_EQ(project_entry(table({ { "path", "/p" } })), (ProjectEntry { "(unnamed)", "/p", "" }));
    // The name key is present here, so the default does not apply even though its value is empty.
    EXPECT_EQ(project_entry(table({ { "name", "" }, { "todo_path", "t" } })), (ProjectEntry { "", "", "t" }))
        << "a present empty name stays empty";
}

// The text starts after the opening bracket. The result holds the quoted items and whether a
// closing bracket was met.
struct ArrayCase {
    const char* name;
    std::string_view text;
    ArrayItems result;
};

// Bare values such as 3 or true are skipped, not returned. A '#' outside quotes stops the walk and
// leaves the array Open. Closed means a ']' was met outside quotes. For example, "'a', 3, true,
// 'b']" yields a and b, Closed. In double quotes a backslash takes the next character literally
// ("\n" becomes "n"); in single quotes the backslash is kept.
TEST(ParseArrayItems, KeepsOnlyQuotedItems)
{
    const ArrayCase cases[] = {
        { "mixed values", "'a', 3, true, 'b']", { { "a", "b" }, ArrayEnd::Closed } },
        { "backslash makes the next character literal", R"("x\"y\n")", { { "x\"yn" }, ArrayEnd::Open } },
        { "single quotes have no escapes", R"('a\'])", { { "a\\" }, ArrayEnd::Closed } },
        { "comment ends the walk", "'a', # rest ]", { { "a" }, ArrayEnd::Open } },
        { "an item runs to the end of the text", "'abc", { { "abc" }, ArrayEnd::Open } },
        { "a bare value up to the bracket", "abc]", { {}, ArrayEnd::Closed } },
        { "empty", "", { {}, ArrayEnd::Open } },
        { "empty array", "]", { {}, ArrayEnd::Closed } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_array_items(c.text), c.result);
    }
}

// Keys before the first header set the plan's title and direction. Each [[phase.item]] adds an
// item to the latest [[phase]]. A details array may run over several lines, with comment and blank
// lines between its items.
TEST(ParsePlanFile, ReadsTheExampleFile)
{
    auto plan = parse_plan_file("title = 'Checkout rework'\n"
                                "current_direction = 'Ship the cart first'\n"
                                "[[phase]]\n"
                                "name = 'near_term'\n"
                                "[[phase.item]]\n"
                                "title = 'Split the cart view'\n"
                                "details = [\n"
                                "  'move totals out',\n"
                                "  # a comment inside the array\n"
                                "\n"
                                "  'keep the old view behind a flag',\n"
                                "]\n");
    PlanFile expected { "Checkout rework", "Ship the cart first",
        { { "near_term", { { "Split the cart view", { "move totals out", "keep the old view behind a flag" } } } } } };
    EXPECT_EQ(plan, expected);
}

// One plan case: label, input text and the whole PlanFile expected, with unset title and direction
// written as nullopt.
struct PlanCase {
    const char* name;
    std::string_view text;
    PlanFile plan;
};

// Several cases cover state that carries across lines. An item before any phase is dropped. Once a
// header is seen, title no longer sets the plan title. An unclosed details array keeps reading the
// following lines as array text, so a [[phase]] line inside it opens no second phase. Values that
// are not arrays leave details empty.
TEST(ParsePlanFile, EdgeCases)
{
    const PlanCase cases[] = {
        { "item before any phase counts for nothing", "[[phase.item]]\ntitle = 'x'\n[[phase]]\nname = 'p'\n",
            { std::nullopt, std::nullopt, { { "p", {} } } } },
        { "title after a header never sets the plan title", "[[phase]]\ntitle = 'x'\n[other]\ntitle = 'y'\n",
            { std::nullopt, std::nullopt, { { "", {} } } } },
        { "equals inside quotes", "title = 'a=b'\n'c=d'\n", { "a=b", std::nullopt, {} } },
        { "array open at the end of the file", "[[phase]]\n[[phase.item]]\ndetails = ['a',\n'b'",
            { std::nullopt, std::nullopt, { { "", { { "", { "a", "b" } } } } } } },
        { "details that are not an array are ignored", "[[phase]]\n[[phase.item]]\ndetails = 'one'\n",
            { std::nullopt, std::nullopt, { { "", { { "", {} } } } } } },
        { "bare values in details are dropped", "[[phase]]\n[[phase.item]]\ndetails = ['a', 3, true, 'b']\n",
            { std::nullopt, std::nullopt, { { "", { { "", { "a", "b" } } } } } } },
        { "escaped quote in a double-quoted item", "[[phase]]\n[[phase.item]]\ndetails = [\"say \\\"hi\\\"\"]\n",
            { std::nullopt, std::nullopt, { { "", { { "", { "say \"hi\"" } } } } } } },
        { "a later top-level key replaces, an empty value is kept", "title = 'a'\ntitle = ''\n",
            { "", std::nullopt, {} } },
        { "arrays elsewhere are dropped", "title = ['a']\n[[phase]]\nname = 'p'\n",
            { std::nullopt, std::nullopt, { { "p", {} } } } },
        { "a pending array swallows a header line (and the name after it counts for the item)",
            "[[phase]]\n[[phase.item]]\ndetails = ['a'\n[[phase]]\nname = 'q'\n",
            { std::nullopt, std::nullopt, { { "", { { "", { "a" } } } } } } },
    };
    // Each case parses its own text, so no state carries over from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_plan_file(c.text), c.plan);
    }
}

// A leading '~' is replaced by home even without a slash after it, so "~w" becomes "/home/uw".
// Runs of slashes collapse to one. A trailing slash is dropped unless the path is only "/". "."
// and ".." are kept as text, and a '~' anywhere but first is left alone.
TEST(NormalizePath, ExpandsTildeAndCollapsesSeparators)
{
    const std::optional<fs::path> home = fs::path("/home/u");
    const std::pair<std::string_view, std::string_view> cases[] = {
        { "//w//a//", "/w/a" },
        { "/", "/" },
        { "///", "/" },
        { "~/w/", "/home/u/w" },
        { "~w", "/home/uw" },
        { "~", "/home/u" },
        { "", "" },
        { "a/./../b/", "a/./../b" },
        { "x~", "x~" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_path(in, home), out) << "input " << in;
    // With no home folder to expand to, the input comes back unchanged.
    EXPECT_EQ(normalize_path("~/w", std::nullopt), "~/w") << "without a home folder the tilde stays";
    // A home ending in '/' is not doubled: "/home/u/" plus "/w//x" collapses to "/home/u/w/x".
    EXPECT_EQ(normalize_path("~/w//x", fs::path("/home/u/")), "/home/u/w/x");
}

// m_home is a temporary home whose state folder holds planning.json. m_root is a separate
// temporary folder used as the planning root, holding projects.toml.
class PlanningFiles : public ::testing::Test {
protected:
    // Writes the config under the temporary home's state folder, the one load_planning_config is
    // expected to read.
    void write_config(std::string_view json) { write_file(m_home.state_dir() / "planning.json", json); }
    void write_projects(std::string_view text) { write_file(m_root.path() / "projects.toml", text); }
    std::string root() const { return m_root.path().string(); }
    std::string home() const { return m_home.path().string(); }

    TempHome m_home;
    TempDir m_root;
};

// The root string comes back exactly as written, neither trimmed nor tilde-expanded. All of these
// give no root: null, an empty string, a non-string value, a duplicate root key, a top-level
// array, trailing text after the object, or text that is not JSON.
TEST_F(PlanningFiles, PlanningRootFromTheConfigFile)
{
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        { R"({"root": "/plans"})", "/plans" },
        { R"({"root": " ~/plans "})", " ~/plans " },
        { R"({"other": 1, "root": "/p"})", "/p" },
        { R"({"root": null})", std::nullopt },
        { R"({"root": ""})", std::nullopt },
        { R"({"root": "/a", "root": "/b"})", std::nullopt },
        { R"({"root": 3})", std::nullopt },
        { R"(["/p"])", std::nullopt },
        { R"({"root": "/p"} x)", std::nullopt },
        { R"({})", std::nullopt },
        { "not json", std::nullopt },
    };
    // Every case overwrites the same file, so each load sees only its own JSON.
    for (const auto& [json, root] : cases) {
        write_config(json);
        EXPECT_EQ(load_planning_config(), root) << json;
    }
    // The loop leaves a file behind, so it is removed to check the missing-file case.
    fs::remove(m_home.state_dir() / "planning.json");
    EXPECT_EQ(load_planning_config(), std::nullopt) << "a missing file gives no root";
}

// Entry paths are normalised before matching, and the entry is returned with its path as written.
// '//w//a/' equals '/w/a', and on that tie a2, the later entry, is returned. Matching is by whole
// components: /w/ab falls to /w. Entries with no path or an empty path match nothing.
TEST_F(PlanningFiles, ProjectForDirPicksTheLongestMatch)
{
    write_projects("[[projects]]\nname = 'w'\npath = '/w'\ntodo_path = 'W.toml'\n"
                   "[[projects]]\nname = 'a1'\npath = '/w/a'\n"
                   "[[projects]]\nname = 'a2'\npath = '//w//a/'\ntodo_path = 'A.toml'\n"
                   "[[projects]]\nname = 'home'\npath = '~/h/a/'\n"
                   "[[projects]]\nname = 'nopath'\n"
                   "[[projects]]\nname = 'empty'\npath = ''\n");
    struct Case {
        std::string dir;
        std::optional<ProjectEntry> project;
    };
    // "~/h/a" as the folder is expanded too, so it matches the same entry as the home-prefixed
    // spelling. A relative folder or an empty one finds nothing.
    const Case cases[] = {
        { "/w/a/b", ProjectEntry { "a2", "//w//a/", "A.toml" } },
        { "/w/a", ProjectEntry { "a2", "//w//a/", "A.toml" } },
        { "/w/ab", ProjectEntry { "w", "/w", "W.toml" } },
        { "/w//", ProjectEntry { "w", "/w", "W.toml" } },
        { home() + "/h/a/sub", ProjectEntry { "home", "~/h/a/", "" } },
        { "~/h/a", ProjectEntry { "home", "~/h/a/", "" } },
        { "/x", std::nullopt },
        { "", std::nullopt },
        { "w/a", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(project_for_dir(root(), c.dir), c.project) << "folder " << c.dir;
}

// The list must exist and be valid UTF-8. One bad byte anywhere loses every entry, even one that
// would match.
TEST_F(PlanningFiles, ProjectForDirNeedsAReadableProjectList)
{
    EXPECT_EQ(project_for_dir(root(), "/w"), std::nullopt) << "no projects.toml";
    write_projects("[[projects]]\npath = '/w'\n");
    EXPECT_TRUE(project_for_dir(root(), "/w"));
    EXPECT_TRUE(project_for_dir(root() + "/", "/w")) << "a trailing slash on the root is harmless";
    // The temporary root's path relative to the temporary home, behind "~/", would name the root
    // if the tilde were expanded.
    EXPECT_EQ(project_for_dir("~/" + fs::relative(m_root.path(), m_home.path()).string(), "/w"), std::nullopt)
        << "the root is never tilde-expanded";
    write_projects("[[projects]]\npath = '/w'\nname = '\xff'\n");
    EXPECT_EQ(project_for_dir(root(), "/w"), std::nullopt) << "invalid UTF-8 makes the file unreadable";
}

TEST_F(PlanningFiles, ATildeRootFindsNothingEvenWhenItExistsUnderHome)
{
    // The root lives under the home folder so that "~/..." would name it if expanded.
    write_file(m_home.path() / "plans" / "projects.toml", "[[projects]]\npath = '/w'\n");
    // The plain spelling of the same folder finds the project, so only the tilde form fails.
    EXPECT_TRUE(project_for_dir(home() + "/plans", "/w"));
    EXPECT_EQ(project_for_dir("~/plans", "/w"), std::nullopt);
}

// Symlinks are followed. A regular file, a missing path and the empty string all count as no
// folder.
TEST(IsExistingFolder, FollowsLinksAndNeedsAFolder)
{
    TempDir dir;
    write_file(dir.path() / "file", "x");
    // The link points at its own parent, so following it reaches a real folder.
    fs::create_directory_symlink(dir.path(), dir.path() / "link");
    EXPECT_TRUE(is_existing_folder(dir.path().string()));
    EXPECT_TRUE(is_existing_folder((dir.path() / "link").string()));
    EXPECT_FALSE(is_existing_folder((dir.path() / "file").string()));
    EXPECT_FALSE(is_existing_folder((dir.path() / "missing").string()));
    EXPECT_FALSE(is_existing_folder(""));
}

} // namespace
} // namespace havrel
