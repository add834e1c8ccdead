// Merging and removing the agent's hook entries in the coding agents' JSON documents.
#include "integration/install/hooks_install.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/home.h"
#include "common/log.h"
#include "common/time.h"
#include "integration/install/install_marker.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

// New documents are the user's settings and may hold secrets (an env block).
constexpr unsigned document_mode = 0600;
// Backups hold the same bytes as the document they copy, so they get the same owner-only mode.
constexpr unsigned backup_mode = 0600;
constexpr unsigned folder_mode = 0755;
// Set only on the PermissionRequest hooks of both agents; 86400 seconds is 24 hours.
constexpr uint64_t hook_timeout_seconds = 86400;

// The event arrays that install prepares and cleans before adding. Every event named in
// claude_entries must be listed here, or add_hook_entry_once fails with "{event} array missing".
constexpr std::array<std::string_view, 10> claude_events = { "Stop", "Notification", "PreToolUse", "PostToolUse",
    "PermissionRequest", "UserPromptSubmit", "SessionStart", "SessionEnd", "PreCompact", "PostCompact" };
// The same list for Codex; it must cover every event used in codex_entries.
constexpr std::array<std::string_view, 6> codex_events
    = { "Stop", "PermissionRequest", "PreToolUse", "PostToolUse", "UserPromptSubmit", "SessionStart" };

// A plain, case-sensitive substring test, which the own-command checks build on.
bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// The minimal hook object; callers add "timeout" or "statusMessage" to it afterwards.
Json hook_object(std::string_view command)
{
    Json hook = Json::object();
    hook["type"] = "command";
    hook["command"] = std::string(command);
    return hook;
}

// Wraps one hook in an entry with a one-element "hooks" array and no matcher.
Json entry_of(Json hook)
{
    Json entry = Json::object();
    entry["hooks"] = Json::array({ std::move(hook) });
    return entry;
}

struct NewEntry {
    std::string_view event;
    Json entry;
};

// Entries are appended in this order, so Stop ends up with the "Stopped" wrapper, then the hook
// command, then plan-update. Notification gets the "Needs input" wrapper, then the hook command.
// Every command is distinct within an event, so none is dropped by add_hook_entry_once.
std::vector<NewEntry> claude_entries()
{
    // PermissionRequest is the only Claude event whose hook carries a timeout.
    Json permission = hook_object(claude_hook_command);
    permission["timeout"] = hook_timeout_seconds;
    std::vector<NewEntry> entries;
    entries.push_back({ "Stop", entry_of(hook_object(claude_wrapper_stopped_command)) });
    entries.push_back({ "Notification", entry_of(hook_object(claude_wrapper_needs_input_command)) });
    for (std::string_view event : { "PreToolUse", "PostToolUse", "UserPromptSubmit", "SessionStart", "SessionEnd",
             "PreCompact", "PostCompact", "Stop", "Notification" })
        entries.push_back({ event, entry_of(hook_object(claude_hook_command)) });
    entries.push_back({ "PermissionRequest", entry_of(std::move(permission)) });
    entries.push_back({ "Stop", entry_of(hook_object(claude_plan_update_command)) });
    return entries;
}

std::vector<NewEntry> codex_entries()
{
    // Builds a hook for the Codex command with one extra member.
    auto with = [](std::string_view key, Json value) {
        Json hook = hook_object(codex_hook_command);
        hook[std::string(key)] = std::move(value);
        return hook;
    };
    Json session_start = entry_of(with("statusMessage", "Registering Codex session"));
    // Limits the SessionStart entry to sessions that start up or resume.
    session_start["matcher"] = "startup|resume";
    std::vector<NewEntry> entries;
    entries.push_back({ "Stop", entry_of(hook_object(codex_hook_command)) });
    entries.push_back({ "PermissionRequest", entry_of(with("timeout", hook_timeout_seconds)) });
    entries.push_back({ "PreToolUse", entry_of(with("statusMessage", "Tracking Codex tool")) });
    entries.push_back({ "PostToolUse", entry_of(with("statusMessage", "Updating Codex session state")) });
    entries.push_back({ "UserPromptSubmit", entry_of(hook_object(codex_hook_command)) });
    entries.push_back({ "SessionStart", std::move(session_start) });
    entries.push_back({ "Stop", entry_of(hook_object(codex_plan_update_command)) });
    return entries;
}

