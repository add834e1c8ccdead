// The one-value channel: a value, not yet, and the ends that go away first.
#include <thread>

#include <gtest/gtest.h>

#include "common/oneshot.h"

namespace havrel {
namespace {

TEST(OneShot, CarriesOneValueAcrossThreads)
{
    auto [sender, receiver] = make_oneshot<std::string>();
    std::optional<std::string> value;
    // Empty means "not yet" and is kept apart from Closed, which only comes once the sender is
    // gone.
    EXPECT_EQ(receiver.try_receive(value), OneShotPoll::Empty) << "a live sender without a value is not yet";
    // The sender is moved into the thread and destroyed with the lambda after sending, so once
    // join returns the sending end no longer exists.
    std::thread worker([sender = std::move(sender)]() mutable { EXPECT_TRUE(sender.send("done")); });
    worker.join();
    ASSERT_EQ(receiver.try_receive(value), OneShotPoll::Value);
    EXPECT_EQ(value, "done");
    // A second poll after the value was taken reports Closed, not Empty, because the value is
    // handed out only once and no sender remains.
    EXPECT_EQ(receiver.try_receive(value), OneShotPoll::Closed) << "the value is taken once; the sender closed";
}

TEST(OneShot, AnEndThatGoesAwayClosesTheChannel)
{
    std::optional<int> value;
    {
        auto [sender, receiver] = make_oneshot<int>();
        {
            // Moving the end into a scoped local destroys it at the closing brace while the other
            // end stays alive.
            auto dropped = std::move(sender);
        }
        EXPECT_EQ(receiver.try_receive(value), OneShotPoll::Closed) << "a sender dropped without a value is gone";
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        {
            auto dropped = std::move(receiver);
        }
        // send returns false instead of holding the value when the receiving end is already gone.
        EXPECT_FALSE(sender.send(7)) << "no one is left to take the value";
    }
}

} // namespace
} // namespace havrel
