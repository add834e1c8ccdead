// Highlight mode's accessibility queries, run on a thread of their own ("havrel.ax") so that
// the asking thread never waits on the accessibility service, however large the tree of the
// program under the pointer: a query reaches into that program, and a capture document reads
// its tree from the application's root.
//
// At most one query runs at a time. An element question not yet started is replaced by a
// newer one (the newest pointer position wins); a capture question is answered before a
// waiting element question. Answers wait until they are taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "accessibility/tree_client.h"
#include "common/clock.h"
#include "intake/browser_tab_store.h"

namespace havrel::axtree {

// The element under a point: its own node (no subtree, no path), with its frame and process.
struct ElementAnswer {
    float x = 0;
    float y = 0;
    AXTreeResult<AXNode> found = AXTreeError { AXTreeError::Kind::NoElement, {} };
};

// The capture document of the element under a point (capture_ax_element, with the element's
// subtree down to capture_depth); empty when no element lies there.
struct CaptureAnswer {
    std::uint64_t id = 0;
    std::string document;
};

inline constexpr std::int32_t element_depth = 0;
inline constexpr std::int32_t capture_depth = 4;

class ElementQueries {
public:
    // OwnThread answers on the "havrel.ax" thread, started by the first question; Inline
    // answers each question before it returns (tests).
    enum class Mode { OwnThread, Inline };

    ElementQueries(AXTree tree, std::shared_ptr<const BrowserTabStore> tabs, const Clock& clock, Mode mode);
    // Waits for a running query to end, for a second at most (a query that hangs in a program
    // that does not answer is left to end on its thread).
    ~ElementQueries();
    ElementQueries(const ElementQueries&) = delete;
    ElementQueries& operator=(const ElementQueries&) = delete;

    // Asks for the element under the global screen point (the screen's pixels).
    void ask_element(float x, float y);
    // Asks for the capture document of the element under the point; returns the question's id,
    // which its answer carries.
    std::uint64_t ask_capture(float x, float y);
    // Drops the questions not yet started and every answer not yet taken, also those of the
    // query that runs now.
    void cancel();

    // The answer to the newest element question, once, when it is there.
    std::optional<ElementAnswer> take_element();
    std::optional<CaptureAnswer> take_capture();

    // Whether a question waits or runs.
    bool busy() const;

private:
    struct State;
    void start_thread();
    // The thread's loop: takes the questions in turn until the object ends.
    static void serve(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
    Mode m_mode;
    std::thread m_thread;
};

} // namespace havrel::axtree