// The document that stands for a missing or empty file.
Json empty_document(HookAgent agent)
{
    Json document = Json::object();
    if (agent == HookAgent::Codex)
        document["hooks"] = Json::object();
    return document;
}

// The first object member that parse_json marked as a repeated key, depth first,
// over a stack of its own rather than the thread's.
const std::string* repeated_key(const Json& root)
{
    struct Pending {
        const std::string* key; // none for array elements and the root
        const Json* value;
    };
    // The stack starts with the root, which has no key.
    std::vector<Pending> pending { { nullptr, &root } };
    while (!pending.empty()) {
        Pending next = pending.back();
        pending.pop_back();
        if (next.value->is_discarded())
            return next.key;
        // Records where this value's children begin on the stack. For {"a":{...},"b":1}, the whole
        // subtree of "a" is searched before "b".
        const std::size_t first_child = pending.size();
        if (next.value->is_object()) {
            for (auto it = next.value->begin(); it != next.value->end(); ++it)
                pending.push_back({ &it.key(), &it.value() });
        } else if (next.value->is_array()) {
            for (const auto& element : *next.value)
                pending.push_back({ nullptr, &element });
        }
        // The first child is taken first.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_child), pending.end());
    }
    return nullptr;
}

bool is_json_whitespace_only(std::string_view text)
{
    // The set covers JSON's four insignificant white-space characters; an empty text also matches.
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// One coding agent's document as found on disk.
struct Document {
    fs::path path;
    // Decides both whether the unchanged-text check applies and whether a backup is made.
    bool existed = false;
    std::string bytes; // as read; empty when the file did not exist
    Json json;
};

// Reads the document; none when the file does not exist. Refuses a document that
// cannot be written back faithfully.
Result<std::optional<Document>> read_document(const fs::path& path, HookAgent agent)
{
    // Only ENOENT counts as missing. Any other stat failure goes on to read_file, whose error
    // surfaces as "read: ...".
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return std::optional<Document> {};
    auto bytes = read_file(path);
    if (!bytes.ok())
        return make_error("read: " + bytes.error());
    Document document { path, true, bytes.release_value(), {} };
    // A parse failure returns here with its "parse: ..." message, before anything is written.
    document.json = TRY(parse_hooks_document(document.bytes, agent));
    return std::optional<Document>(std::move(document));
}

// Writes the document when its text differs from what was read, after a backup
// of the previous bytes.
Result<void> store_document(const Document& document, const Clock& clock)
{
    // The pretty text is compared with the raw bytes. A file with equal content but a different
    // layout or key order is therefore rewritten, with a backup.
    std::string text = to_pretty(document.json);
    if (document.existed && text == document.bytes)
        return {};
    // A file its owner made read-only stays as it is, without a backup, as one
    // that does not parse.
    if (auto writable = check_file_writable(document.path); !writable.ok())
        return make_error("write: " + writable.error());
    // Backup failures are ignored, so the write still goes ahead.
    if (document.existed)
        backup_settings_file(document.path, document.bytes, clock);
    auto written = write_file_atomic(document.path, text, document_mode, ExistingMode::Keep);
    if (!written.ok())
        return make_error("write: " + written.error());
    return {};
}

Result<Document> load_for_install(const fs::path& path, HookAgent agent)
{
    // The folder is created before reading, so an install works in a home with no ~/.claude or
    // ~/.codex yet.
    auto made = create_dirs(path.parent_path(), folder_mode);
    if (!made.ok())
        return make_error("mkdir: " + made.error());
    auto found = TRY(read_document(path, agent));
    if (found)
        return std::move(*found);
    // A missing file becomes the agent's empty document, marked as not existing, so store_document
    // writes it without a backup.
    return Document { path, false, {}, empty_document(agent) };
}

std::span<const std::string_view> events_of(HookAgent agent)
{
    // Any agent other than Claude gets the Codex list.
    if (agent == HookAgent::Claude)
        return claude_events;
    return codex_events;
}

// Takes out the agent's earlier entries and adds the current ones.
Result<void> merge_own_entries(Json& document, HookAgent agent)
{
    // A "hooks" member that exists but is null or any other non-object fails with "hooks not
    // object".
    if (!document.contains("hooks"))
        document["hooks"] = Json::object();
    Json& hooks = document["hooks"];
    if (!hooks.is_object())
        return make_error("hooks not object");
    for (std::string_view event : events_of(agent)) {
        // operator[] creates a missing event as null, which is then turned into an empty array.
        // After this loop every listed event holds an array, as add_hook_entry_once requires.
        Json& entries_of_event = hooks[std::string(event)];
        if (entries_of_event.is_null())
            entries_of_event = Json::array();
        else if (!entries_of_event.is_array())
            return make_error(std::string(event) + " not array");
        // Stripping first replaces earlier entries, even those with older commands. A repeated
        // install therefore yields the same text, and store_document skips the write.
        strip_own_hooks(entries_of_event, agent);
    }
    for (auto& entry : agent == HookAgent::Claude ? claude_entries() : codex_entries())
        TRY(add_hook_entry_once(hooks, entry.event, std::move(entry.entry)));
    return {};
}

// Takes the agent's hook objects out of every event array; whether any went.
bool strip_own_entries(Json& document, HookAgent agent)
{
    // Unlike install, removal covers every event in the document, not only the listed ones. Event
    // values that are not arrays are skipped.
    bool changed = false;
    auto hooks = document.find("hooks");
    if (hooks != document.end() && hooks->is_object()) {
        for (auto& [event, entries] : hooks->items()) {
            (void)event;
            if (entries.is_array())
                changed = strip_own_hooks(entries, agent) || changed;
        }
    }
    return changed;
}

Result<void> install_entries(const fs::path& path, HookAgent agent, const Clock& clock)
{
    // Each step returns its first error; only a full merge reaches store_document.
    Document document = TRY(load_for_install(path, agent));
    TRY(merge_own_entries(document.json, agent));
    return store_document(document, clock);
}

// Removal from one document; a missing file is left missing.
Result<void> uninstall_from(const fs::path& path, HookAgent agent, const Clock& clock)
{
    auto found = TRY(read_document(path, agent));
    if (!found)
        return {};
    // A document without the agent's hooks keeps its bytes, layout included.
    if (!strip_own_entries(found->json, agent))
        return {};
    return store_document(*found, clock);
}

// The "command" of one hook object, when it is an object with a string command.
const std::string* hook_command_of(const Json& hook)
{
    if (!hook.is_object())
        return nullptr;
    auto command = hook.find("command");
    if (command == hook.end() || !command->is_string())
        return nullptr;
    return &command->get_ref<const std::string&>();
}

} // namespace

