// The hook event record: its strict wire reader, the id case rule and the compact writer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/queue.h"
#include "common/result.h"
#include "common/time.h"
#include "session/terminal_facts.h"

namespace havrel {

// Where the agent listens for hook events and the hook command sends them: "island.sock"
// in the user's private runtime folder (see private_runtime_folder).
inline constexpr std::string_view island_socket_name = "island.sock";
std::filesystem::path default_island_socket_path();

// One status event from a hook command or the Codex log monitor. Texts are UTF-8.
// The optional fields default to absent, so {session_id, status} is a whole event.
struct IslandEvent {
    std::string session_id;
    std::string status;
    std::optional<std::string> tool_use_id {};
    std::optional<std::string> subtitle {};
    std::optional<std::string> claude_session_id {};
    std::optional<std::string> codex_session_id {};
    std::optional<std::string> tool {};
    std::optional<std::string> tool_summary {};
    std::optional<std::string> excerpt {};
    std::optional<std::string> cwd {};
    // false: the request cannot be answered from the island; none: it can.
    std::optional<bool> approval_resolvable {};
    // When the event happened, for events read from a log (the line's own time); none for hook
    // events, which happen when they arrive. Not part of the wire form.
    std::optional<UtcTime> occurred_at {};
    // What identifies the terminal the hook ran in; hook commands only.
    std::optional<TerminalFacts> terminal {};

    bool operator==(const IslandEvent&) const = default;
};

// The status word of a permission request, compared exactly.
inline constexpr std::string_view waiting_for_approval_status = "waiting_for_approval";

// Reads one event from the bytes of one connection. The bytes must hold exactly one
// JSON object followed by nothing but JSON white space. session_id and status are
// required texts; null counts as absent for the optional fields; unknown keys are
// ignored; any key given twice, a field of the wrong type or invalid UTF-8 is an
// error. Ids are returned as written (see normalize_island_event_ids).
Result<IslandEvent> parse_island_event(std::string_view bytes);

// A session key in one case: lower case when it holds an ASCII letter a-z, else
// upper case (full Unicode mapping either way). "Abc-1" -> "abc-1", "ABC-1" stays.
std::string normalize_session_key(std::string_view id);

// The id case rule applied before an event is queued: session_id by
// normalize_session_key; claude_session_id, codex_session_id and tool_use_id in
// lower case; every other field unchanged.
void normalize_island_event_ids(IslandEvent& event);

// The compact wire form written by the hook command: no white space, no trailing
// line feed, keys in the order session_id, claude_session_id, codex_session_id,
// cwd, status, tool, tool_use_id, tool_summary, subtitle, excerpt,
// approval_resolvable, terminal; absent fields are left out.
std::string encode_island_event(const IslandEvent& event);

using StatusEventQueue = MpscQueue<IslandEvent>;

// The producing end of the status-event queue; cheap to copy, one per producer
// thread. Sending never blocks.
class StatusEventSender {
public:
    explicit StatusEventSender(std::shared_ptr<StatusEventQueue> queue)
        : m_queue(std::move(queue))
    {
    }

    void send(IslandEvent event) const { m_queue->send(std::move(event)); }

private:
    std::shared_ptr<StatusEventQueue> m_queue;
};

} // namespace havrel
