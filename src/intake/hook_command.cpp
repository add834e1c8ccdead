// The hook command: payload reading, session key, event rules, summaries, subtitle, socket exchange and answer.
#include "intake/hook_command.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "common/fd_io.h"
#include "common/home.h"
#include "common/process.h"
#include "common/process_tree.h"
#include "common/runtime_dir.h"
#include "common/unicode.h"
#include "common/unique_fd.h"
#include "common/unix_socket.h"

namespace havrel {

namespace {

// A summary holds at most 120 characters. A longer field keeps its start and its end around one
// "…" (the end of a command, the file written or what runs last, is often what must be judged).
constexpr std::size_t max_summary_chars = 120;
// 59 + 60 scalars plus the one-scalar cut mark make exactly the 120-scalar limit.
constexpr std::size_t summary_head_chars = 59;
constexpr std::size_t summary_tail_chars = 60;
constexpr std::string_view summary_cut_mark = "\u2026";
// A subtitle is a nicety; a git that hangs (a network file system, a huge
// repository) must not hold up the coding agent.
constexpr std::chrono::seconds git_timeout { 5 };
// The agent answers with a few dozen bytes; more than this is not an answer.
constexpr std::size_t max_reply_bytes = std::size_t(1) << 20;
// The deny message sent when the reply gives no non-empty reason of its own.
constexpr std::string_view default_deny_message = "Denied via havrel";

// The last component of a path text, as a file name: trailing '/' and "." parts
// are passed over; nothing for "/", "" or a last part "..".
std::optional<std::string_view> last_path_component(std::string_view path)
{
    // Examples: "a/b/" gives "b"; "a/b/." drops "." and then the slash, giving "b"; "/", "." and
    // "a/.." give nothing.
    for (;;) {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        auto slash = path.rfind('/');
        std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last == ".") {
            path.remove_suffix(1);
            continue;
        }
        if (last.empty() || last == "..")
            return std::nullopt;
        return last;
    }
}

// Only a string member whose last component is valid UTF-8 yields a name. A path like "src/.."
// yields none, so the caller can try another key.
std::optional<std::string> file_name_member(const Json& tool_input, std::string_view key)
{
    auto it = tool_input.find(key);
    if (it == tool_input.end() || !it->is_string())
        return std::nullopt;
    auto name = last_path_component(it->get_ref<const std::string&>());
    if (!name || !is_valid_utf8(*name))
        return std::nullopt;
    return std::string(*name);
}

std::optional<std::string> first_field(const Json& tool_input, std::span<const std::string_view> keys)
{
    for (auto key : keys) {
        if (auto value = tool_input_field(tool_input, key))
            return value;
    }
    return std::nullopt;
}

// An empty output, like a failure, counts as no answer, so callers can fall back to another git
// query.
std::optional<std::string> git_text(const std::filesystem::path& dir, std::initializer_list<std::string_view> args)
{
    auto output = git_output(dir, std::span<const std::string_view>(args.begin(), args.size()));
    if (!output || output->empty())
        return std::nullopt;
    return output;
}

// With a home of "/home/u/" (trailing slashes dropped), "/home/u/src" becomes "~/src" and
// "/home/u" becomes "~". "/home/uv" is left unchanged because the rest does not start with '/'. A
// home of "/" or "" never abbreviates.
std::string folder_label(std::string_view cwd, const std::optional<std::filesystem::path>& home)
{
    if (!home)
        return std::string(cwd);
    std::string_view home_text = home->native();
    while (home_text.size() > 1 && home_text.back() == '/')
        home_text.remove_suffix(1);
    // Only whole folder names count, so /home/ann does not claim /home/anna.
    if (home_text.empty() || home_text == "/" || !cwd.starts_with(home_text))
        return std::string(cwd);
    std::string_view rest = cwd.substr(home_text.size());
    if (!rest.empty() && rest.front() != '/')
        return std::string(cwd);
    return "~" + std::string(rest);
}

// The label is the repository folder's name plus the path inside it: top "/r/proj" with cwd
// "/r/proj/src/x" gives "proj/src/x". A top with no usable last component is used whole as the
// name.
std::string repository_label(std::string_view cwd, const std::string& top)
{
    auto component = last_path_component(top);
    std::string name = component && is_valid_utf8(*component) ? std::string(*component) : top;
    if (!cwd.starts_with(top))
        return name;
    std::string_view rest = cwd.substr(top.size());
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    return rest.empty() ? name : name + "/" + std::string(rest);
}

// An unset, empty or invalid UTF-8 variable all read as absent, so the terminal facts never carry
// empty or invalid text.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name)
{
    auto value = env(name);
    if (!value || value->empty() || !is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

double seconds_since_epoch(const Clock& clock)
{
    // A clock before the epoch reads as 0 seconds, so cache times are never negative.
    double seconds = std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
    return seconds > 0 ? seconds : 0;
}

} // namespace

HookContext HookContext::from_process()
{
    HookContext context;
    // The socket and the caches share the user's private runtime folder.
    const std::filesystem::path folder = private_runtime_folder();
    context.socket_path = folder / island_socket_name;
    context.claude_cache_path = tool_id_cache_path(HookSource::Claude, folder);
    context.codex_cache_path = tool_id_cache_path(HookSource::Codex, folder);
    // Reads the live process environment on each call; an unset variable is nullopt, while a set
    // but empty one is "".
    context.env = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
    // Resolved lazily, so the process tree is walked only when a message is built.
    context.ancestors = [] { return process_ancestors_with_starts(::getpid(), max_terminal_ancestors); };
    context.boot_id = current_boot_id;
    context.home = home_dir();
    context.clock = &system_clock();
    return context;
}

void run_hook_command(std::span<const std::string> args)
{
    // The input is read only once a source is known: a command without one ends at
    // once, without waiting for its standard input to close.
    auto source = parse_hook_source(args);
    if (!source)
        return;
    HookContext context = HookContext::from_process();
    // Any value of this variable, the empty one included, makes the command exit without sending
    // anything.
    if (context.env("HAVREL_PLAN_UPDATE"))
        return;
    // A runtime folder (or the state folder holding it) that is not the user's own holds
    // no agent of ours: nothing is sent there, and no cache is kept there.
    if (!check_runtime_folder(context.socket_path.parent_path(), context.home).ok())
        return;
    // The payload is read as it arrives and only the fields used are kept, so a huge
    // tool response costs one pass and no memory.
    auto payload = read_hook_payload_from(STDIN_FILENO, *source);
    if (!payload.ok())
        return;
    auto message = build_hook_message(*source, payload.value(), context);
    if (!message)
        return;
    auto line = exchange_hook_message(*message, context);
    // Only a permission answer produces output; every other event leaves stdout empty.
    if (line)
        std::fwrite(line->data(), 1, line->size(), stdout);
}

std::optional<std::string> run_hook(
    std::span<const std::string> args, std::string_view input, const HookContext& context)
{
    auto message = hook_message_for(args, input, context);
    if (!message)
        return std::nullopt;
    return exchange_hook_message(*message, context);
}

std::optional<std::string> exchange_hook_message(const IslandEvent& message, const HookContext& context)
{
    auto reply = send_hook_event(message, context);
    // The reply is interpreted only for approval requests.
    if (!reply || message.status != waiting_for_approval_status)
        return std::nullopt;
    auto answer = permission_decision_output(*reply);
    if (!answer)
        return std::nullopt;
    return *answer + "\n";
}

std::optional<IslandEvent> hook_message_for(
    std::span<const std::string> args, std::string_view input, const HookContext& context)
{
    auto source = parse_hook_source(args);
    if (!source)
        return std::nullopt;
    if (context.env("HAVREL_PLAN_UPDATE"))
        return std::nullopt;
    auto payload = read_hook_payload(input, *source);
    if (!payload.ok())
        return std::nullopt;
    return build_hook_message(*source, payload.value(), context);
}

std::optional<HookSource> parse_hook_source(std::span<const std::string> args)
{
    std::optional<std::string_view> source;
    // The last "--source" wins. A "--source" with no value after it clears any earlier one, so
    // "--source claude --source" yields nothing.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--source")
            continue;
        if (i + 1 < args.size()) {
            source = args[i + 1];
            ++i;
        } else {
            source.reset();
        }
    }
    // Any value other than these two exact texts gives no source, which makes the hook command
    // exit.
    if (source == "claude")
        return HookSource::Claude;
    if (source == "codex")
        return HookSource::Codex;
    return std::nullopt;
}

std::optional<std::string> terminal_session_id(const EnvLookup& env)
{
    // A non-empty WezTerm pane is preferred. Otherwise the iTerm id is taken after its first colon
    // ("w0t1p0:ABC" gives "ABC"), or whole when it has no colon.
    if (auto pane = env("WEZTERM_PANE"); pane && !pane->empty() && is_valid_utf8(*pane))
        return pane;
    if (auto iterm = env("ITERM_SESSION_ID"); iterm && is_valid_utf8(*iterm)) {
        auto colon = iterm->find(':');
        std::string id = colon == std::string::npos ? *iterm : iterm->substr(colon + 1);
        if (!id.empty())
            return id;
    }
    return std::nullopt;
}

TerminalFacts terminal_facts(const EnvLookup& env, std::vector<std::int32_t> ancestors)
{
    TerminalFacts facts;
    if (auto window = env_text(env, "WINDOWID"))
        facts.window_id = parse_window_id(*window);
    facts.ancestors = std::move(ancestors);
    if (auto tmux = env_text(env, "TMUX")) {
        // The socket is the text before the first comma, so "sock,12,0" gives "sock". The pane is
        // read only inside tmux.
        std::string socket = tmux->substr(0, tmux->find(','));
        if (!socket.empty())
            facts.tmux_socket = std::move(socket);
        facts.tmux_pane = env_text(env, "TMUX_PANE");
    }
    facts.kitty_window_id = env_text(env, "KITTY_WINDOW_ID");
    facts.kitty_listen_on = env_text(env, "KITTY_LISTEN_ON");
    facts.wezterm_pane = env_text(env, "WEZTERM_PANE");
    facts.wezterm_socket = env_text(env, "WEZTERM_UNIX_SOCKET");
    facts.gnome_terminal_screen = env_text(env, "GNOME_TERMINAL_SCREEN");
    facts.gnome_terminal_service = env_text(env, "GNOME_TERMINAL_SERVICE");
    return facts;
}

std::string hook_session_key(const EnvLookup& env, const HookPayload& payload)
{
    // Priority: the terminal's session id, then the agent's session id, then the fixed "unknown".
    // Events from one terminal share a key across agent sessions.
    if (auto terminal = terminal_session_id(env))
        return *terminal;
    if (payload.session_id)
        return *payload.session_id;
    return "unknown";
}

HookEventRule hook_event_rule(HookSource source, std::string_view name)
{
    // The names both agents send are matched first; the names after the source check are
    // recognised only for Claude. Any other name maps to "unknown" rather than no message.
    if (name == "PreToolUse")
        return { .status = "running_tool", .remember_tool_id = true, .summary = true };
    if (name == "PermissionRequest")
        return { .status = "waiting_for_approval", .take_tool_id = true, .summary = true, .subtitle = true };
    if (name == "PostToolUse" || name == "UserPromptSubmit")
        return { .status = "processing" };
    if (name == "Stop")
        return { .status = "waiting_for_input", .subtitle = true };
    if (name == "SessionStart")
        return { .status = "idle" };
    if (source == HookSource::Claude) {
        if (name == "PostToolUseFailure" || name == "SubagentStart" || name == "SubagentStop" || name == "PostCompact")
            return { .status = "processing" };
        if (name == "PreCompact")
            return { .status = "compacting" };
        if (name == "StopFailure")
            return { .status = "waiting_for_input", .subtitle = true };
        if (name == "Notification")
            return { .status = "waiting_for_input", .subtitle = true, .skip_permission_prompt = true };
        if (name == "SessionEnd")
            return { .status = "ended" };
    }
    return { .status = "unknown" };
}

std::optional<IslandEvent> build_hook_message(HookSource source, const HookPayload& payload, const HookContext& context)
{
    HookEventRule rule = hook_event_rule(source, payload.event_name);
    // A Claude notification of the permission-prompt type is not sent at all.
    if (rule.skip_permission_prompt && payload.notification_type == "permission_prompt")
        return std::nullopt;
    // When the tool input was too large to keep, events that would need it for the tool id or
    // summary are dropped rather than sent without it.
    if (payload.tool_input_too_large && (rule.remember_tool_id || rule.take_tool_id || rule.summary))
        return std::nullopt;

    std::string key = hook_session_key(context.env, payload);
    IslandEvent message { .session_id = key, .status = std::string(rule.status) };
    if (source == HookSource::Claude)
        message.claude_session_id = payload.session_id;
    else
        message.codex_session_id = payload.session_id;
    message.cwd = payload.cwd.value_or("");
    message.tool = payload.tool_name;
    message.tool_use_id = payload.tool_use_id;
    const std::vector<ProcessAncestor> chain
        = context.ancestors ? context.ancestors() : std::vector<ProcessAncestor> {};
    std::vector<std::int32_t> pids;
    pids.reserve(chain.size());
    for (const ProcessAncestor& ancestor : chain)
        pids.push_back(ancestor.pid);
    // Terminal facts are attached only when something was found; start times and the boot id are
    // added only then.
    if (auto facts = terminal_facts(context.env, std::move(pids)); !facts.empty()) {
        // A start time that cannot be read is 0, so the list still pairs with the ancestors.
        for (const ProcessAncestor& ancestor : chain)
            facts.ancestor_starts.push_back(ancestor.start.value_or(0));
        if (context.boot_id)
            facts.boot_id = context.boot_id();
        message.terminal = std::move(facts);
    }

    // Claude needs a tool input to fingerprint a call; Codex may leave it out.
    const Json null_input;
    const Json* fingerprint_input = payload.tool_input ? &*payload.tool_input : nullptr;
    // For Codex, a missing tool input is fingerprinted as JSON null, so its calls can still be
    // cached; for Claude, a missing input disables caching.
    if (!fingerprint_input && source == HookSource::Codex)
        fingerprint_input = &null_input;
    const double now = seconds_since_epoch(*context.clock);

    const bool remember = rule.remember_tool_id && payload.tool_name && payload.tool_use_id && fingerprint_input;
    // Remember stores the id from a tool-use event under the session key, tool name and input
    // fingerprint. Take fills the id for a permission request that arrives without one, from the
    // matching remembered call.
    const bool take = rule.take_tool_id && !payload.tool_use_id && payload.tool_name && fingerprint_input;
    // The cache's folder is made by whichever comes first, the agent or a hook command; one
    // that is not the user's own leaves the cache out.
    if ((remember || take) && make_runtime_folder(context.cache_path(source).parent_path(), context.home).ok()) {
        if (remember)
            remember_tool_id_at(context.cache_path(source), now, source, key, *payload.tool_name, *fingerprint_input,
                *payload.tool_use_id, context.socket_timeout);
        else
            message.tool_use_id = take_cached_tool_id_at(context.cache_path(source), now, source, key,
                *payload.tool_name, *fingerprint_input, context.socket_timeout);
    }

    if (rule.summary) {
        // A missing input is summarised as null, which both summary functions turn into no
        // summary.
        const Json& input = payload.tool_input ? *payload.tool_input : null_input;
        std::optional<std::string_view> tool;
        if (payload.tool_name)
            tool = *payload.tool_name;
        message.tool_summary
            = source == HookSource::Claude ? claude_tool_summary(tool, input) : codex_tool_summary(tool, input);
    }
    if (rule.subtitle)
        message.subtitle = session_subtitle(*message.cwd, context.home);
    return message;
}

std::optional<std::string> git_output(const std::filesystem::path& dir, std::span<const std::string_view> args)
{
    Command command;
    command.program = "git";
    command.args = { "-C", dir.string() };
    for (auto arg : args)
        command.args.emplace_back(arg);
    // The environment variable tells git not to take optional locks, so a read-only query does not
    // contend with the user's own git commands in that repository.
    command.env = { { "GIT_OPTIONAL_LOCKS", "0" } };
    command.input = ProcessInput::null_device();
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::null_device();
    command.timeout = git_timeout;
    auto result = run_process(command);
    // A failed start, a timeout or a non-zero exit all give no text; the output is decoded lossily
    // and trimmed of surrounding white space.
    if (!result.ok() || result.value().timed_out || !result.value().status.success())
        return std::nullopt;
    return std::string(trim_unicode_whitespace(utf8_lossy(result.value().out)));
}

std::optional<std::string> session_subtitle(std::string_view cwd, const std::optional<std::filesystem::path>& home)
{
    if (cwd.empty())
        return std::nullopt;
    std::error_code error;
    std::filesystem::path dir(cwd);
    // A cwd that is not an existing folder gives no subtitle, so git is never run on it.
    if (!std::filesystem::is_directory(dir, error))
        return std::nullopt;

    auto top = git_text(dir, { "rev-parse", "--show-toplevel" });
    std::string label = top ? repository_label(cwd, *top) : folder_label(cwd, home);
    auto branch = git_text(dir, { "symbolic-ref", "--short", "HEAD" });
    if (!branch)
        branch = git_text(dir, { "rev-parse", "--short", "HEAD" });
    if (!branch)
        return label;
    // Label and branch are joined with a middle dot: "proj/src · main".
    return label + " \u00b7 " + *branch;
}

std::optional<std::string> tool_input_field(const Json& tool_input, std::string_view key)
{
    if (!tool_input.is_object())
        return std::nullopt;
    auto it = tool_input.find(key);
    if (it == tool_input.end() || !it->is_string())
        return std::nullopt;
    std::string_view value = it->get_ref<const std::string&>();
    // Counted in scalar values, not bytes, so multibyte text gets the same 120-character limit.
    if (count_scalars(value) <= max_summary_chars)
        return std::string(value);
    // Whole scalar values only: the JSON reader hands over valid UTF-8.
    std::size_t head_end = 0;
    // Each decode_utf8 call advances head_end by one whole scalar value, so the cut never splits a
    // character.
    for (std::size_t chars = 0; chars < summary_head_chars && head_end < value.size(); ++chars)
        (void)decode_utf8(value, head_end);
    // The tail is counted back from the end: a scalar value starts at each byte that is no
    // continuation byte (10xxxxxx).
    std::size_t tail_start = value.size();
    // head_end bounds the tail, so the head and tail never overlap even in short strings.
    for (std::size_t chars = 0; chars < summary_tail_chars && tail_start > head_end; ++chars) {
        do
            --tail_start;
        while (tail_start > head_end && (static_cast<unsigned char>(value[tail_start]) & 0xC0) == 0x80);
    }
    // A 200-scalar command gives its first 59 scalars, "…", then its last 60.
    return std::string(value.substr(0, head_end)) + std::string(summary_cut_mark)
        + std::string(value.substr(tail_start));
}

std::optional<std::string> claude_tool_summary(std::optional<std::string_view> tool_name, const Json& tool_input)
{
    if (!tool_input.is_object())
        return std::nullopt;
    if (tool_name == "Bash") {
        if (auto command = tool_input_field(tool_input, "command"))
            return command;
    }
    // For file tools, a string file_path shows just the file name. When neither file_path nor path
    // yields a name (for example a path ending in ".."), the generic keys below show file_path's
    // full text.
    if (tool_name == "Edit" || tool_name == "Read" || tool_name == "Write") {
        auto file_path = tool_input.find("file_path");
        if (file_path != tool_input.end() && file_path->is_string()) {
            if (auto name = file_name_member(tool_input, "file_path"))
                return name;
            if (auto name = file_name_member(tool_input, "path"))
                return name;
        }
    }
    // The first key holding a string wins, in this order.
    static constexpr std::array<std::string_view, 6> keys { "command", "file_path", "path", "query", "pattern", "url" };
    return first_field(tool_input, keys);
}

std::optional<std::string> codex_tool_summary(std::optional<std::string_view>, const Json& tool_input)
{
    if (!tool_input.is_object())
        return std::nullopt;
    // Codex summaries ignore the tool name and always take the first string among these keys.
    static constexpr std::array<std::string_view, 7> keys { "command", "description", "file_path", "path", "query",
        "pattern", "url" };
    return first_field(tool_input, keys);
}

std::optional<Json> send_hook_event(const IslandEvent& message, const HookContext& context)
{
    UniqueFd connection = connect_own_unix_socket(context.socket_path, context.socket_timeout);
    if (!connection)
        return std::nullopt;
    // No trailing line feed and no shutdown of the sending side: the agent reads
    // until the bytes form one event.
    if (!send_all(connection.get(), encode_island_event(message)))
        return std::nullopt;
    // Only approval requests wait for a reply; every other event is sent and the connection
    // dropped.
    if (message.status != waiting_for_approval_status)
        return std::nullopt;
    auto reply = read_to_end(connection.get(), max_reply_bytes);
    // An empty reply or one over 1 MiB is treated as no answer.
    if (!reply || reply->empty() || reply->size() > max_reply_bytes)
        return std::nullopt;
    auto parsed = parse_json(*reply);
    if (!parsed.ok())
        return std::nullopt;
    return parsed.release_value();
}

std::optional<std::string> permission_decision_output(const Json& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    auto decision = reply.find("decision");
    if (decision == reply.end() || !decision->is_string())
        return std::nullopt;
    Json behavior;
    if (*decision == "allow") {
        behavior = { { "behavior", "allow" } };
    } else if (*decision == "deny") {
        auto reason = reply.find("reason");
        bool has_reason
            = reason != reply.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty();
        // A deny without a non-empty string reason uses the default message.
        behavior = { { "behavior", "deny" }, { "message", has_reason ? *reason : Json(default_deny_message) } };
    } else {
        return std::nullopt;
    }
    // For allow, the output is
    // {"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}}.
    // Any decision other than allow or deny gives no output, so the agent's own prompt stays in
    // charge.
    Json answer = { { "hookSpecificOutput", { { "decision", behavior }, { "hookEventName", "PermissionRequest" } } } };
    return to_compact(answer);
}

} // namespace havrel