Result<Json> parse_hooks_document(std::string_view bytes, HookAgent agent)
{
    // White space is checked before parsing. For example, "  \n" yields the empty document, while
    // "[]" parses but fails as not an object.
    if (is_json_whitespace_only(bytes))
        return empty_document(agent);
    Json document = TRY(with_context(parse_json(bytes), "parse: "));
    if (const std::string* key = repeated_key(document))
        return make_error("parse: duplicate key " + to_compact(Json(*key)));
    if (!document.is_object())
        return make_error("parse: the document is not a JSON object");
    return document;
}

Result<std::string> installed_hooks_text(std::optional<std::string_view> bytes, HookAgent agent)
{
    // Missing bytes give the empty document, just as a missing file does in load_for_install.
    Json document = bytes ? TRY(parse_hooks_document(*bytes, agent)) : empty_document(agent);
    TRY(merge_own_entries(document, agent));
    return to_pretty(document);
}

Result<std::optional<std::string>> uninstalled_hooks_text(std::string_view bytes, HookAgent agent)
{
    Json document = TRY(parse_hooks_document(bytes, agent));
    // None when nothing was removed, matching uninstall_from, which then leaves the file alone.
    if (!strip_own_entries(document, agent))
        return std::optional<std::string> {};
    return std::optional<std::string>(to_pretty(document));
}

