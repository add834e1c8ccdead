// The parent chain and environment of processes, read from /proc.
#include <gtest/gtest.h>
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
    if (::getppid() <= 1)
        GTEST_SKIP() << "runs directly under init";
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), ::getppid());
    for (std::int32_t pid : chain)
        EXPECT_GT(pid, 1);
    EXPECT_LE(process_ancestors(::getpid(), 1).size(), 1u) << "at most the number asked for";
    EXPECT_TRUE(process_ancestors(999999999, 32).empty()) << "a process that does not exist has no chain";
}

TEST(ProcessEnvironment, OneVariableOfAProcess)
{
    // /proc/self/environ holds the environment the process started with.
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(process_environment_value(::getpid(), "PATH"), std::string(path));
    EXPECT_EQ(process_environment_value(::getpid(), "PAT"), std::nullopt) << "whole names only";
    EXPECT_EQ(process_environment_value(::getpid(), "HAVREL_NO_SUCH_VARIABLE"), std::nullopt);
    EXPECT_EQ(process_environment_value(999999999, "PATH"), std::nullopt);
}

} // namespace
} // namespace havrel
