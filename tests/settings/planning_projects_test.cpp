// Tests of the Planning tab's reader of projects.toml and its session counts.
#include <gtest/gtest.h>

#include "core/planning_projects.h"
#include "support/temp_home.h"

namespace havrel::settings {
namespace {

using havrel::testing::TempHome;
using Table = PlanningProjects::Table;

TEST(PlanningProjects, ReadsTheProjectTables)
{
    struct Case {
        const char* name;
        QString text;
        std::vector<Table> tables;
    };
    const Case cases[] = {
        { "comments, quotes and a bare value",
            "[[projects]]\nname = 'A' # main\npath = '/w/a'\n[[projects]]\npath=/w/b\n",
            { { { "name", "A" }, { "path", "/w/a" } }, { { "path", "/w/b" } } } },
        { "a hash inside quotes starts no comment", "[[projects]]\nname = 'a#b'\n", { { { "name", "a#b" } } } },
        { "mixed quotes are kept", "[[projects]]\nname = 'a\"\n", { { { "name", "'a\"" } } } },
        { "lines before the first table and after another header are ignored",
            "name = x\n[[projects]]\npath = /p\n[other]\nname = y\n", { { { "path", "/p" } } } },
        { "a table of comments only", "[[projects]]\n# nothing\n  # still nothing\n", { {} } },
        { "the last value of a key wins", "[[projects]]\nname = one\nname = two\n", { { { "name", "two" } } } },
        { "carriage return line ends", "[[projects]]\r\nname = A\r\npath = /w/a\r\n",
            { { { "name", "A" }, { "path", "/w/a" } } } },
        { "Unicode line separators split and horizontal spaces trim",
            QString::fromUtf16(u"[[projects]]\u2028\u00a0name\t=\u3000A\u00a0\u2029path = /p"),
            { { { "name", "A" }, { "path", "/p" } } } },
        { "a header with a comment closes the table", "[[projects]]\nname = A\n[[projects]] # x\nname = B\n",
            { { { "name", "A" } } } },
        { "a spaced header closes the table", "[[projects]]\nname = A\n[ [projects] ]\nname = B\n",
            { { { "name", "A" } } } },
        { "an empty key, a line without '=' and a backslash", "[[projects]]\n= v\nno equals\npath = \"C:\\x\"\n",
            { { { "", "v" }, { "path", "C:\\x" } } } },
        { "a single quote character stays", "[[projects]]\nname = \"\n", { { { "name", "\"" } } } },
        { "no table", "name = A\n", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlanningProjects::parseProjectsTOML(c.text), c.tables);
    }
}

// tomlPath appends projects.toml to the root exactly as given: a leading ~ is not expanded and a
// trailing slash does not produce a double slash. A missing root and an empty root both give no
// path.
TEST(PlanningProjects, TomlPathUsesTheRootAsWritten)
{
    EXPECT_EQ(PlanningProjects::tomlPath(std::nullopt), std::nullopt);
    // An empty QString counts as no root, the same as std::nullopt.
    EXPECT_EQ(PlanningProjects::tomlPath(QString()), std::nullopt);
    EXPECT_EQ(PlanningProjects::tomlPath(QStringLiteral("/w/plans")), QStringLiteral("/w/plans/projects.toml"));
    EXPECT_EQ(PlanningProjects::tomlPath(QStringLiteral("/w/plans/")), QStringLiteral("/w/plans/projects.toml"));
    EXPECT_EQ(PlanningProjects::tomlPath(QStringLiteral("~/plans")), QStringLiteral("~/plans/projects.toml"));
}

// The file holds two tables. The first has a ~ path plus an extra key that load skips. The second
// table is empty and exercises every default.
TEST(PlanningProjects, LoadsProjectsWithSessionCounts)
{
    TempHome home;
    QString root = QString::fromStdString((home.path() / "plans").string());
    home.write("plans/projects.toml",
        "[[projects]]\nname = \"A\"\npath = \"~/w/a/\"\ntodo_path = \"~/w/a/TODO.toml\"\nextra = 1\n"
        "[[projects]]\n");
    // Six sessions are traced against ~/w/a, which is expanded to the temporary home. Two count
    // directly: h/w/a is equal to the path and h/w/a/sub lies under it. h/w/a/../a standardizes to
    // h/w/a and counts as well. h/w/ab shares the text prefix but not a path component, so it does
    // not count, and the empty and missing cwd count nowhere. That gives 3.
    std::string h = home.path().string();
    home.write(".havrel/sessions.json",
        "[{\"cwd\":\"" + h + "/w/a\"},{\"cwd\":\"" + h + "/w/a/sub\"},{\"cwd\":\"" + h + "/w/ab\"},{\"cwd\":\"" + h
            + "/w/a/../a\"},{\"cwd\":\"\"},{}]");
    auto projects = PlanningProjects::load(root);
    // ASSERT rather than EXPECT, because the lines below index both entries.
    ASSERT_EQ(projects.size(), 2);
    EXPECT_EQ(projects[0].name, "A");
    EXPECT_EQ(projects[0].path, "~/w/a/") << "the path stays as written";
    EXPECT_EQ(projects[0].todoPath, "~/w/a/TODO.toml");
    EXPECT_EQ(projects[0].sessionCount, 3) << "/w/ab does not lie under /w/a; /w/a/../a is /w/a";
    // A loaded project leaves existsOverride unset; only the demo data sets it.
    EXPECT_EQ(projects[0].existsOverride, std::nullopt);
    // A table with no keys still becomes a project: its name falls back to "(unnamed)", and its
    // empty path matches no session.
    EXPECT_EQ(projects[1].name, "(unnamed)");
    EXPECT_EQ(projects[1].path, "");
    EXPECT_EQ(projects[1].sessionCount, 0);
    // Ids are made fresh on every load, so they identify rows within one read only and cannot
    // match a project across reloads.
    EXPECT_NE(projects[0].id, projects[1].id);
    EXPECT_NE(PlanningProjects::load(root)[0].id, projects[0].id) << "every read makes new ids";
}

TEST(PlanningProjects, LoadGivesNothingForMissingOrBadFiles)
{
    TempHome home;
    // The file is written under a folder named tilde before the literal "~/tilde" lookup. That way
    // the lookup fails only because ~ is not expanded, and the last line proves the same file
    // loads by its full path.
    home.write("tilde/projects.toml", "[[projects]]\nname = A\n");
    EXPECT_TRUE(PlanningProjects::load(std::nullopt).isEmpty());
    EXPECT_TRUE(PlanningProjects::load(QString()).isEmpty());
    EXPECT_TRUE(PlanningProjects::load(QStringLiteral("~/tilde")).isEmpty()) << "the root is taken literally";
    // One invalid UTF-8 byte on one line empties the whole result; the other lines are not kept.
    home.write("bad/projects.toml", std::string("[[projects]]\nname = \xff\n"));
    EXPECT_TRUE(PlanningProjects::load(QString::fromStdString((home.path() / "bad").string())).isEmpty())
        << "text that is not UTF-8";
    EXPECT_EQ(PlanningProjects::load(QString::fromStdString((home.path() / "tilde").string())).size(), 1);
}

// These cases pin standardizePath's rules. A leading ~ expands to the home. Doubled slashes, "."
// segments and a trailing slash are removed. ".." is resolved only in absolute paths, and ".."
// above the root is dropped. Relative paths are left as written, and "/" stays "/". A /private
// prefix is dropped when the path after it exists, as the temporary home does, and kept otherwise.
TEST(PlanningProjects, StandardizesPaths)
{
    TempHome home;
    QString h = QString::fromStdString(home.path().string());
    struct Case {
        QString in;
        QString out;
    };
    const Case cases[] = {
        { "~", h },
        { "~/w//a/./b/", h + "/w/a/b" },
        { "/a/b/../c", "/a/c" },
        { "/../a", "/a" },
        { "a/../b", "a/../b" },
        { "/", "/" },
        { "/private/nonexistent-folder-xyz", "/private/nonexistent-folder-xyz" },
        { "/private" + h, h },
    };
    // The input is printed with each failure, because these cases carry no names.
    for (const auto& c : cases)
        EXPECT_EQ(PlanningProjects::standardizePath(c.in), c.out) << c.in.toStdString();
}

} // namespace
} // namespace havrel::settings
