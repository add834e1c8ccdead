// Tests for the log roots, file name rules and the sorted walk.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "integration/log_fixture.h"
#include "integration/logs/data_roots.h"
#include "integration/logs/transcripts.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;

// Each test gets a fresh temporary home, and clean_log_env's environment stays in force for the
// test's lifetime through the owned ScopedEnv. make_dir returns the absolute path it created.
class DataRootsTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<ScopedEnv> env = testing::clean_log_env();

    fs::path make_dir(const fs::path& relative)
    {
        fs::create_directories(home.path() / relative);
        return home.path() / relative;
    }
};

TEST_F(DataRootsTest, ClaudeConfigDirListReplacesTheDefaults)
{
    make_dir(".claude/projects");
    fs::path a = make_dir("a/projects").parent_path();
    fs::path b = make_dir("b/projects").parent_path();
    // The value has spaces around its items and an empty item between them. The trimmed items keep
    // their order, the empty one is skipped, and ~/.claude/projects is left out although it
    // exists.
    ScopedEnv set { { "CLAUDE_CONFIG_DIR", " " + a.string() + " ,, " + b.string() + "  " } };
    EXPECT_EQ(claude_project_roots(), (std::vector<fs::path> { a / "projects", b / "projects" }))
        << "the configured folders, trimmed and in order, replace ~/.claude";
}

TEST_F(DataRootsTest, ClaudeConfigDirWithoutProjectsFallsBackToTheDefaults)
{
    fs::path fallback = make_dir(".claude/projects");
    make_dir("empty");
    // Neither configured folder has a projects folder: "empty" has none and ~/missing does not
    // exist. The roots therefore fall back to the default ~/.claude/projects.
    ScopedEnv set { { "CLAUDE_CONFIG_DIR", (home.path() / "empty").string() + ",~/missing" } };
    EXPECT_EQ(claude_project_roots(), std::vector<fs::path> { fallback });
}

TEST_F(DataRootsTest, ClaudeConfigDirExpandsTilde)
{
    fs::path configured = make_dir("conf/projects");
    ScopedEnv set { { "CLAUDE_CONFIG_DIR", "~/conf" } };
    EXPECT_EQ(claude_project_roots(), std::vector<fs::path> { configured });
}

TEST_F(DataRootsTest, XdgConfigHomeReplacesDotConfigOnly)
{
    make_dir(".config/claude/projects");
    fs::path xdg = make_dir("xdg/claude/projects");
    fs::path dot_claude = make_dir(".claude/projects");
    ScopedEnv set { { "XDG_CONFIG_HOME", (home.path() / "xdg").string() } };
    // XDG_CONFIG_HOME takes the place of ~/.config, so ~/.config/claude/projects is not listed,
    // while ~/.claude/projects still follows it.
    EXPECT_EQ(claude_project_roots(), (std::vector<fs::path> { xdg, dot_claude }));
}

TEST_F(DataRootsTest, DefaultClaudeRootsInOrder)
{
    fs::path config = make_dir(".config/claude/projects");
    fs::path dot_claude = make_dir(".claude/projects");
    // Without any variables set, ~/.config/claude/projects comes before ~/.claude/projects.
    EXPECT_EQ(claude_project_roots(), (std::vector<fs::path> { config, dot_claude }));
}

TEST_F(DataRootsTest, ARootReachedThroughALinkIsListedOnce)
{
    fs::path real = make_dir(".config/claude/projects");
    make_dir(".claude");
    // ~/.claude/projects is a link to the first candidate's folder, so the same folder would
    // otherwise be listed twice.
    fs::create_directory_symlink(real, home.path() / ".claude/projects");
    EXPECT_EQ(claude_project_roots(), std::vector<fs::path> { real })
        << "the second candidate resolves to the first one's folder";
}

TEST_F(DataRootsTest, CodexHomeAddsToTheDefault)
{
    fs::path extra = make_dir("codex-home/sessions");
    fs::path standard = make_dir(".codex/sessions");
    ScopedEnv set { { "CODEX_HOME", (home.path() / "codex-home").string() } };
    // CODEX_HOME's sessions folder comes first and ~/.codex/sessions is still listed after it.
    EXPECT_EQ(codex_session_roots(), (std::vector<fs::path> { extra, standard }));
}

