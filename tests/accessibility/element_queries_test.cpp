// Highlight mode's queries on their own thread, against a bridge that answers only when the test
// lets it: the asking thread never waits, the newest point wins, and a cancel drops what is
// still on the way.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accessibility/element_queries.h"

namespace havrel::axtree {
namespace {

using namespace std::chrono_literals;

// A bridge whose position query blocks while the gate is shut, and remembers the points asked.
struct GatedBridge {
    // This single mutex guards all the static state below and is the one the condition variable
    // waits with.
    static inline std::mutex mutex;
    // It is notified on every change of open or waiting, which wakes both the queries blocked at
    // the gate and a test waiting for them.
    static inline std::condition_variable changed;
    // The gate starts open, so a test that never shuts it runs straight through the bridge.
    static inline bool open = true;
    static inline int waiting = 0; // queries blocked at the gate
    static inline std::vector<std::pair<float, int32_t>> asked; // x and depth of each query

    // Closing the gate also clears asked, so the checks that follow count only the queries of
    // their own phase.
    static void shut()
    {
        std::lock_guard lock(mutex);
        open = false;
        asked.clear();
    }
    // The flag is set under the lock and the notification goes out after the lock is released.
    static void let_through()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    // Returns false after 10 s without a blocked query, so the test fails its assertion instead of
    // hanging.
    static bool wait_for_blocked_query()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [] { return waiting > 0; });
    }

    // Results are allocated with strdup so that release can free them with std::free.
    static char* applications() { return strdup(R"([{"pid":42,"name":"Grid"}])"); }
    // Answers the element-only query through position, so it is also recorded and blocked by the
    // gate, and keeps just the "element" object.
    static char* node(float x, float y, int32_t depth)
    {
        char* with_path = position(x, y, depth);
        auto json = parse_json(with_path);
        std::free(with_path);
        return strdup(json.value()["element"].dump().c_str());
    }
    // Records x and depth, counts itself as waiting and blocks until the gate opens. It then
    // answers with a title of x as an integer, so x 400 gives "400", together with a fixed box,
    // pid 42 and the path "root/0". The y coordinate is ignored.
    static char* position(float x, float, int32_t depth)
    {
        std::unique_lock lock(mutex);
        asked.emplace_back(x, depth);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [] { return open; });
        --waiting;
        changed.notify_all();
        const std::string text = R"({"element":{"role":"label","title":")" + std::to_string(int(x))
            + R"(","x":10,"y":20,"width":30,"height":40,"pid":42},"path":"root/0"})";
        return strdup(text.c_str());
    }
    // A fixed application root, whatever the arguments.
    static char* tree(int32_t, int32_t) { return strdup(R"({"role":"application","pid":42})"); }
    static void release(char* text) { std::free(text); }
    // Aggregate initialisation assigns these in the order of the members of AXBridgeFunctions.
    static constexpr AXBridgeFunctions functions = { applications, position, tree, release, node };
};

class ElementQueriesTest : public ::testing::Test {
protected:
    // Opening the gate lets any query that a failed test left blocked finish, so the worker thread
    // can end.
    void TearDown() override { GatedBridge::let_through(); }

    // Polls take() every millisecond for up to 10 s and returns the last answer, which may be
    // empty.
    template<typename Take> auto wait_for_answer(Take take)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto answer = take();
        while (!answer && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            answer = take();
        }
        return answer;
    }

    ManualClock clock;
    // It is declared after clock, which it uses, so clock is built first. The worker runs on its
    // own thread with an empty tab store.
    ElementQueries queries { AXTree(GatedBridge::functions), std::make_shared<BrowserTabStore>(), clock,
        ElementQueries::Mode::OwnThread };
};

TEST_F(ElementQueriesTest, TheAskerNeverWaitsAndTheNewestPointWins)
{
    GatedBridge::shut();
    queries.ask_element(100, 5);
    // Only once x 100 is blocked inside the bridge do the next asks prove they do not wait for it.
    ASSERT_TRUE(GatedBridge::wait_for_blocked_query());
    // The query of x 100 hangs in the bridge until the test lets it through: an asker that waited
    // for it would never return.
    auto asking = std::async(std::launch::async, [&] {
        for (float x : { 200.0f, 300.0f, 400.0f })
            queries.ask_element(x, 5);
    });
    const bool returned = asking.wait_for(60s) == std::future_status::ready;
    if (!returned)
        GatedBridge::let_through(); // else the asker, and the test with it, would wait forever
    ASSERT_TRUE(returned) << "asking never waits for the running query";
    // The query is still held at the gate, so nothing can have been answered yet.
    EXPECT_FALSE(queries.take_element()) << "no answer while the query runs";
    EXPECT_TRUE(queries.busy());

    GatedBridge::let_through();
    // The first answer may be either x 100's or x 400's.
    auto first = wait_for_answer([&] { return queries.take_element(); });
    ASSERT_TRUE(first);
    // The answer of x 100 may already have been replaced by the one of x 400.
    auto last = first->x == 400 ? first : wait_for_answer([&] { return queries.take_element(); });
    ASSERT_TRUE(last);
    EXPECT_EQ(last->x, 400);
    ASSERT_TRUE(last->found.ok());
    EXPECT_EQ(last->found.value().title, "400");
    EXPECT_EQ(last->found.value().children, std::nullopt);
    std::lock_guard lock(GatedBridge::mutex);
    // Points 200 and 300 were overwritten by newer ones before the worker was free, so they never
    // reached the bridge. Every ask recorded depth 0, although 5 was passed.
    const std::vector<std::pair<float, int32_t>> expected { { 100, 0 }, { 400, 0 } };
    EXPECT_EQ(GatedBridge::asked, expected) << "the points replaced while waiting are never asked; depth 0";
}

