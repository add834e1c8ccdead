// Readers of Codex rollout logs: usage records, the session's id and folder, and rate-limit windows.
#include "integration/logs/rollouts.h"

#include <algorithm>
#include <limits>

namespace havrel {

namespace fs = std::filesystem;

namespace {

// Capacity hint for read_codex_rollout: one reserved record per 512 bytes of log text, so a 1 MiB
// log reserves 2048 records up front; the vector still grows past that if needed.
constexpr std::size_t bytes_per_reserved_record = 512;

// Unix seconds as an instant; none outside the representable range.
std::optional<UtcTime> utc_from_unix_checked(int64_t seconds)
{
    // The limit is the largest seconds count whose nanosecond count fits in int64, about 9.22e9;
    // rate_limit_window_progress reads time_since_epoch as nanoseconds. The bound is symmetric, so
    // values below -limit are also rejected.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    if (seconds > limit || seconds < -limit)
        return std::nullopt;
    return utc_from_unix(seconds);
}

} // namespace

// Each gate returns none on its first failure: line type, payload object, payload type, timestamp,
// then rate_limits.primary with used_percent and window_minutes. A missing or non-integer
// resets_at does not reject the line; it only leaves the window without a reset time.
std::optional<RateLimitWindow> codex_rate_limit_window(simdjson::dom::object line)
{
    auto type = json_string_member(line, "type");
    if (!type || *type != "event_msg")
        return std::nullopt;
    auto payload = json_object_member(line, "payload");
    if (!payload)
        return std::nullopt;
    auto payload_type = json_string_member(*payload, "type");
    if (!payload_type || *payload_type != "token_count")
        return std::nullopt;
    auto timestamp = json_time_member(line, "timestamp");
    if (!timestamp)
        return std::nullopt;
    auto limits = json_object_member(*payload, "rate_limits");
    // A missing rate_limits and a rate_limits without primary both end here as the same "no
    // window".
    auto primary = limits ? json_object_member(*limits, "primary") : std::nullopt;
    if (!primary)
        return std::nullopt;
    auto used_percent = json_number_member(*primary, "used_percent");
    auto window_minutes = json_int_member(*primary, "window_minutes");
    if (!used_percent || !window_minutes)
        return std::nullopt;
    return codex_rate_limit_window(*timestamp, *used_percent, *window_minutes, json_int_member(*primary, "resets_at"));
}

std::optional<RateLimitWindow> codex_rate_limit_window(
    UtcTime timestamp, double used_percent, int64_t window_minutes, std::optional<int64_t> resets_at)
{
    // A zero or negative window_minutes counts as one minute, so window_seconds is never below 60.
    int64_t minutes = std::max<int64_t>(window_minutes, 1);
    // This guards minutes * 60 against int64 overflow before the multiplication runs.
    if (minutes > std::numeric_limits<int64_t>::max() / 60)
        return std::nullopt; // a window beyond any date range counts as absent

    RateLimitWindow window;
    // The percent becomes a fraction: 85.5 gives 0.855. It is not clamped, so 120 gives 1.2.
    window.used = used_percent / 100.0;
    window.window_seconds = minutes * 60;
    if (resets_at)
        window.resets_at = utc_from_unix_checked(*resets_at);
    window.timestamp = timestamp;
    // The raw window_minutes is passed here, but rate_limit_window_progress applies the same
    // max(..., 1), so progress and window_seconds agree.
    window.progress = rate_limit_window_progress(timestamp, window.resets_at, window_minutes);
    return window;
}

std::optional<CodexSessionMeta> read_codex_session_meta(const fs::path& path)
{
    auto head = read_file_head_through_line_end(path, codex_head_window, codex_head_limit);
    if (!head)
        return std::nullopt;
    JsonLineParser parser;
    std::optional<CodexSessionMeta> meta;
    bool done = false;
    // for_each_line gives the callback no way to stop, so `done` makes every line after the
    // decision a no-op.
    for_each_line(head->view(), [&](std::string_view line) {
        if (done)
            return;
        auto object = parser.parse_object(line);
        if (!object)
            return;
        auto type = json_string_member(*object, "type");
        if (!type || *type != "session_meta")
            return;
        auto payload_member = json_member(*object, "payload");
        // A session_meta without "payload" ends the search with none. A non-object payload or an
        // empty or missing id only skips that line, so a later session_meta line may still supply
        // the meta.
        if (!payload_member) {
            done = true;
            return;
        }
        simdjson::dom::object payload;
        if (payload_member->get(payload))
            return;
        auto id = json_string_member(payload, "id");
        if (!id || id->empty())
            return;
        auto cwd = json_string_member(payload, "cwd");
        auto originator = json_string_member(payload, "originator");
        // A missing cwd and an empty cwd both become ""; a missing originator also becomes "".
        meta = CodexSessionMeta { std::string(*id), cwd && !cwd->empty() ? std::string(*cwd) : std::string(),
            std::string(originator.value_or("")) };
        done = true;
    });
    return meta;
}

// The line's own "type" is not checked here; codex_rollout_line only calls this for event_msg
// lines.
std::optional<UsageRecord> parse_codex_token_count(simdjson::dom::object line, std::string_view session_id,
    std::string_view project, std::string_view model, std::vector<std::string>& tools,
    std::vector<std::string>& shell_commands)
{
    auto payload = json_object_member(line, "payload");
    if (!payload)
        return std::nullopt;
    auto type = json_string_member(*payload, "type");
    if (!type || *type != "token_count")
        return std::nullopt;
    auto info = json_object_member(*payload, "info");
    auto last = info ? json_object_member(*info, "last_token_usage") : std::nullopt;
    if (!last)
        return std::nullopt;
    int64_t input = json_int_or_zero(*last, "input_tokens");
    int64_t cached = json_int_or_zero(*last, "cached_input_tokens");
    int64_t output = json_int_or_zero(*last, "output_tokens");
    // When all counts are 0, no record is made and the caller's tool and command lists are left
    // untouched, so they stay pending for the next record.
    if (input == 0 && cached == 0 && output == 0)
        return std::nullopt;
    auto timestamp = json_time_member(line, "timestamp");
    if (!timestamp)
        return std::nullopt;

    UsageRecord record;
    record.provider = UsageProvider::Codex;
    record.session_id = session_id;
    record.project = project;
    record.model = model;
    record.timestamp = *timestamp;
    record.input_tokens = input;
    record.output_tokens = output;
    record.cache_creation_tokens = 0;
    // Cached tokens are clamped into 0..max(input, 0). For example, input 1000 with cached 1200
    // gives 1000, cached -5 gives 0, and input -3 with cached 10 gives 0.
    record.cache_read_tokens = cached < 0 ? 0 : std::min(cached, std::max<int64_t>(input, 0));
    record.tools = std::move(tools);
    record.shell_commands = std::move(shell_commands);
    // Moved-from vectors are valid but unspecified, so the explicit clear guarantees the caller's
    // pending lists start empty again.
    tools.clear();
    shell_commands.clear();
    return record;
}

// This overload builds a fresh parser on every call; the other overload reuses one parser across
// calls.
std::vector<std::string> codex_command_from_arguments(std::string_view arguments)
{
    JsonLineParser parser;
    return codex_command_from_arguments(arguments, parser);
}

std::vector<std::string> codex_command_from_arguments(std::string_view arguments, JsonLineParser& parser)
{
    auto object = parser.parse_object(arguments, LineStorage::Unpadded);
    // Unparseable or non-object arguments, and a missing or non-string "cmd", all yield an empty
    // list.
    if (!object)
        return {};
    auto cmd = json_string_member(*object, "cmd");
    if (!cmd)
        return {};
    return split_shell_commands(*cmd);
}

std::string_view codex_tool_name(std::string_view function)
{
    if (function == "exec_command" || function == "write_stdin")
        return "Shell";
    if (function == "apply_patch")
        return "Edit";
    if (function == "view_image")
        return "ViewImage";
    // Unmapped names return the input view itself, so the result lives only as long as the
    // caller's text.
    return function;
}

CodexLogState CodexLogState::at_start(const fs::path& path)
{
    CodexLogState state;
    // The session id defaults to the file stem, so "rollout-x.jsonl" gives "rollout-x". Project
    // and model keep "Codex" until a session_meta or turn_context line replaces them.
    state.session_id = file_stem_text(path);
    return state;
}

std::optional<UsageRecord> codex_rollout_line(
    simdjson::dom::object line, CodexLogState& state, JsonLineParser& arguments_parser)
{
    auto type = json_string_member(line, "type");
    if (!type)
        return std::nullopt;
    auto payload = json_object_member(line, "payload");
    // session_meta sets the session id and project. An empty or missing id or cwd keeps the
    // earlier value, including the file-stem id.
    if (*type == "session_meta" && payload) {
        if (auto id = json_string_member(*payload, "id"); id && !id->empty())
            state.session_id = *id;
        if (auto cwd = json_string_member(*payload, "cwd"); cwd && !cwd->empty())
            state.project = project_name_from_cwd(*cwd);
    } else if (*type == "turn_context" && payload) {
        if (auto cwd = json_string_member(*payload, "cwd"); cwd && !cwd->empty())
            state.project = project_name_from_cwd(*cwd);
        if (auto name = json_string_member(*payload, "model"); name && !name->empty())
            state.model = *name;
    } else if (*type == "response_item" && payload) {
        auto payload_type = json_string_member(*payload, "type");
        auto name = json_string_member(*payload, "name");
        // Only function_call items with a string name count. The tool is recorded even when
        // arguments are absent, but command names come only from exec_command and write_stdin
        // arguments.
        if (!payload_type || *payload_type != "function_call" || !name)
            return std::nullopt;
        state.tools.emplace_back(codex_tool_name(*name));
        auto arguments = json_string_member(*payload, "arguments");
        if ((*name == "exec_command" || *name == "write_stdin") && arguments) {
            auto names = codex_command_from_arguments(*arguments, arguments_parser);
            state.shell_commands.insert(state.shell_commands.end(), names.begin(), names.end());
        }
    } else if (*type == "event_msg") {
        auto payload_type = payload ? json_string_member(*payload, "type") : std::nullopt;
        if (payload_type && *payload_type == "patch_apply_end")
            state.tools.emplace_back("Edit");
        return parse_codex_token_count(
            line, state.session_id, state.project, state.model, state.tools, state.shell_commands);
    }
    return std::nullopt;
}

std::vector<UsageRecord> read_codex_rollout(const fs::path& path)
{
    std::vector<UsageRecord> records;
    auto text = read_whole_file(path);
    if (!text)
        return records;
    // An unreadable file yields an empty vector before any state is built.
    records.reserve(text->size() / bytes_per_reserved_record);
    CodexLogState state = CodexLogState::at_start(path);
    JsonLineParser parser;
    // Function-call arguments get a separate parser because reparsing with `parser` would
    // overwrite the document that the current line's object still refers to.
    JsonLineParser arguments;
    for_each_line(text->view(), [&](std::string_view line) {
        if (auto object = parser.parse_object(line)) {
            if (auto record = codex_rollout_line(*object, state, arguments))
                records.push_back(std::move(*record));
        }
    });
    return records;
}

// The roots are copied into a deque in the given order; they are consumed front first.
CodexSessionEvents::CodexSessionEvents(std::vector<fs::path> roots, UtcTime cutoff)
    : m_roots(roots.begin(), roots.end())
    , m_cutoff(cutoff)
{
}

// Records are produced lazily. The loop opens the next root's walk when none is active, drops a
// walk once next_jsonl_entry has nothing left, and reads whole logs until one yields records. Logs
// with no records are passed over. Once every root is drained, each call returns none.
std::optional<UsageRecord> CodexSessionEvents::next()
{
    while (m_pending.empty()) {
        if (!m_walk) {
            if (m_roots.empty())
                return std::nullopt;
            // The front path is moved out before pop_front removes its slot.
            m_walk.emplace(std::move(m_roots.front()));
            m_roots.pop_front();
        }
        auto entry = next_jsonl_entry(*m_walk, m_cutoff);
        if (!entry) {
            m_walk.reset();
            continue;
        }
        auto records = read_codex_rollout(entry->path);
        m_pending.assign(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
    UsageRecord record = std::move(m_pending.front());
    m_pending.pop_front();
    return record;
}

std::optional<RateLimitWindow> read_codex_rate_limits(const fs::path& path)
{
    // An unreadable or empty tail yields none.
    auto tail = read_file_tail(path, codex_rate_limit_tail);
    if (!tail || tail->size() == 0)
        return std::nullopt;
    JsonLineParser parser;
    std::optional<RateLimitWindow> window;
    for_each_line_reversed(tail->view(), [&](std::string_view line) {
        if (auto object = parser.parse_object(line))
            window = codex_rate_limit_window(*object);
        // Returning true keeps scanning backwards, so the result is the last qualifying line of
        // the tail.
        return !window;
    });
    return window;
}

// Worked example: for a 300-minute window resetting at 15:00, the start is 10:00 and t = 12:30
// gives 9000 of 18000 seconds, so progress is 0.5. A time before the start gives 0, and a time
// after the reset is clamped to 1.
double rate_limit_window_progress(UtcTime t, std::optional<UtcTime> resets_at, int64_t window_minutes)
{
    if (!resets_at)
        return 0.0;
    using Wide = __int128;
    constexpr Wide nanos_per_second = 1'000'000'000;
    Wide window = static_cast<Wide>(std::max<int64_t>(window_minutes, 1)) * 60;
    Wide start = static_cast<Wide>(resets_at->time_since_epoch().count()) - window * nanos_per_second;
    // Elapsed time is truncated to whole seconds, so 0.9 s after the start counts as 0 and returns
    // 0.0.
    Wide elapsed = (static_cast<Wide>(t.time_since_epoch().count()) - start) / nanos_per_second; // toward zero
    if (elapsed <= 0)
        return 0.0;
    double progress = static_cast<double>(elapsed) / static_cast<double>(window);
    return std::clamp(progress, 0.0, 1.0);
}

std::optional<RateLimitWindow> scan_jsonl_files_next(JsonlWalk& walk)
{
    // The walk stops right after the first file that has a window; the caller continues from
    // there.
    while (auto entry = walk.next_file()) {
        if (auto window = read_codex_rate_limits(entry->path))
            return window;
    }
    return std::nullopt;
}

RateLimitWindow scan_rate_limit_files_next(JsonlWalk& walk, RateLimitWindow best)
{
    while (auto entry = walk.next_file()) {
        auto window = read_codex_rate_limits(entry->path);
        // Using >= means that, among equal timestamps, the file met later replaces the earlier
        // one.
        if (window && window->timestamp >= best.timestamp)
            best = *window;
    }
    return best;
}

std::optional<RateLimitWindow> newest_rate_limit_window(const fs::path& root)
{
    JsonlWalk walk(root);
    // Seeding with the first real window means no placeholder timestamp ever competes; if no log
    // has a window, the result is none.
    auto first = scan_jsonl_files_next(walk);
    if (!first)
        return std::nullopt;
    return scan_rate_limit_files_next(walk, *first);
}

} // namespace havrel
