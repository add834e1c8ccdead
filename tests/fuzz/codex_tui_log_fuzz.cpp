// The Codex TUI log: each line to an event, whatever it holds.
#include "fuzz_support.h"
#include "integration/activity/codex_log_monitor.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::string_view text = fuzz::as_text(data, size);
    // Splits on '\n' by hand, so a final line with no newline is still fed, and so is each empty
    // line between two newlines.
    while (!text.empty()) {
        auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // With no newline left, the rest is one line, and dropping all of it ends the loop.
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
        if (auto event = codex_log_line_event(line))
            fuzz::check(!event->session_id.empty() && !event->status.empty(), "an event names its session and status");
    }
    return 0;
}
