// The build's version as cmake/version.cmake writes it: the project's version alone for a
// source tree without .git (a tarball, also one unpacked inside another checkout) or without
// git; with what `git describe` says of a checkout (its commit, its tag, commits since the
// tag, uncommitted changes); the header rewritten only when its text changes.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using havrel::testing::TempDir;

const fs::path script = fs::path(HAVREL_SOURCE_DIR) / "cmake" / "version.cmake";

class VersionScript : public ::testing::Test {
protected:
    // git and CMake as a build runs them, but reading no configuration of the user's or the
    // system's and naming a fixed author.
    std::vector<EnvChange> environment() const
    {
        return { { "HOME", home.path().string() }, { "GIT_CONFIG_NOSYSTEM", "1" }, { "GIT_DIR", std::nullopt },
            { "GIT_WORK_TREE", std::nullopt }, { "GIT_AUTHOR_NAME", "Test" },
            { "GIT_AUTHOR_EMAIL", "test@example.invalid" }, { "GIT_COMMITTER_NAME", "Test" },
            { "GIT_COMMITTER_EMAIL", "test@example.invalid" } };
    }

    std::string run(const std::string& program, std::vector<std::string> args, const fs::path& cwd) const
    {
        Command command;
        command.program = program;
        command.args = std::move(args);
        command.cwd = cwd;
        command.env = environment();
        command.output = ProcessOutput::capture();
        command.error_output = ProcessOutput::capture();
        command.timeout = std::chrono::seconds(30);
        auto result = run_process(command);
        EXPECT_TRUE(result.ok()) << program << ": " << result.error();
        if (!result.ok())
            return {};
        EXPECT_TRUE(result.value().status.success()) << program << ": " << result.value().err;
        std::string out = result.value().out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::string git(const fs::path& repo, std::vector<std::string> args) const
    {
        return run(HAVREL_GIT_EXECUTABLE, std::move(args), repo);
    }

    // A checkout with one commit of one file.
    fs::path checkout(const std::string& name) const
    {
        const fs::path repo = work.path() / name;
        fs::create_directories(repo);
        git(repo, { "init", "-q" });
        std::ofstream(repo / "CMakeLists.txt") << "project(x)\n";
        git(repo, { "add", "CMakeLists.txt" });
        git(repo, { "commit", "-q", "-m", "first" });
        return repo;
    }

    // The script run on a source tree; the text of HAVREL_VERSION in the header it writes.
    std::string version_of(const fs::path& source, const std::string& git_program = HAVREL_GIT_EXECUTABLE) const
    {
        run(HAVREL_CMAKE_COMMAND,
            { "-DVERSION=1.2.3", "-DSOURCE_DIR=" + source.string(), "-DGIT=" + git_program,
                "-DOUTPUT=" + header.string(), "-P", script.string() },
            work.path());
        std::ifstream in(header);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string define = "#define HAVREL_VERSION \"";
        const auto at = text.find(define);
        if (at == std::string::npos)
            return "(no definition in: " + text + ")";
        const auto end = text.find("\"\n", at + define.size());
        return text.substr(at + define.size(), end - at - define.size());
    }

    bool have_git() const { return !std::string(HAVREL_GIT_EXECUTABLE).empty(); }

    TempDir home;
    TempDir work;
    fs::path header = work.path() / "generated" / "havrel_version.h";
};

TEST_F(VersionScript, ASourceTreeWithoutGitIsTheProjectVersionAlone)
{
    const fs::path tarball = work.path() / "havrel-1.2.3";
    fs::create_directories(tarball);
    std::ofstream(tarball / "CMakeLists.txt") << "project(x)\n";
    EXPECT_EQ(version_of(tarball), "1.2.3");
    EXPECT_EQ(version_of(tarball, ""), "1.2.3") << "no git at all";
    if (!have_git())
        GTEST_SKIP() << "no git: the checkouts are not tried";

    // Unpacked inside somebody's checkout: that checkout's commits are not the tarball's.
    const fs::path outer = checkout("outer");
    const fs::path inner = outer / "third_party" / "havrel-1.2.3";
    fs::create_directories(inner);
    EXPECT_EQ(version_of(inner), "1.2.3");
    // A checkout and a git that cannot run: the version alone, the build goes on.
    EXPECT_EQ(version_of(outer, (work.path() / "no-such-git").string()), "1.2.3");
}

TEST_F(VersionScript, ACheckoutAddsWhatGitDescribes)
{
    if (!have_git())
        GTEST_SKIP() << "no git";
    const fs::path repo = checkout("repo");
    const std::string first = git(repo, { "rev-parse", "--short", "HEAD" });
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(version_of(repo), "1.2.3 (" + first + ")") << "no tag: the commit";

    git(repo, { "tag", "v1.2.3" });
    EXPECT_EQ(version_of(repo), "1.2.3 (v1.2.3)");

    std::ofstream(repo / "CMakeLists.txt", std::ios::app) << "# more\n";
    EXPECT_EQ(version_of(repo), "1.2.3 (v1.2.3-dirty)") << "uncommitted changes";
    git(repo, { "commit", "-q", "-a", "-m", "second" });
    const std::string second = git(repo, { "rev-parse", "--short", "HEAD" });
    EXPECT_EQ(version_of(repo), "1.2.3 (v1.2.3-1-g" + second + ")");

    // Only letters, digits and . _ + / - of git's answer reach the C string.
    git(repo, { "tag", "v2\"x!" });
    EXPECT_EQ(version_of(repo), "1.2.3 (v2_x_)");
}

TEST_F(VersionScript, TheHeaderIsRewrittenOnlyWhenItsTextChanges)
{
    const fs::path tarball = work.path() / "src";
    fs::create_directories(tarball);
    ASSERT_EQ(version_of(tarball), "1.2.3");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(header, old_time);
    ASSERT_EQ(version_of(tarball), "1.2.3");
    EXPECT_EQ(fs::last_write_time(header), old_time) << "the same version leaves the file alone";
    if (!have_git())
        return;
    const fs::path repo = checkout("repo");
    EXPECT_NE(version_of(repo), "1.2.3");
    EXPECT_NE(fs::last_write_time(header), old_time) << "a new version is written";
}

} // namespace
} // namespace havrel