TEST_F(DataRootsTest, EmptyCodexHomeIsTheRelativeSessionsFolder)
{
    TempDir cwd;
    fs::create_directories(cwd.path() / "sessions");
    fs::path old = fs::current_path();
    // The relative "sessions" folder is found from the current folder. That folder is switched to
    // the temporary one and restored right after the call, so later tests run from the original
    // folder.
    fs::current_path(cwd.path());
    ScopedEnv set { { "CODEX_HOME", "" } };
    auto roots = codex_session_roots();
    fs::current_path(old);
    EXPECT_EQ(roots, std::vector<fs::path> { fs::path("sessions") }) << "an empty value is not skipped";
}

TEST(ExpandTilde, Cases)
{
    TempHome home;
    // Only a bare "~" and a leading "~/" expand to the home folder. "~user" and a tilde inside a
    // path stay as written.
    EXPECT_EQ(expand_tilde("~"), home.path());
    EXPECT_EQ(expand_tilde("~/a/b"), home.path() / "a/b");
    EXPECT_EQ(expand_tilde("~user/a"), fs::path("~user/a"));
    EXPECT_EQ(expand_tilde("/x/~"), fs::path("/x/~"));
}

TEST(FileNames, ExtensionAndStem)
{
    struct Case {
        const char* path;
        std::optional<std::string_view> extension;
        std::string stem;
        bool jsonl;
    };
    // An empty extension ("abc.") differs from no extension (nullopt). In the last row a non-UTF-8
    // stem gives empty stem text, yet the file still counts as a jsonl file.
    const Case cases[] = {
        { "/p/abc.jsonl", "jsonl", "abc", true },
        { "/p/.jsonl", std::nullopt, ".jsonl", false }, // a leading dot does not start an extension
        { "/p/abc.JSONL", "JSONL", "abc", false }, // the extension is compared exactly
        { "/p/a.b.jsonl", "jsonl", "a.b", true }, { "/p/..", std::nullopt, "..", false },
        { "/p/abc", std::nullopt, "abc", false }, { "/p/abc.", "", "abc", false },
        { "/p/\xff\xfe.jsonl", "jsonl", "", true }, // a stem that is not UTF-8 gives no session id
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
        EXPECT_EQ(file_stem_text(c.path), c.stem) << c.path;
        EXPECT_EQ(has_jsonl_extension(c.path), c.jsonl) << c.path;
    }
}

TEST(FileNames, PathIsUnderComparesComponents)
{
    // Components are compared, so a trailing slash on the root still matches, while "projects-old"
    // does not count as being under "projects" and a parent is never under its own child.
    EXPECT_TRUE(path_is_under("/r/projects/p/a.jsonl", "/r/projects"));
    EXPECT_TRUE(path_is_under("/r/projects/p/a.jsonl", "/r/projects/"));
    EXPECT_FALSE(path_is_under("/r/projects-old/a.jsonl", "/r/projects")) << "a text prefix is not a folder prefix";
    EXPECT_FALSE(path_is_under("/r", "/r/projects"));
}

TEST(FileNames, SubagentTranscriptsBelongToTheirSession)
{
    fs::path main = "/r/projects/-home-user-project/026242e8.jsonl";
    fs::path sub = "/r/projects/-home-user-project/026242e8/subagents/agent-a59a.jsonl";
    EXPECT_EQ(claude_transcript_session_key(main), "026242e8");
    // The subagent file lies in "026242e8/subagents", so its key is that session's folder name,
    // and its project folder is the one holding the session's own file.
    EXPECT_EQ(claude_transcript_session_key(sub), "026242e8")
        << "a subagent's tokens and activity are its session's, not a session of their own";
    EXPECT_EQ(claude_transcript_project_dir(sub), fs::path("/r/projects/-home-user-project"));
    // The folder above this file is "other", not "subagents", so the file keeps its own stem as
    // its key.
    EXPECT_EQ(claude_transcript_session_key("/r/projects/p/other/agent-1.jsonl"), "agent-1");
}

