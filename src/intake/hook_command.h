// The hook command: turns one coding-agent hook payload into a status event for the running agent and prints the
// permission answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/process_tree.h"
#include "intake/hook_payload.h"
#include "intake/tool_id_cache.h"
#include "session/island_event.h"

namespace havrel {

// Reads one environment variable: none when it is not set (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Everything the command takes from its surroundings. The product always runs with
// HookContext::from_process(); tests build their own to point at private paths.
struct HookContext {
    std::filesystem::path socket_path;
    std::filesystem::path claude_cache_path;
    std::filesystem::path codex_cache_path;
    EnvLookup env;
    // The hook's parent process and its ancestors, nearest first, with when each started;
    // empty when not known.
    std::function<std::vector<ProcessAncestor>()> ancestors;
    // This boot's id; unset: not recorded.
    std::function<std::optional<std::string>()> boot_id;
    std::optional<std::filesystem::path> home;
    const Clock* clock = &system_clock(); // wall time of the tool-id cache entries; never null
    // Bounds connecting, each send, each wait for a piece of the reply and the wait for
    // the tool-use-id cache's lock.
    std::chrono::milliseconds socket_timeout { std::chrono::seconds(300) };

    // The fixed socket and cache paths, the process environment, the home folder and
    // the system clock.
    static HookContext from_process();

    const std::filesystem::path& cache_path(HookSource source) const
    {
        return source == HookSource::Claude ? claude_cache_path : codex_cache_path;
    }
};

// The status word and the extra steps of one hook event.
struct HookEventRule {
    std::string_view status;
    bool remember_tool_id = false; // "PreToolUse"
    bool take_tool_id = false; // "PermissionRequest" without an id
    bool summary = false;
    bool subtitle = false;
    bool skip_permission_prompt = false; // Claude "Notification": "permission_prompt" sends nothing
};

// The whole command for the arguments after "hook": reads the payload from standard
// input, sends the event and prints the permission answer when one comes back. Never
// writes to standard error; the process ends with status 0 whatever happens.
void run_hook_command(std::span<const std::string> args);

// The command over a given input and context: the line to print (with its line
// feed), or nothing.
std::optional<std::string> run_hook(
    std::span<const std::string> args, std::string_view input, const HookContext& context);

// Sends the message and, for a permission request, returns the line to print (with
// its line feed) for the reply that comes back.
std::optional<std::string> exchange_hook_message(const IslandEvent& message, const HookContext& context);

// The steps before sending: source, plan-update guard, payload, session key, status,
// tool-use-id cache, summary and subtitle. Nothing when the command ends without
// sending. Touches the tool-use-id cache of the source.
std::optional<IslandEvent> hook_message_for(
    std::span<const std::string> args, std::string_view input, const HookContext& context);

// Each "--source" takes the next argument (the last one wins); a trailing "--source"
// clears it; other arguments are ignored. Only "claude" and "codex" are sources.
std::optional<HookSource> parse_hook_source(std::span<const std::string> args);

// WEZTERM_PANE when valid UTF-8 and not empty; else the part of ITERM_SESSION_ID
// after its first ':' (the whole value without one) when valid UTF-8 and not empty.
std::optional<std::string> terminal_session_id(const EnvLookup& env);

// What identifies the terminal the command runs in: WINDOWID, the ancestors, the tmux
// socket (TMUX up to its first ',') and pane (TMUX_PANE), KITTY_WINDOW_ID,
// KITTY_LISTEN_ON, WEZTERM_PANE, WEZTERM_UNIX_SOCKET, GNOME_TERMINAL_SCREEN and
// GNOME_TERMINAL_SERVICE. Only facts that are set, not empty and valid UTF-8 are kept
// (WINDOWID only as a decimal X window id); nothing is looked up, so the hook stays as
// quick as before. The ancestors' start times and the boot id are the caller's.
TerminalFacts terminal_facts(const EnvLookup& env, std::vector<std::int32_t> ancestors);

// The terminal id, else the payload's session id, else "unknown".
std::string hook_session_key(const EnvLookup& env, const HookPayload& payload);

// Names are compared exactly; an unknown or empty name gives "unknown".
HookEventRule hook_event_rule(HookSource source, std::string_view event_name);

// Builds the message of a payload, using and changing the tool-use-id cache as the
// event's rule says. Nothing for a Claude permission-prompt notification, nor for an
// event whose rule needs a tool input that was too large to keep.
std::optional<IslandEvent> build_hook_message(
    HookSource source, const HookPayload& payload, const HookContext& context);

// `git -C <dir> <args...>` with empty input and GIT_OPTIONAL_LOCKS=0: its standard
// output (invalid UTF-8 replaced) trimmed of white space, or nothing when git cannot
// run, fails or overruns its time-out.
std::optional<std::string> git_output(const std::filesystem::path& dir, std::span<const std::string_view> args);

// "<repository>[/<folder inside>] · <branch>", or without a repository the folder
// itself, "~"-relative under the home folder. Nothing when cwd is empty or not a folder.
std::optional<std::string> session_subtitle(std::string_view cwd, const std::optional<std::filesystem::path>& home);

// A string member of an object; one longer than 120 characters keeps its first 59 and its last
// 60 around "…".
std::optional<std::string> tool_input_field(const Json& tool_input, std::string_view key);

std::optional<std::string> claude_tool_summary(std::optional<std::string_view> tool_name, const Json& tool_input);
std::optional<std::string> codex_tool_summary(std::optional<std::string_view> tool_name, const Json& tool_input);

// Writes the message to the agent's socket. For a permission request, waits for the
// reply to its end and returns it parsed; nothing for any other event, and nothing
// when no agent of this user listens, on any socket error, time-out, an empty reply
// or one that is not JSON.
std::optional<Json> send_hook_event(const IslandEvent& message, const HookContext& context);

// The one-line answer for the coding agent (no line feed), or nothing unless the
// reply is an object whose "decision" is "allow" or "deny".
std::optional<std::string> permission_decision_output(const Json& reply);

} // namespace havrel
