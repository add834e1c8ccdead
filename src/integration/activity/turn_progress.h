// Whether a coding agent's log shows a turn past a permission request: the request answered or
// refused in the terminal, the turn interrupted or ended, a later prompt or reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/time.h"
#include "integration/logs/jsonl.h"

namespace havrel {

enum class TurnProgress : uint8_t {
    Waiting, // nothing after the request: it may still be answered in the terminal
    GoesOn, // the tool's result, a later prompt or reply: the agent works on
    Ended, // the turn was interrupted, aborted or ended
};

// How much of a log's end is read to find the request and what followed it.
inline constexpr std::size_t turn_progress_tail = 512 * 1024;

// What the lines of a log's end tell after the request `tool_use_id` (compared without letter
// case): after the line that makes the tool call, or, when the text does not hold that line,
// after the lines stamped no later than `since` (when the session began to wait on it). The
// last line that tells anything decides.
//
// Claude transcript: a user line with the request's tool result, a prompt, or the interruption
// record ("[Request interrupted by user…", Ended); an assistant line of another message than the
// request's (Ended when it ends the turn). Tool results of other calls of the same message tell
// nothing. Sub-agent lines are passed over.
TurnProgress claude_turn_progress(const PaddedText& tail, std::string_view tool_use_id, UtcTime since);

// Codex rollout: the request's call output, a user or assistant message, and the turn's end or
// abort (Ended).
TurnProgress codex_turn_progress(const PaddedText& tail, std::string_view tool_use_id, UtcTime since);

// Whether the run ends with its turn (no one types a next prompt): a Claude transcript whose
// last line that names an entry point names print mode ("sdk-cli", `claude -p`), a Codex rollout
// written by `codex exec`. An interactive run waits for input once its turn ended or was
// interrupted.
bool claude_run_ends_with_turn(const PaddedText& tail);
bool codex_run_ends_with_turn(std::string_view originator);

} // namespace havrel
