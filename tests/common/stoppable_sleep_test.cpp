// The stoppable pause: the full time without a stop, an early end with one.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/stoppable_sleep.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;

TEST(StoppableSleep, AStopRequestEndsThePauseEarly)
{
    std::stop_source source;
    EXPECT_TRUE(sleep_unless_stopped(1ms, source.get_token())) << "without a stop the pause runs out";

    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    // Returning at all shows the stop woke the sleeper: the pause asked for is far longer than the test's time-out.
    EXPECT_FALSE(sleep_unless_stopped(10h, source.get_token()));
    stopper.join();
    EXPECT_FALSE(sleep_unless_stopped(10h, source.get_token())) << "a stop already requested does not sleep";
}

} // namespace
} // namespace havrel
