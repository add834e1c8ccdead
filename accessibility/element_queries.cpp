// Highlight mode's queries on their own thread.
#include "accessibility/element_queries.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <pthread.h>

#include "accessibility/capture_document.h"

namespace havrel::axtree {

namespace {

// How long the end of the object waits for a running query.
constexpr std::chrono::seconds stop_wait { 1 };

} // namespace

// ElementQueries answers two kinds of highlight-mode questions, which element lies at a point and
// the full capture document there, either inline on the caller's thread or on one worker thread
// started on first use. Questions and answers live in State, shared by the owner and the worker
// under one mutex; each slot holds only the newest question or answer, so one not yet taken is
// overwritten. The worker serves a waiting capture before a waiting element question, and drops an
// answer when cancel has moved the generation on while the query ran. Callers poll take_element
// and take_capture and match captures by the id that ask_capture returned.
struct ElementQueries::State {
    State(AXTree tree_, std::shared_ptr<const BrowserTabStore> tabs_, const Clock& clock)
        : tree(tree_)
        , tabs(std::move(tabs_))
        , capturer(clock)
    {
    }

    ElementAnswer run_element(float x, float y) const
    {
        return ElementAnswer { x, y, tree.get_element_at_position(x, y, element_depth) };
    }

    // Only one query runs at a time, so the capturer is never used twice at once.
    std::string run_capture(float x, float y)
    {
        // A failed position query gives an empty document, so the receiver gets an empty string
        // under its id instead of an error.
        auto found = tree.get_element_at_position_with_path(x, y, capture_depth);
        if (!found.ok())
            return {};
        // Without a tab store a static empty store is used, so any detected browser gets activeTab
        // null.
        static const BrowserTabStore no_tabs;
        return capturer.capture(tree, found.release_value(), tabs ? *tabs : no_tabs, x, y);
    }

    struct Point {
        float x = 0;
        float y = 0;
    };
    struct Capture {
        std::uint64_t id = 0;
        Point at;
    };

    const AXTree tree;
    const std::shared_ptr<const BrowserTabStore> tabs;
    ElementCapturer capturer;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::optional<Point> element_question;
    std::optional<Capture> capture_question;
    std::optional<ElementAnswer> element_answer;
    std::optional<CaptureAnswer> capture_answer;
    std::uint64_t generation = 0; // moved on by cancel: answers of older questions are dropped
    // Ids start at 1; each ask_capture takes the next one, in inline mode too.
    std::uint64_t last_capture_id = 0;
    bool running = false;
    bool stop = false;
};

ElementQueries::ElementQueries(AXTree tree, std::shared_ptr<const BrowserTabStore> tabs, const Clock& clock, Mode mode)
    : m_state(std::make_shared<State>(tree, std::move(tabs), clock))
    , m_mode(mode)
{
}

ElementQueries::~ElementQueries()
{
    // Sets stop and waits at most stop_wait for a running query to end; an idle worker is joined
    // and a busy one detached, which is why the worker holds its own shared_ptr to State.
    bool idle = true;
    {
        std::unique_lock lock(m_state->mutex);
        m_state->stop = true;
        m_state->wake.notify_all();
        // A query that hangs in a program that does not answer is not waited for past a
        // moment: the thread, which shares the state, ends on its own after it.
        idle = m_state->wake.wait_for(lock, stop_wait, [&] { return !m_state->running; });
    }
    if (m_thread.joinable()) {
        if (idle)
            m_thread.join();
        else
            m_thread.detach();
    }
}

void ElementQueries::start_thread()
{
    // Only OwnThread mode starts a worker, and only once; the lambda copies m_state, so the state
    // outlives this object if the thread is detached.
    if (m_mode == Mode::OwnThread && !m_thread.joinable())
        m_thread = std::thread([state = m_state] { serve(state); });
}

void ElementQueries::ask_element(float x, float y)
{
    // Inline mode runs the query on the calling thread and stores its answer directly, without a
    // generation check.
    if (m_mode == Mode::Inline) {
        ElementAnswer answer = m_state->run_element(x, y);
        std::lock_guard lock(m_state->mutex);
        m_state->element_answer = std::move(answer);
        return;
    }
    {
        std::lock_guard lock(m_state->mutex);
        // A newer question replaces one that the worker has not picked up yet.
        m_state->element_question = State::Point { x, y };
    }
    start_thread();
    m_state->wake.notify_all();
}

std::uint64_t ElementQueries::ask_capture(float x, float y)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_state->mutex);
        id = ++m_state->last_capture_id;
    }
    if (m_mode == Mode::Inline) {
        std::string document = m_state->run_capture(x, y);
        std::lock_guard lock(m_state->mutex);
        m_state->capture_answer = CaptureAnswer { id, std::move(document) };
        return id;
    }
    {
        std::lock_guard lock(m_state->mutex);
        m_state->capture_question = State::Capture { id, { x, y } };
    }
    start_thread();
    m_state->wake.notify_all();
    return id;
}

void ElementQueries::cancel()
{
    std::lock_guard lock(m_state->mutex);
    // Raising generation makes the worker discard the answer of a query that is already running;
    // the slots are cleared so nothing older is handed out.
    ++m_state->generation;
    m_state->element_question.reset();
    m_state->capture_question.reset();
    m_state->element_answer.reset();
    m_state->capture_answer.reset();
}

std::optional<ElementAnswer> ElementQueries::take_element()
{
    std::lock_guard lock(m_state->mutex);
    // Each answer is handed out once; the slot is empty afterwards.
    return std::exchange(m_state->element_answer, std::nullopt);
}

std::optional<CaptureAnswer> ElementQueries::take_capture()
{
    std::lock_guard lock(m_state->mutex);
    return std::exchange(m_state->capture_answer, std::nullopt);
}

bool ElementQueries::busy() const
{
    std::lock_guard lock(m_state->mutex);
    // Busy while a query runs or a question waits; answers waiting to be taken do not count.
    return m_state->running || m_state->element_question || m_state->capture_question;
}

void ElementQueries::serve(const std::shared_ptr<State>& state)
{
    ::pthread_setname_np(::pthread_self(), "havrel.ax");
    // The lock is held except while a query runs, so questions and cancel can come in meanwhile.
    std::unique_lock lock(state->mutex);
    while (true) {
        state->wake.wait(lock, [&] { return state->stop || state->element_question || state->capture_question; });
        if (state->stop)
            return;
        const std::uint64_t generation = state->generation;
        state->running = true;
        // One question is served per turn, captures first; a waiting element question is served on
        // the next turn of the loop.
        if (auto capture = std::exchange(state->capture_question, std::nullopt)) {
            lock.unlock();
            std::string document = state->run_capture(capture->at.x, capture->at.y);
            lock.lock();
            if (generation == state->generation)
                state->capture_answer = CaptureAnswer { capture->id, std::move(document) };
        } else if (auto point = std::exchange(state->element_question, std::nullopt)) {
            lock.unlock();
            ElementAnswer answer = state->run_element(point->x, point->y);
            lock.lock();
            if (generation == state->generation)
                state->element_answer = std::move(answer);
        }
        state->running = false;
        // Also wakes the destructor, which may be waiting for running to turn false.
        state->wake.notify_all();
    }
}

} // namespace havrel::axtree