TEST(FileNames, TextFormsAsThePathForms)
{
    // The scan derives names from the path texts the walk builds; they must be what
    // the std::filesystem forms give for the same paths.
    const char* const paths[] = { "/r/projects/-home-user-project/026242e8.jsonl",
        "/r/projects/-home-user-project/026242e8/subagents/agent-a59a.jsonl", "/r/projects/p/other/agent-1.jsonl",
        "/r/projects/p/subagents/agent-1.jsonl", "subagents/agent-1.jsonl", "x/subagents/a.jsonl", "/subagents/a.jsonl",
        "/r//p//s.jsonl", "/r/p/./subagents/a.jsonl", "/r/../subagents/a.jsonl", "/r/p/s.b.jsonl", "/r/p/.jsonl",
        "/r/p/a.", "/r/\xff/subagents/a.jsonl", "/r/p/\xff\xfe.jsonl", "s.jsonl", "/s.jsonl", "/r/--x/s.jsonl",
        "/r/-/s.jsonl" };
    for (const char* path : paths) {
        EXPECT_EQ(file_stem_of(path), file_stem_text(path)) << path;
        EXPECT_EQ(claude_session_key_of(path), claude_transcript_session_key(path)) << path;
        EXPECT_EQ(claude_project_dir_name_of(path), claude_transcript_project_dir(path).filename().native()) << path;
        EXPECT_EQ(claude_dir_project_name(path), project_name_from_claude_dir(path)) << path;
    }
}

TEST(JsonlWalk, SortedDepthFirstWithoutLinks)
{
    TempDir root;
    // Created in an order that differs from the name order.
    testing::write_file(root.path() / "b/z.jsonl", "");
    testing::write_file(root.path() / "b/a.jsonl", "");
    testing::write_file(root.path() / "a.jsonl", "");
    testing::write_file(root.path() / "c.txt", "");
    testing::write_file(root.path() / "a/y.jsonl", "");
    fs::create_directories(root.path() / "outside");
    testing::write_file(root.path() / "outside/hidden.jsonl", "");
    fs::create_symlink(root.path() / "a.jsonl", root.path() / "link.jsonl");
    fs::create_directory_symlink(root.path() / "outside", root.path() / "linkdir");

    // The root's names sort as "a" < "a.jsonl" < "b" < "c.txt" < "link.jsonl" < "linkdir" <
    // "outside". Folder "a" is entered in its place, which puts "a/y.jsonl" before "a.jsonl". The
    // hidden file is reached only through the real "outside" folder and never through "linkdir".
    JsonlWalk walk(root.path());
    std::vector<fs::path> seen;
    while (auto entry = walk.next_file())
        seen.push_back(entry->path.lexically_relative(root.path()));
    EXPECT_EQ(
        seen, (std::vector<fs::path> { "a/y.jsonl", "a.jsonl", "b/a.jsonl", "b/z.jsonl", "outside/hidden.jsonl" }))
        << "byte order of names, folders entered where they stand, links neither followed nor listed";
}

TEST(JsonlWalk, MetadataOfTheFilesAndLinksBelowTheRoot)
{
    TempDir dir;
    fs::path root = dir.path() / "projects";
    for (const char* file : { "b/2.jsonl", "b/1.jsonl", "a.jsonl", "a/x/deep.jsonl", "a/notes.txt", "c/.jsonl",
             "c/UPPER.JSONL", "c/s/subagents/agent-1.jsonl", "B.jsonl" })
        testing::write_file(root / file, std::string(file) + "\n");
    fs::create_directories(dir.path() / "elsewhere");
    testing::write_file(dir.path() / "elsewhere" / "linked.jsonl", "{}\n");
    fs::create_symlink(dir.path() / "elsewhere", root / "dir-link");
    fs::create_symlink(dir.path() / "elsewhere" / "linked.jsonl", root / "file-link.jsonl");
    fs::create_symlink(root, dir.path() / "root-link");

    // 'B' (0x42) sorts before 'a' (0x61), so "B.jsonl" comes first. ".jsonl", "UPPER.JSONL" and
    // "notes.txt" are left out, as are both links below the root.
    const std::vector<fs::path> names { "B.jsonl", "a/x/deep.jsonl", "a.jsonl", "b/1.jsonl", "b/2.jsonl",
        "c/s/subagents/agent-1.jsonl" };
    // Starting from root-link shows that a link given as the root itself is followed; only links
    // found below the root are skipped. Paths keep the start's prefix, while the metadata is
    // checked against the real file.
    for (const fs::path& start : { root, dir.path() / "root-link" }) {
        std::vector<JsonlEntry> files;
        JsonlWalk walk(start);
        while (auto file = walk.next_file())
            files.push_back(*file);
        ASSERT_EQ(files.size(), 6u) << "links below the root are neither followed nor listed";
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].path, start / names[i]) << i;
            auto info = file_info(root / names[i]);
            ASSERT_TRUE(info) << i;
            EXPECT_EQ(files[i].info.size, info->size) << i;
            EXPECT_EQ(files[i].info.modified, info->modified) << i;
        }
    }
}

