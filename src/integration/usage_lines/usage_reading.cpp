// Reads Claude transcripts and Codex rollout logs for the usage scan: in bounded blocks, from any line start on.
#include "integration/usage_lines/usage_reading.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "integration/logs/data_roots.h"
#include "integration/logs/rollouts.h"
#include "integration/logs/transcripts.h"
#include "integration/usage_lines/usage_line_fields.h"

namespace havrel {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Calls f(line) for every line of `lines` (complete lines, each ending with a line
// feed) in which find(lines, from) finds a candidate.
template<typename Find, typename F> void for_each_candidate_line(std::string_view lines, Find&& find, F&& f)
{
    for (std::size_t pos = 0, hit; (hit = find(lines, pos)) != npos;) {
        // A hit may come late in a long line: memrchr, not a byte loop.
        const void* feed = ::memrchr(lines.data() + pos, '\n', hit - pos);
        std::size_t start = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - lines.data()) + 1 : pos;
        std::size_t end = lines.find('\n', hit);
        f(lines.substr(start, end - start));
        pos = end + 1;
    }
}

} // namespace

namespace {

constexpr std::size_t parser_room = 64 * 1024;

std::optional<uint64_t> log_length(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

// pread until `want` bytes are in or the file ends; the count read, none on an error.
std::optional<std::size_t> read_at(int fd, char* into, std::size_t want, uint64_t offset)
{
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = pread_some(fd, into + got, want - got, offset + got);
        if (n < 0)
            return std::nullopt;
        ++thread_read_stats().reads;
        thread_read_stats().bytes += static_cast<uint64_t>(n);
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

uint64_t window_start(uint64_t length)
{
    return length > codex_rate_limit_tail ? length - codex_rate_limit_tail : 0;
}

} // namespace

CodexNameState CodexNameState::of(const CodexLogState& state, NameTable& names)
{
    CodexNameState ids;
    ids.session = names.intern(state.session_id);
    ids.project = names.intern(state.project);
    ids.model = names.intern(state.model);
    for (const std::string& tool : state.tools)
        ids.tools.push_back(names.intern(tool));
    for (const std::string& command : state.shell_commands)
        ids.shell_commands.push_back(names.intern(command));
    return ids;
}

CodexLogState CodexNameState::text(const NameTable& names) const
{
    CodexLogState state;
    state.session_id = names.text(session);
    state.project = names.text(project);
    state.model = names.text(model);
    for (NameId tool : tools)
        state.tools.emplace_back(names.text(tool));
    for (NameId command : shell_commands)
        state.shell_commands.emplace_back(names.text(command));
    return state;
}

UsageLogReader::UsageLogReader(std::size_t block, MappedBytes room, std::size_t max_line)
    : m_block(block)
    , m_max_line(max_line)
    , m_data(std::move(room))
    // The first stage's room: the lines parsed are mostly a few KB, a Codex
    // session_meta line some 22 KB. Few lines are parsed whole: room for them comes
    // as they do, on the reading thread.
    , m_parser(parser_room, 0)
{
    // Room for what a line needs, taken once.
    m_key.reserve(256);
    m_cwd.reserve(1024);
    m_arguments.reserve(4096);
    m_tools.reserve(64);
    m_shells.reserve(64);
    m_fields.tool_uses.reserve(8);
}

MappedBytes UsageLogReader::take_buffer() &&
{
    m_size = m_capacity = m_present = 0;
    return std::move(m_data);
}

void UsageLogReader::make_present(uint64_t bytes)
{
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(bytes, m_capacity)) + simdjson::SIMDJSON_PADDING;
    if (want <= m_present)
        return;
    m_data.populate(want);
    m_present = want;
}

void UsageLogReader::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    m_data.ensure(capacity + simdjson::SIMDJSON_PADDING);
    m_capacity = capacity;
    set_size(m_size);
}

void UsageLogReader::set_size(std::size_t size)
{
    m_size = size;
    std::memset(buffer() + m_size, 0, simdjson::SIMDJSON_PADDING);
}

// ---- Claude transcripts ----

