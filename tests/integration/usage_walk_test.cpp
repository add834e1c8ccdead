// Tests for the usage scan's walk: the files and metadata of the sorted walk, in its order.
#include <gtest/gtest.h>

#include "integration/usage_walk.h"
#include "log_fixture.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Checks that list_log_files returns exactly what a JsonlWalk yields, in the same order and with
// the same size and modification time. It runs once from the real root and once through a symlink
// to it. Names with other extensions or case, a bare ".jsonl", nested folders and links inside the
// tree decide which entries count, and a missing root gives an empty list.
TEST(ListLogFiles, TheFilesOfTheSortedWalkWithTheirMetadata)
{
    TempDir dir;
    fs::path root = dir.path() / "projects";
    for (const char* file : { "b/2.jsonl", "b/1.jsonl", "a.jsonl", "a/x/deep.jsonl", "a/notes.txt", "c/.jsonl",
             "c/UPPER.JSONL", "c/s/subagents/agent-1.jsonl", "B.jsonl" })
        testing::write_file(root / file, "{}\n");
    fs::create_directories(dir.path() / "elsewhere");
    testing::write_file(dir.path() / "elsewhere" / "linked.jsonl", "{}\n");
    fs::create_symlink(dir.path() / "elsewhere", root / "dir-link");
    fs::create_symlink(dir.path() / "elsewhere" / "linked.jsonl", root / "file-link.jsonl");
    fs::create_symlink(root, dir.path() / "root-link");

    // The link at the top is followed, since the start through root-link must also yield six
    // entries.
    for (const fs::path& start : { root, dir.path() / "root-link" }) {
        std::vector<JsonlEntry> expected;
        // The expected list comes from draining the walk until next_file returns empty, so the
        // comparison pins the walk's order rather than a written list.
        JsonlWalk walk(start);
        while (auto file = walk.next_file())
            expected.push_back(*file);
        auto files = list_log_files(start);
        ASSERT_EQ(files.size(), expected.size()) << start;
        // Only six of the nine written files count, and neither link below the root is among them.
        ASSERT_EQ(files.size(), 6u) << "links below the root are neither followed nor listed";
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].path, expected[i].path) << i;
            EXPECT_EQ(files[i].info.size, expected[i].info.size) << i;
            EXPECT_EQ(files[i].info.modified, expected[i].info.modified) << i;
        }
    }
    // A root that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(list_log_files(dir.path() / "missing").empty());
}

} // namespace
} // namespace havrel
