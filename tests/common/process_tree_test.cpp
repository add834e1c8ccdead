// The parent chain and environment of processes, read from /proc.
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process_tree.h"

namespace havrel {
namespace {

TEST(ParentPidOfStat, TheFieldAfterTheLastParenthesis)
{
    struct Case {
        const char* stat;
        std::optional<std::int32_t> ppid;
        const char* why;
    };
    // The name ends at the last ')', so ") " inside a name does not shift the fields; a line cut
    // after the name, one with no name or one with no number gives std::nullopt, while a parent of
    // 0 is a real value.
    const Case cases[] = {
        { "812 (bash) S 790 812 812 34816", 790, "the plain form" },
        { "812 (a) b) S 790 812", 790, "a name with a parenthesis and a blank" },
        { "812 (x) S 0 0 0", 0, "a kernel thread's parent" },
        { "812 (bash)", std::nullopt, "cut after the name" },
        { "812 bash S 790", std::nullopt, "no name" },
        { "812 (bash) S x", std::nullopt, "no number" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parent_pid_of_stat(c.stat), c.ppid) << c.why;
}

TEST(ProcessAncestors, OursBeginWithOurParentAndStopBeforeInit)
{
    const auto chain = process_ancestors(::getpid(), 32);
    // Under init the chain may be empty, so the checks below would not apply.
    if (::getppid() <= 1)
        GTEST_SKIP() << "runs directly under init";
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), ::getppid());
    // Every entry is above 1, so the walk stops before reaching pid 1.
    for (std::int32_t pid : chain)
        EXPECT_GT(pid, 1);
    // A limit of 1 returns at most one entry.
    EXPECT_LE(process_ancestors(::getpid(), 1).size(), 1u) << "at most the number asked for";
    // A pid that does not exist gives an empty chain rather than an error.
    EXPECT_TRUE(process_ancestors(999999999, 32).empty()) << "a process that does not exist has no chain";
}

// One walk gives the chain and each one's start time, as the separate reads would.
TEST(ProcessAncestors, WithStartsFromTheSameReads)
{
    const auto chain = process_ancestors(::getpid(), 32);
    const auto with_starts = process_ancestors_with_starts(::getpid(), 32);
    // The combined walk must match the plain chain in length and order, and each start must equal
    // a separate process_start_time read.
    ASSERT_EQ(with_starts.size(), chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(with_starts[i].pid, chain[i]);
        EXPECT_EQ(with_starts[i].start, process_start_time(chain[i])) << chain[i];
    }
    if (chain.empty())
        GTEST_SKIP() << "runs directly under init";
    // With a limit of 1 the only entry still carries its start time, and a limit of 0 returns
    // nothing.
    const auto cut = process_ancestors_with_starts(::getpid(), 1);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut.front(), with_starts.front()) << "the last of a cut chain has its start too";
    EXPECT_TRUE(process_ancestors_with_starts(::getpid(), 0).empty());
}

TEST(ProcessEnvironment, OneVariableOfAProcess)
{
    // /proc/self/environ holds the environment the process started with.
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(process_environment_value(::getpid(), "PATH"), std::string(path));
    // "PAT" is a prefix of "PATH", so matching must be on whole names only.
    EXPECT_EQ(process_environment_value(::getpid(), "PAT"), std::nullopt) << "whole names only";
    EXPECT_EQ(process_environment_value(::getpid(), "HAVREL_NO_SUCH_VARIABLE"), std::nullopt);
    EXPECT_EQ(process_environment_value(999999999, "PATH"), std::nullopt);
}

TEST(StartTimeOfStat, TheTwentySecondField)
{
    // Fields 3 to 21 after the name, then the start time.
    const std::string stat = "812 (a b) c) S 790 812 812 34816 812 4194304 100 0 0 0 1 2 0 0 20 0 1 0 98765 1234 56";
    // After the last ')' "S" is field 3, and counting on, 98765 is field 22, the start time; the
    // name "a b) c" holds blanks and a ')'.
    EXPECT_EQ(start_time_of_stat(stat), 98765u);
    EXPECT_EQ(start_time_of_stat("812 (bash) S 790 812"), std::nullopt) << "cut short";
    EXPECT_EQ(start_time_of_stat("812 bash S 790"), std::nullopt) << "no name";
}

// What tells a process apart after its pid is used again, and a terminal's tabs.
TEST(ProcessIdentity, StartTimeChildrenAndFolder)
{
    auto start = process_start_time(::getpid());
    ASSERT_TRUE(start);
    EXPECT_EQ(process_start_time(::getpid()), start) << "the same process, the same start";
    EXPECT_EQ(process_start_time(999999999), std::nullopt) << "gone";
    // Two reads of the boot id must agree within one run.
    auto boot = current_boot_id();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot, current_boot_id());

    // The child changes to "/" and waits in pause until it is killed, giving the parent a stable
    // process to look up.
    const pid_t child = ::fork();
    if (child == 0) {
        ::chdir("/");
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    bool listed = false;
    // Polls up to 200 times at 5ms, about one second, because the child may not yet be listed or
    // may not have changed folder.
    for (int i = 0; i < 200 && !listed; ++i) {
        auto children = process_children(::getpid());
        listed = std::find(children.begin(), children.end(), child) != children.end()
            && process_cwd(child) == std::optional<std::string>("/");
        if (!listed)
            ::usleep(5000);
    }
    EXPECT_TRUE(listed) << "the child, in the folder it changed to";
    EXPECT_EQ(process_cwd(::getpid()), std::filesystem::current_path().string());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // A pid that does not exist has no folder and gives std::nullopt.
    EXPECT_EQ(process_cwd(999999999), std::nullopt);
}

} // namespace
} // namespace havrel