// One transcript line's fields, appended as append_usage_record appends what
// claude_usage_record makes of the line (the same steps, in the same order), without
// building the record's texts and lists.
void UsageLogReader::claude_record(NameId session, NameId project, RecordBatch& batch, NameTable& names)
{
    const ClaudeUsageFields& fields = m_fields;
    if (fields.api_error)
        return;
    auto timestamp = fields.timestamp ? parse_rfc3339(*fields.timestamp) : std::nullopt;
    if (!timestamp || !fields.usage)
        return;
    UsageEntry entry;
    entry.input_tokens = fields.input_tokens;
    entry.output_tokens = fields.output_tokens;
    entry.cache_creation_tokens = fields.cache_creation_tokens;
    entry.cache_read_tokens = fields.cache_read_tokens;
    if (entry.input_tokens == 0 && entry.output_tokens == 0 && entry.cache_creation_tokens == 0
        && entry.cache_read_tokens == 0)
        return;

    entry.provider = UsageProvider::Claude;
    entry.session = session;
    entry.project = project;
    entry.time_ns = timestamp->time_since_epoch().count();
    entry.model = names.intern(fields.model.value_or(""));
    if (fields.cost_usd) {
        entry.has_cost = true;
        entry.cost_usd = *fields.cost_usd;
    }
    if (fields.message_id && fields.request_id) {
        m_key.assign(*fields.message_id);
        m_key += ':';
        m_key += *fields.request_id;
        entry.has_key = true;
        entry.dedupe_key = dedupe_key_hash(m_key);
    }
    // The tool uses as extract_tool_uses takes them.
    m_tools.clear();
    m_shells.clear();
    for (const ClaudeUsageFields::ToolUse& use : fields.tool_uses) {
        m_tools.push_back(names.intern(use.name));
        if (use.command)
            for_each_shell_command(
                *use.command, [&](std::string_view word) { m_shells.push_back(names.intern(word)); });
    }
    append_entry(batch, entry, m_tools, m_shells, AdjacentRepeat::Merge);
}

template<typename F> std::optional<uint64_t> UsageLogReader::read_lines(int fd, uint64_t length, uint64_t offset, F&& f)
{
    m_passed_over = 0;
    if (length <= offset)
        return std::nullopt;
    ReadStats& stats = thread_read_stats();

    // The first read takes a Claude transcript's whole head window at least; a block
    // is the buffer with its padding.
    reserve(std::max(m_block - simdjson::SIMDJSON_PADDING, claude_head_window));
    make_present(length - offset);
    set_size(0);
    // A read from inside the file starts with the byte before the offset: a line feed
    // there ends the line to pass over at once, anything else makes the offset a place
    // inside a line.
    bool skipping = offset > 0;
    uint64_t position = skipping ? offset - 1 : offset; // file offset of the buffer's end
    uint64_t consumed = offset; // file offset of the lines' start, just past the last line feed taken
    while (position < length) {
        // Room for half a block at least after the carried start of a line; a line
        // longer than a block doubles the room, so that a huge one is copied few
        // times, up to a line at the cap and a block.
        if (m_capacity - m_size < m_block / 2)
            reserve(std::max(m_size + m_block, std::min(m_capacity * 2, m_max_line + m_block)));
        std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(m_capacity - m_size, length - position));
        ssize_t n = pread_some(fd, buffer() + m_size, want, position);
        if (n < 0)
            return std::nullopt;
        ++stats.reads;
        stats.bytes += static_cast<uint64_t>(n);
        if (n == 0)
            break; // it shrank
        position += static_cast<uint64_t>(n);
        set_size(m_size + static_cast<std::size_t>(n));
        std::size_t begin = 0;
        if (skipping) {
            // The rest of a line passed over, up to its line feed.
            const void* end = std::memchr(buffer(), '\n', m_size);
            if (!end) {
                consumed = m_passed_over = position;
                set_size(0);
                continue;
            }
            begin = static_cast<std::size_t>(static_cast<const char*>(end) - buffer()) + 1;
            consumed = position - (m_size - begin);
            if (consumed > offset)
                m_passed_over = consumed;
            skipping = false;
        }
        // The complete lines: up to the last line feed (memrchr: a long line may end the block).
        const void* feed = ::memrchr(buffer() + begin, '\n', m_size - begin);
        std::string_view lines(buffer() + begin,
            feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - buffer()) + 1 - begin : 0);
        f(lines, consumed);
        consumed += lines.size();
        std::size_t rest = m_size - begin - lines.size();
        if (rest > m_max_line) {
            // The unfinished line is longer than the cap: passed over from here on.
            consumed = m_passed_over = position;
            skipping = true;
            set_size(0);
            continue;
        }
        // The unterminated rest moves to the front and waits for its line feed.
        std::memmove(buffer(), buffer() + begin + lines.size(), rest);
        set_size(rest);
    }
    if (position <= offset)
        return std::nullopt; // nothing beyond the offset
    return consumed;
}

