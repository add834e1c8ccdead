// The repository lookup: slugs from remote texts, and git run on real repositories.
#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "integration/terminal/repo_slug.h"
#include "support/fake_runner.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::TempDir;

TEST(RepoSlug, FromRemoteTexts)
{
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        { "a:b/c.git", "b/c" },
        { "a/b/c", "b/c" },
        { "a/b/c/d.git", "c/d" },
        { "a:b", "a:b" },
        { "a//b", std::nullopt },
        { "a", std::nullopt },
        { ":a", std::nullopt },
        { ".git", std::nullopt },
        { "", std::nullopt },
        { "git@github.com:owner/repo.git", "owner/repo" },
        { "https://github.com/owner/repo", "owner/repo" },
        { "a:/b", std::nullopt },
    };
    for (const auto& [remote, slug] : cases)
        EXPECT_EQ(repo_slug_from_remote(remote), slug) << "remote '" << remote << "'";
}

// A lookup that was made and found no slug.
const std::optional<std::optional<std::string>> failed_lookup { std::in_place, std::nullopt };

class RepoLookup : public ::testing::Test {
protected:
    // The helper asserts on both the run and git's exit status, printing the captured stderr. A
    // failure ends only this helper, not the calling test.
    void git(const fs::path& dir, std::vector<std::string> args)
    {
        Command command;
        command.program = "git";
        command.args = { "-C", dir.string() };
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.error_output = ProcessOutput::capture();
        auto result = run_process(command);
        ASSERT_TRUE(result.ok()) << result.error();
        ASSERT_TRUE(result.value().status.success()) << result.value().err;
    }

    TempDir m_dir;
    RepoSlugCache m_cache;
};

TEST_F(RepoLookup, RealRepositories)
{
    auto with_origin = m_dir.path() / "with-origin";
    auto without = m_dir.path() / "without";
    auto plain = m_dir.path() / "plain";
    fs::create_directories(with_origin);
    fs::create_directories(without);
    fs::create_directories(plain);
    git(with_origin, { "init", "-q" });
    git(with_origin, { "remote", "add", "origin", "git@example.com:owner/repo.git" });
    git(without, { "init", "-q" });

    auto runner = system_program_runner();
    resolve_repo_slug(m_cache, *runner, with_origin.string());
    // without is a repository with no origin remote, and plain is no repository at all. Both give
    // a failed lookup.
    resolve_repo_slug(m_cache, *runner, without.string());
    resolve_repo_slug(m_cache, *runner, plain.string());
    EXPECT_EQ(m_cache.slug(with_origin.string()), std::optional<std::optional<std::string>>("owner/repo"));
    EXPECT_EQ(m_cache.slug(without.string()), failed_lookup) << "no origin remote records a failed lookup";
    EXPECT_EQ(m_cache.slug(plain.string()), failed_lookup);
    EXPECT_EQ(m_cache.slug("/never"), std::nullopt);

    // After the URL changes, the second resolve must not run git again for a folder that already
    // has an entry.
    git(with_origin, { "remote", "set-url", "origin", "https://example.com/other/name" });
    resolve_repo_slug(m_cache, *runner, with_origin.string());
    EXPECT_EQ(m_cache.slug(with_origin.string()), std::optional<std::optional<std::string>>("owner/repo"))
        << "a known folder is not looked up again";
}

TEST_F(RepoLookup, TheFolderCannotReadAsAnOption)
{
    FakeRunner runner;
    resolve_repo_slug(m_cache, runner, "-c");
    // An empty folder makes no git call, so only one call is recorded in all.
    resolve_repo_slug(m_cache, runner, "");
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u) << "an empty folder does nothing";
    EXPECT_EQ(calls[0].command.program, "git") << "git is found over absolute PATH entries, not through env";
    // The dash-led folder is prefixed with "./" before it reaches -C, so git treats it as a path.
    EXPECT_EQ(calls[0].command.args, (std::vector<std::string> { "-C", "./-c", "remote", "get-url", "origin" }));
    EXPECT_EQ(m_cache.slug("-c"), failed_lookup);
}

} // namespace
} // namespace havrel
