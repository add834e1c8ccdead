// The real agent under Xvfb while one session flips between waiting for input and processing
// every 0.1-0.4 s through the real `havrel hook` (a Stop, then a UserPromptSubmit, as fast turns
// send them): the island goes back and forth between the attention card and the closed island
// before either animation ends, and its window must stay on the monitor, its memory flat.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agent_harness.h"

namespace havrel {
namespace {

using namespace havrel::testing;

std::string hook_payload(const std::string& event)
{
    std::string payload = R"({"hook_event_name":")" + event
        + R"(","session_id":"flip-turns","cwd":"/","transcript_path":"/nonexistent","permission_mode":"default")";
    if (event == "UserPromptSubmit")
        payload += R"(,"prompt":"next")";
    return payload + "}";
}

// VmRSS of a process in kB; 0 when it cannot be read.
long resident_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    }
    return 0;
}

TEST(IslandFrameGrowth, FastTurnsKeepTheWindowOnTheMonitorAndMemoryFlat)
{
    HAVREL_SKIP_ON_SHARED_HOST();
    AgentOnDisplay run;
    ASSERT_TRUE(run.ready);
    const pid_t pid = run.agent->pid();
    constexpr float monitor_w = 1512;
    constexpr float monitor_h = 982;
    // The native window reaches 20 pt beyond the frame at the sides, 16 above and 24 below.
    constexpr int pads_w = 40;
    constexpr int pads_h = 40;

    // The agent's memory once it has drawn the card, the larger of the two frames.
    ASSERT_TRUE(run_process(hook_command_with(run.home, hook_payload("Stop"))).ok());
    ASSERT_TRUE(wait_until([&] { return window_frame_rect() && window_frame_rect()->h > 100; }));
    const long settled_kb = resident_kb(pid);
    ASSERT_GT(settled_kb, 0);

    struct Seen {
        std::mutex mutex;
        std::set<std::pair<int, int>> sizes;
        std::vector<std::string> outside;
        long peak_kb = 0;
    } seen;
    std::atomic<bool> done = false;
    std::thread sampler([&] {
        while (!done) {
            const auto frame = window_frame_rect();
            const ServerView view = query_island(run.display);
            const long kb = resident_kb(pid);
            std::lock_guard lock(seen.mutex);
            seen.peak_kb = std::max(seen.peak_kb, kb);
            if (frame) {
                seen.sizes.insert({ int(frame->w), int(frame->h) });
                if (frame->x < 0 || frame->y < 0 || frame->x + frame->w > monitor_w || frame->y + frame->h > monitor_h)
                    seen.outside.push_back("frame " + std::to_string(frame->w) + " x " + std::to_string(frame->h));
            }
            if (view.found && (view.width > monitor_w + pads_w || view.height > monitor_h + pads_h))
                seen.outside.push_back("X window " + std::to_string(view.width) + " x " + std::to_string(view.height));
            std::this_thread::sleep_for(10ms);
        }
    });
    // Gaps as fast turns leave them, each shorter than the 0.5 s animation.
    for (const auto gap : { 100ms, 250ms, 150ms, 400ms, 200ms }) {
        EXPECT_TRUE(run_process(hook_command_with(run.home, hook_payload("Stop"))).ok());
        std::this_thread::sleep_for(gap);
        EXPECT_TRUE(run_process(hook_command_with(run.home, hook_payload("UserPromptSubmit"))).ok());
        std::this_thread::sleep_for(gap);
    }
    // The sampler's own reading of the closed island ends the run: a reading of our own here could
    // come between two of its readings and end it before it saw the island close.
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(seen.mutex);
        return std::ranges::any_of(seen.sizes, [](const auto& size) { return size.second < 50; });
    })) << "the island closes again after the last prompt";
    done = true;
    sampler.join();

    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.outside.empty()) << seen.outside.size() << " readings beyond the monitor, the first "
                                      << (seen.outside.empty() ? "" : seen.outside.front());
    EXPECT_GE(seen.sizes.size(), 2u) << "the island went between the card and the closed island";
    int widest = 0;
    int tallest = 0;
    for (const auto& [w, h] : seen.sizes) {
        widest = std::max(widest, w);
        tallest = std::max(tallest, h);
    }
    EXPECT_LE(widest, 472) << "never wider than the card's frame";
    EXPECT_LE(tallest, 157) << "never taller than the card's frame";
    // Windows of the card's size cost a few MB; a window of thousands of pixels, hundreds.
    EXPECT_LT(seen.peak_kb - settled_kb, 64 * 1024)
        << "resident memory stays flat: " << settled_kb << " kB settled, " << seen.peak_kb << " kB at its peak";
    EXPECT_TRUE(run.agent->running());
}

} // namespace
} // namespace havrel