std::optional<uint64_t> UsageLogReader::read_claude(std::string_view path, int fd, uint64_t length, uint64_t offset,
    std::string_view session_id, std::optional<std::string_view> known_project, RecordBatch& batch, NameTable& names)
{
    BatchMark mark(batch);
    NameId session = names.intern(session_id);
    std::optional<NameId> project;
    if (known_project)
        project = names.intern(*known_project);
    auto end = read_lines(fd, length, offset, [&](std::string_view lines, uint64_t) {
        if (!project) {
            // From the start the head window is in the first block; from elsewhere
            // the head is read apart, as the whole-file reader reads it.
            project = names.intern(
                offset == 0 ? head_project(path) : std::string_view(claude_project_name(std::string(path))));
        }
        for_each_candidate_line(lines, next_usage_candidate, [&](std::string_view line) {
            if (line.size() > m_max_line)
                return; // a line over the cap that came whole within one read
            // Most lines are read from their structural index; the parser takes the others.
            if (index_claude_usage_fields(line, m_parser.dom(), m_fields)) {
                thread_read_stats().parsed(line);
            } else if (auto object = m_parser.parse_object(line)) {
                claude_usage_fields(*object, m_fields);
            } else {
                return;
            }
            claude_record(session, *project, batch, names);
        });
    });
    if (!end)
        mark.restore(batch);
    return end;
}

std::optional<uint64_t> UsageLogReader::read_claude(const std::filesystem::path& path, uint64_t offset,
    std::string_view session_id, std::optional<std::string_view> project, RecordBatch& batch, NameTable& names)
{
    UniqueFd fd = open_log_file(path);
    auto length = fd ? log_length(fd.get()) : std::nullopt;
    if (!length)
        return std::nullopt;
    return read_claude(path.native(), fd.get(), *length, offset, session_id, project, batch, names);
}

std::string_view UsageLogReader::head_project(std::string_view path)
{
    // As read_claude_transcript_cwd over its one head read: the first line of the
    // first 16,384 bytes (the last piece too, though it may be cut) with a cwd.
    std::string_view head(buffer(), std::min(m_size, claude_head_window));
    bool found = false;
    for_each_line(head, [&](std::string_view line) {
        if (found)
            return;
        if (auto object = m_parser.parse_object(line)) {
            if (auto text = json_string_member(*object, "cwd"); text && !text->empty()) {
                m_cwd.assign(*text);
                found = true;
            }
        }
    });
    return found ? project_name_view(m_cwd) : claude_dir_project_name(path);
}

// ---- Codex rollout logs ----

void UsageLogReader::shell_commands_of(std::vector<NameId>& into, NameTable& names)
{
    // The line's values live in the parser that parses the arguments next: they are copied out first.
    if (std::string_view arguments = codex_arguments(m_codex, m_arguments); arguments.data() != m_arguments.data())
        m_arguments.assign(arguments);
    auto object = m_parser.parse_object(m_arguments, LineStorage::Unpadded);
    if (!object)
        return;
    if (auto cmd = json_string_member(*object, "cmd"))
        for_each_shell_command(*cmd, [&](std::string_view word) { into.push_back(names.intern(word)); });
}

// One rollout line as codex_rollout_line takes it (the same steps, in the same
// order), with the state and the record in names.
void UsageLogReader::codex_line(CodexNameState& state, RecordBatch& batch, NameTable& names)
{
    const CodexLineFields& line = m_codex;
    if (!line.type)
        return;
    std::string_view type = *line.type;
    bool payload = line.payload;
    if (type == "session_meta" && payload) {
        if (line.id && !line.id->empty())
            state.session = names.intern(*line.id);
        if (line.cwd && !line.cwd->empty())
            state.project = names.intern(project_name_view(*line.cwd));
    } else if (type == "turn_context" && payload) {
        if (line.cwd && !line.cwd->empty())
            state.project = names.intern(project_name_view(*line.cwd));
        if (line.model && !line.model->empty())
            state.model = names.intern(*line.model);
    } else if (type == "response_item" && payload) {
        if (!line.payload_type || *line.payload_type != "function_call" || !line.name)
            return;
        std::string_view name = *line.name;
        state.tools.push_back(names.intern(codex_tool_name(name)));
        if ((name == "exec_command" || name == "write_stdin") && line.arguments)
            shell_commands_of(state.shell_commands, names); // the last use of the line
    } else if (type == "event_msg") {
        if (!payload || !line.payload_type)
            return;
        if (*line.payload_type == "patch_apply_end") {
            state.tools.push_back(names.intern("Edit"));
            return;
        }
        if (*line.payload_type != "token_count" || !line.last_usage)
            return;
        int64_t input = line.input_tokens;
        int64_t cached = line.cached_input_tokens;
        int64_t output = line.output_tokens;
        if (input == 0 && cached == 0 && output == 0)
            return;
        auto timestamp = line.timestamp ? parse_rfc3339(*line.timestamp) : std::nullopt;
        if (!timestamp)
            return;
        UsageEntry entry;
        entry.provider = UsageProvider::Codex;
        entry.session = state.session;
        entry.project = state.project;
        entry.model = state.model;
        entry.time_ns = timestamp->time_since_epoch().count();
        entry.input_tokens = input;
        entry.output_tokens = output;
        entry.cache_read_tokens = cached < 0 ? 0 : std::min(cached, std::max<int64_t>(input, 0));
        append_entry(batch, entry, state.tools, state.shell_commands, AdjacentRepeat::Keep);
        state.tools.clear();
        state.shell_commands.clear();
    }
}