TEST(JsonlWalk, PathsFirstThenMetadataAsOneStep)
{
    // The two-step walk finds the files next_file finds, with the same metadata,
    // whether taken from info() or by open_walked_log; what has become a link or a
    // pipe since the folder was listed is passed over, the pipe never opened.
    TempDir dir;
    fs::path root = dir.path() / "projects";
    for (const char* file : { "b/2.jsonl", "a.jsonl", "a/x/deep.jsonl", "a/notes.txt", "c/s/subagents/agent-1.jsonl" })
        testing::write_file(root / file, std::string(file) + "\n");
    testing::write_file(dir.path() / "elsewhere.jsonl", "{}\n");
    fs::create_symlink(dir.path() / "elsewhere.jsonl", root / "link.jsonl");
    ASSERT_EQ(::mkfifo((root / "pipe.jsonl").c_str(), 0600), 0);

    std::vector<JsonlEntry> one_step;
    JsonlWalk walk(root);
    while (auto file = walk.next_file())
        one_step.push_back(*file);
    // The four files are a/x/deep.jsonl, a.jsonl, b/2.jsonl and the subagent file. The link and
    // the pipe are not among them.
    ASSERT_EQ(one_step.size(), 4u);

    JsonlWalk by_info(root);
    JsonlWalk by_open(root);
    std::vector<JsonlEntry> from_info;
    std::vector<JsonlEntry> from_open;
    // next_path also yields the link and the pipe. info() gives nothing for those two, so only the
    // four files are collected.
    while (auto path = by_info.next_path()) {
        if (auto info = by_info.info())
            from_info.push_back(JsonlEntry { *path, *info });
    }
    while (auto path = by_open.next_path()) {
        auto log = open_walked_log(*path);
        if (log) {
            EXPECT_TRUE(log->fd) << *path;
            from_open.push_back(JsonlEntry { *path, log->info });
        }
    }
    for (const auto* list : { &from_info, &from_open }) {
        ASSERT_EQ(list->size(), one_step.size());
        for (std::size_t i = 0; i < list->size(); ++i) {
            EXPECT_EQ((*list)[i].path, one_step[i].path);
            EXPECT_EQ((*list)[i].info.size, one_step[i].info.size);
            EXPECT_EQ((*list)[i].info.modified, one_step[i].info.modified);
        }
    }

    // The text form gives the same paths, and each file opens in the folder the walk
    // listed it in as by its path.
    JsonlWalk by_text(root);
    // index counts only the entries that have metadata, which keeps it aligned with one_step even
    // though next_log also yields the link and the pipe.
    std::size_t index = 0;
    while (auto path = by_text.next_log()) {
        ASSERT_LT(index, one_step.size());
        if (!by_text.info())
            continue; // the link and the pipe, as above
        EXPECT_EQ(fs::path(*path), one_step[index].path);
        ASSERT_TRUE(by_text.folder());
        // The file is opened by name relative to the descriptor of the folder it was listed in,
        // not by its full path.
        auto log = open_walked_log(by_text.folder()->fd.get(), by_text.name());
        ASSERT_TRUE(log && log->fd) << *path;
        EXPECT_EQ(log->info.size, one_step[index].info.size);
        ++index;
    }
    EXPECT_EQ(index, one_step.size());

    JsonlWalk changing(root);
    // After the path is handed out, the file is swapped underneath the walk. info() and
    // open_walked_log look at what is there now, not at what the listing saw.
    auto first = changing.next_path();
    ASSERT_TRUE(first);
    fs::remove(*first);
    fs::create_symlink(dir.path() / "elsewhere.jsonl", *first);
    EXPECT_FALSE(changing.info()) << "a link now: passed over";
    EXPECT_FALSE(open_walked_log(*first)) << "not followed";
    fs::remove(*first);
    ASSERT_EQ(::mkfifo(first->c_str(), 0600), 0);
    EXPECT_FALSE(changing.info());
    EXPECT_FALSE(open_walked_log(*first)) << "a pipe now: passed over without blocking";
    fs::remove(*first);
    EXPECT_FALSE(open_walked_log(*first)) << "gone";
}