TEST_F(ElementQueriesTest, ACaptureGoesBeforeAWaitingElementAndACancelDropsWhatIsOnTheWay)
{
    GatedBridge::shut();
    queries.ask_element(100, 5);
    ASSERT_TRUE(GatedBridge::wait_for_blocked_query());
    // While x 100 is blocked, an element question of x 200 waits and a capture of x 300 is queued
    // behind it.
    queries.ask_element(200, 5);
    // The id returned here is what identifies the capture's answer.
    const std::uint64_t id = queries.ask_capture(300, 5);
    GatedBridge::let_through();
    auto capture = wait_for_answer([&] { return queries.take_capture(); });
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->id, id);
    EXPECT_NE(capture->document.find("\"havrel.ax_element_capture\""), std::string::npos) << capture->document;
    EXPECT_NE(capture->document.find("\"title\": \"300\""), std::string::npos) << capture->document;
    // Answers for other points, such as the blocked x 100, are skipped until the one for x 200
    // appears.
    auto element = wait_for_answer([&] {
        auto answer = queries.take_element();
        return answer && answer->x == 200 ? answer : std::nullopt;
    });
    EXPECT_TRUE(element) << "the element question waited behind the capture";
    {
        std::lock_guard lock(GatedBridge::mutex);
        // The three queries that reached the bridge are 100, the capture at 300, and 200.
        ASSERT_EQ(GatedBridge::asked.size(), 3u);
        // The capture reached the bridge second, ahead of the element question asked before it.
        EXPECT_EQ(GatedBridge::asked[1], (std::pair<float, int32_t> { 300, 4 })) << "the capture reads depth 4";
    }

    // A cancel while a query hangs: its answer never comes out.
    GatedBridge::shut();
    queries.ask_element(500, 5);
    ASSERT_TRUE(GatedBridge::wait_for_blocked_query());
    queries.ask_capture(600, 5);
    // The cancel comes while x 500 is held at the gate and the capture of 600 is still queued.
    queries.cancel();
    GatedBridge::let_through();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for the worker to go idle, so that the checks below see its final state.
    while (queries.busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(queries.busy());
    EXPECT_FALSE(queries.take_element());
    EXPECT_FALSE(queries.take_capture());
    std::lock_guard lock(GatedBridge::mutex);
    // Only x 500 reached the bridge.
    EXPECT_EQ(GatedBridge::asked.size(), 1u) << "the capture asked before the cancel never ran";
}

TEST(ElementQueriesEnd, WaitsAMomentForAQueryThatHangsNotLonger)
{
    ManualClock clock;
    GatedBridge::shut();
    // No tab store is given, and the gate is already shut, so the first query blocks.
    auto queries = std::make_unique<ElementQueries>(
        AXTree(GatedBridge::functions), nullptr, clock, ElementQueries::Mode::OwnThread);
    queries->ask_element(1, 2);
    ASSERT_TRUE(GatedBridge::wait_for_blocked_query());
    const auto start = std::chrono::steady_clock::now();
    // Destroying the queries while a query is blocked is what gets timed.
    queries.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms) << "a running query is given its moment";
    EXPECT_LT(took, 5s) << "but a program that never answers does not hold the agent's end";
    // The thread ends by itself once the program answers.
    GatedBridge::let_through();
    std::unique_lock lock(GatedBridge::mutex);
    // Once the gate opens, the blocked query leaves the bridge and waiting drops back to 0.
    EXPECT_TRUE(GatedBridge::changed.wait_for(lock, 10s, [] { return GatedBridge::waiting == 0; }));
}

TEST(ElementQueriesInline, AnswersBeforeTheQuestionReturns)
{
    ManualClock clock;
    // Inline mode answers on the calling thread, with the gate open. A shut gate would block this
    // thread itself.
    ElementQueries queries(AXTree(GatedBridge::functions), nullptr, clock, ElementQueries::Mode::Inline);
    queries.ask_element(7, 8);
    // The answer is already there when ask_element returns, so it is read without polling.
    auto answer = queries.take_element();
    ASSERT_TRUE(answer && answer->found.ok());
    EXPECT_EQ(answer->found.value().title, "7");
    EXPECT_FALSE(queries.take_element()) << "each answer is taken once";
    // The capture is likewise answered before ask_capture returns, under the id it gave back.
    const std::uint64_t id = queries.ask_capture(9, 8);
    auto capture = queries.take_capture();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->id, id);
    EXPECT_FALSE(queries.busy());
}

} // namespace
} // namespace havrel::axtree