void UsageLogReader::window_piece(std::string_view piece, std::optional<RateLimitWindow>& window)
{
    if (piece.empty() || next_codex_candidate(piece, 0) == npos)
        return; // without "token_count", however spelt, no line qualifies
    if (auto object = m_parser.parse_object(piece)) {
        if (auto found = codex_rate_limit_window(*object))
            window = found;
    }
}

std::optional<RateLimitWindow> UsageLogReader::read_codex_window(int fd, uint64_t length)
{
    if (length == 0)
        return std::nullopt;
    uint64_t start = window_start(length);
    auto want = static_cast<std::size_t>(length - start);
    reserve(std::max(m_block - simdjson::SIMDJSON_PADDING, want));
    make_present(want);
    auto got = read_at(fd, buffer(), want, start);
    if (!got)
        return std::nullopt;
    set_size(*got);
    std::optional<RateLimitWindow> window;
    for_each_line_reversed(std::string_view(buffer(), m_size), [&](std::string_view line) {
        if (auto object = m_parser.parse_object(line))
            window = codex_rate_limit_window(*object);
        return !window;
    });
    return window;
}

std::optional<RateLimitWindow> UsageLogReader::read_codex_window(const std::filesystem::path& path)
{
    UniqueFd fd = open_log_file(path);
    if (!fd)
        return std::nullopt;
    auto length = log_length(fd.get());
    if (!length)
        return std::nullopt;
    return read_codex_window(fd.get(), *length);
}

std::optional<uint64_t> UsageLogReader::read_codex(int fd, uint64_t length, uint64_t offset, CodexNameState& state,
    RecordBatch& batch, NameTable& names, std::optional<RateLimitWindow>* window)
{
    // The tail's window comes from the lines read when they cover the tail: its pieces
    // are those lines, the cut end of the line it starts in, and the unfinished last
    // line, each taken as the tail reader takes it, the last qualifying one winning.
    uint64_t tail = window_start(length);
    bool tail_in_lines = window && offset <= tail;
    if (window)
        *window = tail_in_lines ? std::nullopt : read_codex_window(fd, length);
    BatchMark mark(batch);
    auto end = read_lines(fd, length, offset, [&](std::string_view lines, uint64_t at) {
        for_each_candidate_line(lines, next_codex_candidate, [&](std::string_view line) {
            uint64_t start = at + static_cast<uint64_t>(line.data() - lines.data());
            if (tail_in_lines && start < tail && tail < start + line.size())
                window_piece(line.substr(static_cast<std::size_t>(tail - start)), *window);
            if (line.size() > m_max_line)
                return; // a line over the cap that came whole within one read
            // Most lines are read from their structural index; the parser takes the others.
            if (index_codex_line_fields(line, m_parser.dom(), m_codex)) {
                thread_read_stats().parsed(line);
            } else if (auto object = m_parser.parse_object(line)) {
                codex_line_fields(*object, m_codex);
            } else {
                return;
            }
            if (tail_in_lines && start >= tail) {
                if (auto found = codex_rate_limit_window(m_codex))
                    *window = found;
            }
            codex_line(state, batch, names);
        });
    });
    if (!end) {
        mark.restore(batch);
        return end;
    }
    if (tail_in_lines && m_passed_over > tail) {
        // A line passed over for its length reached into the tail: the tail is read apart.
        *window = read_codex_window(fd, length);
    } else if (tail_in_lines) {
        uint64_t from = std::max(*end, tail);
        if (from < *end + m_size)
            window_piece(
                std::string_view(buffer() + (from - *end), static_cast<std::size_t>(*end + m_size - from)), *window);
    }
    return end;
}

std::optional<uint64_t> UsageLogReader::read_codex(const std::filesystem::path&, int fd, uint64_t length,
    uint64_t offset, CodexLogState& state, RecordBatch& batch, NameTable& names, std::optional<RateLimitWindow>* window)
{
    CodexNameState ids = CodexNameState::of(state, names);
    auto end = read_codex(fd, length, offset, ids, batch, names, window);
    if (end)
        state = ids.text(names);
    return end;
}

std::optional<uint64_t> UsageLogReader::read_codex(
    const std::filesystem::path& path, uint64_t offset, CodexLogState& state, RecordBatch& batch, NameTable& names)
{
    UniqueFd fd = open_log_file(path);
    auto length = fd ? log_length(fd.get()) : std::nullopt;
    if (!length)
        return std::nullopt;
    return read_codex(path, fd.get(), *length, offset, state, batch, names);
}

} // namespace havrel
