// The agent's hook entries in ~/.claude/settings.json and ~/.codex/hooks.json: install and removal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"

namespace havrel {

// The documents are read into Json (members byte-sorted at every level) and
// written back whole, two-space indented, without a final line feed, through the
// atomic writer (a symlinked document keeps its link). A document whose new text
// equals the bytes on disk is neither written nor backed up, so repeated installs
// leave no trail. A document that does not parse (a repeated key included) or is
// not a JSON object is never written: the step fails with "parse: ..." and the
// file stays as it was; so does one its owner made read-only ("write: the file is
// read-only", no backup). An empty or white-space-only file counts as an empty
// document.
//
// Errors: "mkdir: {}", "read: {}", "parse: {}", "hooks not object", "{event} not
// array", "{event} array missing", "write: {}", "no $HOME".

// Merges the Claude Code entries into ~/.claude/settings.json after taking out the
// earlier ones (own hook objects only; see strip_own_hooks).
Result<void> install_claude_hooks(const std::filesystem::path& home, const Clock& clock = system_clock());

// The same for ~/.codex/hooks.json; also deletes the legacy ~/.codex/hooks/codex-notify.sh.
Result<void> install_codex_hooks(const std::filesystem::path& home, const Clock& clock = system_clock());

// Takes the agent's hook objects out of every event array of both documents and
// deletes ~/.claude/scripts/havrel.sh. A document without any of them is left
// byte for byte. None as home: "no $HOME". The first failure ends it, so a Claude
// document that fails leaves the Codex one untouched.
Result<void> uninstall_hooks(const std::optional<std::filesystem::path>& home, const Clock& clock = system_clock());

// The UninstallHooks command's file work: uninstall_hooks, then on success the
// install marker's `disabled` set and "Havrel: hooks uninstalled — restart
// Claude/Codex sessions"; on failure "Havrel: hook uninstall failed: {}" and the
// marker stays as it was.
void run_uninstall_hooks();

// Appends entry to hooks[event] unless an element there has the same
// entry_command (an absent command counts as ""). "{event} array missing" when
// hooks[event] is not an array.
Result<void> add_hook_entry_once(Json& hooks, std::string_view event, Json entry);

// The "command" of the entry's first hook object, when it is a string.
std::optional<std::string> entry_command(const Json& entry);

// Whether one command text is the agent's (or one of its legacy scripts').
bool is_own_claude_command(std::string_view command);
bool is_own_codex_command(std::string_view command);

// Claude Code: the entry's FIRST hook command is own. A later hook is never looked at.
bool is_own_claude_hook(const Json& entry);
// Codex CLI: the string commands of ALL hook objects, joined with one space, are own.
bool is_own_codex_hook(const Json& entry);

enum class HookAgent { Claude, Codex };

// A document's bytes as read: white space alone is the empty document; errors
// "parse: ..." for text that does not parse, repeats a key or is no object.
Result<Json> parse_hooks_document(std::string_view bytes, HookAgent agent);

// The steps of install and removal on a document's text, without the file: the
// text that would be written (install: none as bytes stands for a missing file;
// removal: none when nothing would change).
Result<std::string> installed_hooks_text(std::optional<std::string_view> bytes, HookAgent agent);
Result<std::optional<std::string>> uninstalled_hooks_text(std::string_view bytes, HookAgent agent);

// Takes the agent's hook objects out of one event array. Only entries that the
// agent's own-entry test selects are touched; of those, only hook objects whose
// own command is the agent's are removed, and the entry goes only when no hook
// object is left, so a user's command sharing an entry survives. Returns whether
// anything changed.
bool strip_own_hooks(Json& entries, HookAgent agent);

// Writes content beside path as "{name}.bak.{unix seconds}" (0600). An existing
// backup of that second is never overwritten: a different content goes to
// "{name}.bak.{seconds}.{n}". Failures are ignored.
void backup_settings_file(
    const std::filesystem::path& path, std::string_view content, const Clock& clock = system_clock());

// The commands written into the entries. $HOME is left to the coding agent's shell;
// the quotes keep a home folder with a space in one word.
inline constexpr std::string_view claude_hook_command = "\"$HOME/.claude/bin/havrel\" hook --source claude";
inline constexpr std::string_view claude_plan_update_command
    = "\"$HOME/.claude/bin/havrel\" plan-update --source claude";
inline constexpr std::string_view claude_wrapper_stopped_command = "\"$HOME/.claude/scripts/havrel.sh\" 'Stopped'";
inline constexpr std::string_view claude_wrapper_needs_input_command
    = "\"$HOME/.claude/scripts/havrel.sh\" 'Needs input'";
inline constexpr std::string_view codex_hook_command = "\"$HOME/.claude/bin/havrel\" hook --source codex";
inline constexpr std::string_view codex_plan_update_command = "\"$HOME/.claude/bin/havrel\" plan-update --source codex";

} // namespace havrel
