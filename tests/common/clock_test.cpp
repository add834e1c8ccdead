// The manual clock that tests drive instead of waiting, and the real one.
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, StandsStillUntilMoved)
{
    // advance() moves both clocks by the same amount: 5 s plus 1500 ms gives 6500 ms, and the wall
    // clock moves from 100 s to 101.5 s.
    ManualClock clock(MonoTime { 5s }, utc_from_unix(100));
    EXPECT_EQ(clock.mono_now(), MonoTime { 5s });
    EXPECT_EQ(clock.utc_now(), utc_from_unix(100));

    clock.advance(1500ms);
    EXPECT_EQ(clock.mono_now(), MonoTime { 6500ms }) << "advance moves the monotonic clock";
    EXPECT_EQ(clock.utc_now(), utc_from_unix(101, 500'000'000)) << "and the wall clock together";

    clock.set_utc(utc_from_unix(50));
    EXPECT_EQ(clock.utc_now(), utc_from_unix(50)) << "the wall clock may step back";
    EXPECT_EQ(clock.mono_now(), MonoTime { 6500ms }) << "setting the wall clock leaves the monotonic one";

    clock.set_mono(MonoTime { 1s });
    EXPECT_EQ(clock.mono_now(), MonoTime { 1s });
    EXPECT_EQ(clock.utc_now(), utc_from_unix(50));
}

TEST(ManualClock, DefaultReadingsAreNotZero)
{
    ManualClock clock;
    EXPECT_NE(clock.mono_now(), MonoTime {}) << "code may treat a zero time point as unset";
    EXPECT_EQ(format_rfc3339(clock.utc_now()), "2025-01-01T00:00:00Z");
}

// Four threads each advance 10,000 times by 1 ns, so the total must be exactly 40,000 ns; any lost
// update would leave less.
TEST(ManualClock, ConcurrentAdvancesAreNotLost)
{
    ManualClock clock(MonoTime {}, unix_epoch());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&clock] {
            for (int n = 0; n < 10'000; ++n) {
                clock.advance(1ns);
                (void)clock.utc_now();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(clock.mono_now(), MonoTime { 40'000ns });
    EXPECT_EQ(clock.utc_now(), utc_from_unix(0, 40'000));
}

TEST(SystemClock, StaysReadableWhileTheProcessExits)
{
    // Detached workers (the terminal focus's) read the clock until the process is gone,
    // also while static objects are destroyed at exit.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        (void)system_clock().mono_now();
        std::thread([] {
            for (;;)
                (void)system_clock().mono_now();
        }).detach();
        std::this_thread::sleep_for(2ms);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
} // namespace havrel