TEST(JsonlWalk, CutoffKeepsEqualTimes)
{
    TempDir root;
    // The cutoff lies 500 nanoseconds past a whole second, so a time 1 ns earlier differs from it
    // only below the second.
    UtcTime cutoff = utc_from_unix(1'800'000'000, 500);
    testing::write_file(root.path() / "old.jsonl", "");
    testing::write_file(root.path() / "equal.jsonl", "");
    testing::write_file(root.path() / "new.jsonl", "");
    testing::set_mtime(root.path() / "old.jsonl", cutoff - std::chrono::nanoseconds(1));
    testing::set_mtime(root.path() / "equal.jsonl", cutoff);
    testing::set_mtime(root.path() / "new.jsonl", cutoff + std::chrono::seconds(1));
    JsonlWalk walk(root.path());
    std::vector<std::string> seen;
    while (auto entry = next_jsonl_entry(walk, cutoff))
        seen.push_back(entry->path.filename().string());
    // A file modified exactly at the cutoff is kept, and one modified 1 ns before it is dropped.
    // "equal" comes before "new" in byte order.
    EXPECT_EQ(seen, (std::vector<std::string> { "equal.jsonl", "new.jsonl" }));
}

TEST(JsonlWalk, MissingRootYieldsNothing)
{
    // A root that does not exist yields no files and raises no error.
    JsonlWalk walk("/nonexistent/havrel/root");
    EXPECT_FALSE(walk.next_file());
}

void touch(const fs::path& path, UtcTime mtime)
{
    // Creates the parent folders, writes a one-line JSON file and sets its modification time.
    fs::create_directories(path.parent_path());
    testing::write_file(path, "{}\n");
    testing::set_mtime(path, mtime);
}

TEST(RecentTranscriptFiles, ExtensionAndAge)
{
    testing::TempDir dir;
    const fs::path root = dir.path() / "projects";
    const UtcTime now = utc_from_unix(1'740'830'400);
    using namespace std::chrono_literals;
    // A file 600.5 seconds old counts as 600 whole seconds and stays in, while one 601 seconds old
    // is dropped. A modification time in the future is kept as well.
    const std::chrono::nanoseconds half_second = 500ms;
    struct File {
        const char* path;
        UtcTime mtime;
        bool listed;
    };
    const File files[] = {
        { "a/s1.jsonl", now, true },
        { "a/deep/er/s2.jsonl", now - 10s, true },
        { "a/s1/subagents/agent-1.jsonl", now, true },
        { "a/600.jsonl", now - 600s - half_second, true }, // 600 whole seconds
        { "a/601.jsonl", now - 601s, false },
        { "a/future.jsonl", now + 3600s, true },
        { "a/x..jsonl", now, true },
        { "a/.jsonl", now, false }, // a leading dot is no extension
        { "a/.hidden.jsonl", now, true },
        { "a/upper.JSONL", now, false },
        { "a/plain.json", now, false },
        { "a/s3.jsonl.tmp", now, false },
        { "a/jsonl", now, false },
    };
    for (const File& f : files)
        touch(root / f.path, f.mtime);
    // A folder named like a transcript is not listed. The "loop" link back to the root is not
    // walked, and "dangling.jsonl" points at nothing.
    fs::create_directories(root / "folder.jsonl");
    fs::create_directory_symlink(root, root / "a" / "loop");
    fs::create_symlink(root / "a" / "s1.jsonl", root / "linked.jsonl");
    fs::create_symlink(root / "a" / "601.jsonl", root / "linked-old.jsonl");
    fs::create_symlink(root / "gone.jsonl", root / "dangling.jsonl");
    fs::create_directory_symlink(root, dir.path() / "alias");

    std::vector<fs::path> want;
    for (const File& f : files) {
        if (f.listed)
            want.push_back(root / f.path);
    }
    // Unlike JsonlWalk, a file link is listed when its target is recent. That is why
    // "linked.jsonl" is expected and "linked-old.jsonl", whose target is 601 seconds old, is not.
    want.push_back(root / "linked.jsonl");
    std::sort(want.begin(), want.end());

    // The roots overlap: root/a lies inside root, and alias resolves to root. Each file still
    // appears once, a missing root is ignored, and the result comes back sorted.
    auto got = recent_transcript_files({ root, dir.path() / "missing", root / "a", dir.path() / "alias" }, now);
    EXPECT_EQ(got, want) << "sorted, each file once, no walk through the folder link, a missing root ignored, "
                            "the same folder under another name walked once";
}

} // namespace
} // namespace havrel