std::optional<std::string> entry_command(const Json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto hooks = entry.find("hooks");
    // An empty "hooks" array gives none, just as a missing one does.
    if (hooks == entry.end() || !hooks->is_array() || hooks->empty())
        return std::nullopt;
    if (const std::string* command = hook_command_of(hooks->front()))
        return *command;
    return std::nullopt;
}

bool is_own_claude_command(std::string_view command)
{
    // A legacy script name matches on its own. For example, the wrapper command
    // "$HOME/.claude/scripts/havrel.sh" 'Stopped' is own through "havrel.sh".
    if (contains(command, "havrel.sh") || contains(command, "claude-notify.sh")
        || contains(command, "claude-havrel-state.py"))
        return true;
    // Otherwise a name fragment and a Claude subcommand are both needed. claude_hook_command
    // matches through "havrel" and "hook --source claude", while "havrel status" does not.
    return (contains(command, "havrel") || contains(command, "claude-notify"))
        && (contains(command, "hook --source claude") || contains(command, "plan-update --source claude"));
}

bool is_own_codex_command(std::string_view command)
{
    // Only the Codex legacy names are listed here, so the Claude wrapper script does not count as
    // a Codex command.
    if (contains(command, "codex-notify.sh") || contains(command, "codex-havrel-state.py"))
        return true;
    return (contains(command, "havrel") || contains(command, "claude-notify"))
        && (contains(command, "hook --source codex") || contains(command, "plan-update --source codex"));
}

bool is_own_claude_hook(const Json& entry)
{
    auto command = entry_command(entry);
    return command && is_own_claude_command(*command);
}

bool is_own_codex_hook(const Json& entry)
{
    if (!entry.is_object())
        return false;
    auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array())
        return false;
    // Example: hooks ["echo hi", codex_hook_command] join to a text containing "hook --source
    // codex", so the entry is own. strip_own_hooks then removes only the second hook.
    std::string joined;
    bool any = false;
    for (const auto& hook : *hooks) {
        const std::string* command = hook_command_of(hook);
        if (!command)
            continue;
        if (any)
            joined += ' ';
        joined += *command;
        any = true;
    }
    return any && is_own_codex_command(joined);
}

bool strip_own_hooks(Json& entries, HookAgent agent)
{
    if (!entries.is_array())
        return false;
    // Chooses the entry test and the command test once, from the agent.
    auto own_entry = agent == HookAgent::Claude ? is_own_claude_hook : is_own_codex_hook;
    auto own_command = agent == HookAgent::Claude ? is_own_claude_command : is_own_codex_command;
    bool changed = false;
    Json kept = Json::array();
    for (auto& entry : entries) {
        if (!own_entry(entry)) {
            kept.push_back(std::move(entry));
            continue;
        }
        // Both own-entry tests return true only when "hooks" is an array, so this access finds an
        // array.
        Json& hooks = entry["hooks"];
        Json left = Json::array();
        for (auto& hook : hooks) {
            const std::string* command = hook_command_of(hook);
            // Hooks without a string command, and commands that are not own, stay in the entry.
            if (command && own_command(*command))
                changed = true;
            else
                left.push_back(std::move(hook));
        }
        if (left.empty())
            continue; // the whole entry was ours
        hooks = std::move(left);
        kept.push_back(std::move(entry));
    }
    // The array is rebuilt even when nothing changed. changed counts only removed hook objects.
    entries = std::move(kept);
    return changed;
}

