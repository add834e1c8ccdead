// One coding-agent session as the agent sees it, and its phase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "session/terminal_facts.h"

namespace havrel {

// A permission request the session waits on.
struct PermissionContext {
    std::string tool_use_id; // lower case
    std::string tool_name;
    std::optional<std::string> summary;
    bool resolvable = false; // the waiting hook command can be answered from the island

    bool operator==(const PermissionContext&) const = default;
};

enum class PhaseKind : uint8_t {
    Idle,
    Processing,
    WaitingForInput,
    WaitingForApproval,
    Compacting,
    Ended,
};

// The session's state machine value. Carries a PermissionContext exactly when it
// is WaitingForApproval.
class SessionPhase {
public:
    SessionPhase() = default; // idle

    static SessionPhase idle() { return SessionPhase(PhaseKind::Idle); }
    static SessionPhase processing() { return SessionPhase(PhaseKind::Processing); }
    static SessionPhase waiting_for_input() { return SessionPhase(PhaseKind::WaitingForInput); }
    static SessionPhase waiting_for_approval(PermissionContext ctx);
    static SessionPhase compacting() { return SessionPhase(PhaseKind::Compacting); }
    static SessionPhase ended() { return SessionPhase(PhaseKind::Ended); }

    PhaseKind kind() const { return m_kind; }
    bool is(PhaseKind kind) const { return m_kind == kind; }
    // Non-null only while waiting for approval.
    const PermissionContext* approval() const { return m_ctx ? &*m_ctx : nullptr; }

    bool operator==(const SessionPhase&) const = default;

private:
    explicit SessionPhase(PhaseKind kind)
        : m_kind(kind)
    {
    }
    PhaseKind m_kind = PhaseKind::Idle;
    std::optional<PermissionContext> m_ctx;
};

// The file word of a phase kind: "idle", "processing", "waitingForInput",
// "waitingForApproval", "compacting", "ended".
std::string_view phase_kind_name(PhaseKind kind);

// Fields in the order of the session file.
struct SessionState {
    std::string id; // terminal pane key or agent session id; unique in the store
    std::string cwd;
    SessionPhase phase;
    std::optional<std::string> last_tool;
    UtcTime last_update {};
    UtcTime created_at {};
    std::string subtitle;
    std::string excerpt;
    std::string status_text;
    std::optional<UtcTime> attention_at;
    bool is_unread = false;
    std::optional<std::string> claude_session_id; // lower case
    std::optional<std::string> codex_session_id; // lower case
    // When the event that set the phase happened (a log monitor's event: the time its line was
    // written; a hook event or notify request: when it was applied). An event that happened
    // earlier never overrides the phase. Not saved: none after a start.
    std::optional<UtcTime> phase_since {};
    // What the last hook event recorded about the session's terminal; kept in the session
    // file, so a restarted agent still finds it.
    std::optional<TerminalFacts> terminal;

    bool operator==(const SessionState&) const = default;
};

// True when the text, trimmed of Unicode white space and with ASCII letters
// lower-cased, is "running_tool", "processing" or "working".
bool is_busy_status(std::string_view status);

// True for exactly 36 bytes with '-' at 8, 13, 18 and 23 and only 0-9, A-F and '-'
// (an iTerm2 session id in upper case).
bool is_iterm_session_key(std::string_view id);

} // namespace havrel
