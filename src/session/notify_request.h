// A notify request as the store applies it: the body of POST "/notify" and of the notify command.
#pragma once

#include <optional>
#include <string>

namespace havrel {

// POST "/notify". Every key is optional: absent texts are empty, absent ids none.
struct NotifyRequest {
    std::string status; // status word, such as "processing"; not normalised here
    std::string msg;
    std::string sid;
    std::string subtitle;
    std::string excerpt;
    std::string repo_root; // "repoRoot"
    std::optional<std::string> claude_session_id; // "claudeSessionId"; null reads as none
    std::optional<std::string> codex_session_id; // "codexSessionId"; null reads as none

    bool operator==(const NotifyRequest&) const = default;
};

} // namespace havrel