Result<void> add_hook_entry_once(Json& hooks, std::string_view event, Json entry)
{
    auto found = hooks.is_object() ? hooks.find(std::string(event)) : hooks.end();
    if (!hooks.is_object() || found == hooks.end() || !found->is_array())
        return make_error(std::string(event) + " array missing");
    // An entry without a command compares as "", so two such entries count as the same.
    std::string command = entry_command(entry).value_or("");
    for (const auto& existing : *found) {
        if (entry_command(existing).value_or("") == command)
            return {};
    }
    found->push_back(std::move(entry));
    return {};
}

void backup_settings_file(const fs::path& path, std::string_view content, const Clock& clock)
{
    // A clock before the epoch is clamped to 0 seconds in the name.
    int64_t seconds = unix_seconds_floor(clock.utc_now());
    std::string base = path.filename().string() + ".bak." + std::to_string(seconds < 0 ? 0 : seconds);
    // Two runs within one second must not replace the first backup, which may be
    // the only copy of the user's original file.
    for (int n = 0; n < 100; ++n) {
        // Example: settings.json.bak.1000 first, then settings.json.bak.1000.1, .2 and so on
        // within the same second.
        fs::path candidate = path.parent_path() / (n == 0 ? base : base + "." + std::to_string(n));
        struct stat st { };
        // lstat counts a dangling symlink at that name as taken.
        if (::lstat(candidate.c_str(), &st) == 0) {
            auto existing = read_file(candidate);
            // The same content is already backed up under this second, so nothing more is written.
            if (existing.ok() && existing.value() == content)
                return;
            // A different or unreadable backup moves on to the next suffix. After 100 taken names
            // no backup is made, and the caller writes anyway.
            continue;
        }
        (void)write_file_atomic(candidate, content, backup_mode);
        // Only one write is attempted, and its result is ignored.
        return;
    }
}

Result<void> install_claude_hooks(const fs::path& home, const Clock& clock)
{
    return install_entries(home / ".claude" / "settings.json", HookAgent::Claude, clock);
}

Result<void> install_codex_hooks(const fs::path& home, const Clock& clock)
{
    fs::path path = home / ".codex" / "hooks.json";
    // The folder must exist before install_entries; that function creates it again, which does
    // nothing more.
    auto made = create_dirs(path.parent_path(), folder_mode);
    if (!made.ok())
        return make_error("mkdir: " + made.error());
    // The legacy notify script of earlier versions; a failure to delete is harmless.
    (void)::unlink((home / ".codex" / "hooks" / "codex-notify.sh").c_str());
    return install_entries(path, HookAgent::Codex, clock);
}

Result<void> uninstall_hooks(const std::optional<fs::path>& home, const Clock& clock)
{
    // Checked before any file is read or removed.
    if (!home)
        return make_error("no $HOME");
    TRY(uninstall_from(*home / ".claude" / "settings.json", HookAgent::Claude, clock));
    // Runs only when the Claude document succeeded; an error there returns first.
    TRY(uninstall_from(*home / ".codex" / "hooks.json", HookAgent::Codex, clock));
    (void)::unlink((*home / ".claude" / "scripts" / "havrel.sh").c_str());
    return {};
}

void run_uninstall_hooks()
{
    auto removed = uninstall_hooks(home_dir());
    if (!removed.ok()) {
        log_havrel("hook uninstall failed: " + removed.error());
        return;
    }
    // The marker is read and updated only after both documents succeeded.
    InstallMarker marker = read_install_marker();
    marker.disabled = true;
    write_install_marker(marker);
    log_havrel("hooks uninstalled \u2014 restart Claude/Codex sessions");
}

} // namespace havrel
