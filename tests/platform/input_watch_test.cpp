// The loop's wait with watched sockets: input on a watched socket is noted for its owner without
// ending the wait, and the socket stays out of the wait until the owner has looked; input on the
// loop's own sockets ends the wait as before.
#include <atomic>
#include <chrono>
#include <thread>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/input_watch.h"

namespace {

// Every ppoll() of this program.
std::atomic<int> waits { 0 };

} // namespace

extern "C" int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    using Ppoll = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
    static const auto next = reinterpret_cast<Ppoll>(dlsym(RTLD_NEXT, "ppoll"));
    waits.fetch_add(1, std::memory_order_relaxed);
    return next(fds, count, timeout, mask);
}

namespace havrel {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    int ends[2] = { -1, -1 };
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int read_end() const { return ends[0]; }
    void put() const { EXPECT_EQ(::write(ends[1], "x", 1), 1); }
};

using Seen = InputWatch::Seen;

int wait(pollfd& own, InputWatch& watch, std::chrono::nanoseconds timeout)
{
    InputWatch* const watches[] = { &watch };
    return wait_for_sockets(std::span(&own, 1), watches, timeout, nullptr);
}

TEST(InputWatch, TheOwnerLearnsWhatTheWaitsSinceItsLastLookFound)
{
    Pipe own_pipe;
    Pipe watched;
    InputWatch watch(watched.read_end());
    EXPECT_EQ(watch.take(), Seen::Unknown) << "no wait has looked: the owner looks itself";

    pollfd own { own_pipe.read_end(), POLLIN, 0 };
    EXPECT_EQ(wait(own, watch, 0ns), 0);
    EXPECT_EQ(watch.take(), Seen::Quiet);
    EXPECT_EQ(watch.take(), Seen::Unknown) << "a look is taken once";

    // Input on the loop's socket ends the wait and is reported; the watched one is noted too.
    own_pipe.put();
    watched.put();
    EXPECT_EQ(wait(own, watch, 10s), 1);
    EXPECT_NE(own.revents & POLLIN, 0);
    EXPECT_EQ(watch.take(), Seen::Input);
}

TEST(InputWatch, InputOnAWatchedSocketIsNotedAndTheWaitGoesOnWithoutIt)
{
    Pipe own_pipe;
    Pipe watched;
    InputWatch watch(watched.read_end());
    pollfd own { own_pipe.read_end(), POLLIN, 0 };

    // Readable before the wait and never read: one ppoll finds it, the rest of the wait leaves
    // it out instead of waking over and over, and the time runs out.
    watched.put();
    waits = 0;
    EXPECT_EQ(wait(own, watch, 30ms), 0);
    EXPECT_EQ(waits.load(), 2);
    EXPECT_FALSE(watch.wanted());
    EXPECT_EQ(wait(own, watch, 0ns), 0);
    EXPECT_EQ(watch.take(), Seen::Input) << "noted until the owner looks";
    EXPECT_TRUE(watch.wanted());

    // Arriving during a wait: noted at once, and the wait ends only with input of its own.
    char byte = 0;
    ASSERT_EQ(::read(watched.read_end(), &byte, 1), 1);
    std::thread writer([&] {
        watched.put();
        std::this_thread::sleep_for(20ms);
        own_pipe.put();
    });
    EXPECT_EQ(wait(own, watch, 10s), 1);
    writer.join();
    EXPECT_EQ(watch.take(), Seen::Input);
}

} // namespace
} // namespace havrel
