// Reads Claude transcripts and Codex rollout logs for the usage scan: in bounded blocks, from any line start on.
#include "integration/usage_reading.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/unique_fd.h"
#include "integration/data_roots.h"
#include "integration/rollouts.h"
#include "integration/transcripts.h"

namespace havrel {

namespace {

constexpr std::string_view usage_key = "\"usage\"";
constexpr std::size_t npos = std::string_view::npos;

// A backslash-u escape at `at` whose code is one of the letters of "usage".
bool usage_letter_escape(std::string_view text, std::size_t at)
{
    if (text.substr(at, 4) != "\\u00")
        return false;
    std::string_view code = text.substr(at + 4, 2);
    return code == "75" || code == "73" || code == "61" || code == "67" || code == "65";
}

bool candidate_at(std::string_view text, std::size_t at)
{
    return text.substr(at, usage_key.size()) == usage_key || usage_letter_escape(text, at);
}

// The type values that make a rollout line matter, as they are written.
constexpr std::string_view codex_types[]
    = { "\"session_meta\"", "\"turn_context\"", "\"token_count\"", "\"function_call\"", "\"patch_apply_end\"" };

// A quoted type value of codex_types, or any backslash-u escape (which may spell one).
bool codex_candidate_at(std::string_view text, std::size_t at)
{
    if (text.substr(at, 2) == "\\u")
        return true;
    for (std::string_view type : codex_types) {
        if (text.substr(at, type.size()) == type)
            return true;
    }
    return false;
}

std::string codex_tool_name(std::string_view function)
{
    if (function == "exec_command" || function == "write_stdin")
        return "Shell";
    if (function == "apply_patch")
        return "Edit";
    if (function == "view_image")
        return "ViewImage";
    return std::string(function);
}

// One rollout line, as the rollout reader takes it.
void codex_line(simdjson::dom::object line, CodexLogState& state, RecordBatch& batch, NameTable& names)
{
    auto type = json_string_member(line, "type");
    if (!type)
        return;
    auto payload = json_object_member(line, "payload");
    if (*type == "session_meta" && payload) {
        if (auto id = json_string_member(*payload, "id"); id && !id->empty())
            state.session_id = *id;
        if (auto cwd = json_string_member(*payload, "cwd"); cwd && !cwd->empty())
            state.project = project_name_from_cwd(*cwd);
    } else if (*type == "turn_context" && payload) {
        if (auto cwd = json_string_member(*payload, "cwd"); cwd && !cwd->empty())
            state.project = project_name_from_cwd(*cwd);
        if (auto model = json_string_member(*payload, "model"); model && !model->empty())
            state.model = *model;
    } else if (*type == "response_item" && payload) {
        auto payload_type = json_string_member(*payload, "type");
        auto name = json_string_member(*payload, "name");
        if (!payload_type || *payload_type != "function_call" || !name)
            return;
        state.tools.push_back(codex_tool_name(*name));
        auto arguments = json_string_member(*payload, "arguments");
        if ((*name == "exec_command" || *name == "write_stdin") && arguments) {
            auto commands = codex_command_from_arguments(*arguments);
            state.shell_commands.insert(state.shell_commands.end(), commands.begin(), commands.end());
        }
    } else if (*type == "event_msg") {
        auto payload_type = payload ? json_string_member(*payload, "type") : std::nullopt;
        if (payload_type && *payload_type == "patch_apply_end")
            state.tools.emplace_back("Edit");
        if (auto record = parse_codex_token_count(
                line, state.session_id, state.project, state.model, state.tools, state.shell_commands))
            append_usage_record(batch, *record, names, AdjacentRepeat::Keep);
    }
}

// What the read of one transcript keeps from line to line: the ids of its session
// and project, and room for one line's key and names.
struct ClaudeLineContext {
    NameId session = 0;
    NameId project = 0;
    std::string key;
    std::vector<NameId> tools;
    std::vector<NameId> shells;
};

// One transcript line, appended as append_usage_record appends what
// claude_usage_record makes of it (the same steps, in the same order), without
// building the record's texts and lists.
void append_claude_line(simdjson::dom::object line, ClaudeLineContext& context, RecordBatch& batch, NameTable& names)
{
    // One pass over each object for the members it needs: a line has some forty.
    static constexpr std::array<std::string_view, 5> line_keys
        = { "isApiErrorMessage", "timestamp", "message", "costUSD", "requestId" };
    static constexpr std::array<std::string_view, 4> message_keys = { "usage", "model", "id", "content" };
    static constexpr std::array<std::string_view, 4> usage_keys
        = { "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens" };
    auto [api_error_member, timestamp_member, message_member, cost_member, request_member]
        = json_members(line, line_keys);

    bool api_error = false;
    if (api_error_member && !api_error_member->get(api_error) && api_error)
        return;
    auto timestamp = json_time(timestamp_member);
    if (!timestamp)
        return;
    auto message = json_object(message_member);
    if (!message)
        return;
    auto [usage_member, model_member, id_member, content_member] = json_members(*message, message_keys);
    auto usage = json_object(usage_member);
    if (!usage)
        return;
    auto [input, output, cache_creation, cache_read] = json_members(*usage, usage_keys);
    UsageEntry entry;
    entry.input_tokens = json_int(input).value_or(0);
    entry.output_tokens = json_int(output).value_or(0);
    entry.cache_creation_tokens = json_int(cache_creation).value_or(0);
    entry.cache_read_tokens = json_int(cache_read).value_or(0);
    if (entry.input_tokens == 0 && entry.output_tokens == 0 && entry.cache_creation_tokens == 0
        && entry.cache_read_tokens == 0)
        return;

    entry.provider = UsageProvider::Claude;
    entry.session = context.session;
    entry.project = context.project;
    entry.time_ns = timestamp->time_since_epoch().count();
    entry.model = names.intern(json_string(model_member).value_or(""));
    if (auto cost = json_number(cost_member)) {
        entry.has_cost = true;
        entry.cost_usd = *cost;
    }
    auto message_id = json_string(id_member);
    auto request_id = json_string(request_member);
    if (message_id && request_id) {
        context.key.assign(*message_id);
        context.key += ':';
        context.key += *request_id;
        entry.has_key = true;
        entry.dedupe_key = dedupe_key_hash(context.key);
    }

    // The tool uses, as extract_tool_uses takes them.
    context.tools.clear();
    context.shells.clear();
    static constexpr std::array<std::string_view, 3> block_keys = { "type", "name", "input" };
    simdjson::dom::array content;
    if (content_member && !content_member->get(content)) {
        for (simdjson::dom::element element : content) {
            simdjson::dom::object block;
            if (element.get(block))
                continue;
            auto [type_member, name_member, input_member] = json_members(block, block_keys);
            auto type = json_string(type_member);
            auto name = json_string(name_member);
            if (!type || *type != "tool_use" || !name)
                continue;
            context.tools.push_back(names.intern(*name));
            if (*name != "Bash" && *name != "BashTool" && *name != "PowerShellTool")
                continue;
            if (auto input = json_object(input_member)) {
                if (auto command = json_string_member(*input, "command")) {
                    for (const std::string& word : split_shell_commands(*command))
                        context.shells.push_back(names.intern(word));
                }
            }
        }
    }
    append_entry(batch, entry, context.tools, context.shells, AdjacentRepeat::Merge);
}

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

// Undoes the appends of a read that failed part way.
class BatchMark {
public:
    explicit BatchMark(const RecordBatch& batch)
        : m_entries(batch.entries.size())
        , m_tools(batch.tools.size())
        , m_shells(batch.shell_commands.size())
    {
    }
    void restore(RecordBatch& batch) const
    {
        batch.entries.resize(m_entries);
        batch.tools.resize(m_tools);
        batch.shell_commands.resize(m_shells);
    }

private:
    std::size_t m_entries, m_tools, m_shells;
};

} // namespace

#if defined(__x86_64__)
namespace {

// Both forms have a 'u' at offset 1; after it comes a 'g' at offset 4 (the key: 'u'
// and 'g' three apart are rare in JSON text) or a '\' at offset 0 (an escape). The
// wide scans test 32 or 16 positions at a time and compare each hit whole; they stop
// at a candidate (true) or where fewer than a full step of bytes is left.
__attribute__((target("avx2"))) bool scan_avx2(std::string_view text, std::size_t& i)
{
    const __m256i u = _mm256_set1_epi8('u');
    const __m256i g = _mm256_set1_epi8('g');
    const __m256i backslash = _mm256_set1_epi8('\\');
    for (; i + usage_key.size() + 32 <= text.size(); i += 32) {
        const char* p = text.data() + i;
        __m256i at0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i at1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        __m256i at4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
        __m256i hits = _mm256_and_si256(
            _mm256_cmpeq_epi8(at1, u), _mm256_or_si256(_mm256_cmpeq_epi8(at4, g), _mm256_cmpeq_epi8(at0, backslash)));
        for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (candidate_at(text, at)) {
                i = at;
                return true;
            }
        }
    }
    return false;
}

bool scan_sse2(std::string_view text, std::size_t& i)
{
    const __m128i u = _mm_set1_epi8('u');
    const __m128i g = _mm_set1_epi8('g');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + usage_key.size() + 16 <= text.size(); i += 16) {
        const char* p = text.data() + i;
        __m128i at0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        __m128i at4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        __m128i hits = _mm_and_si128(
            _mm_cmpeq_epi8(at1, u), _mm_or_si128(_mm_cmpeq_epi8(at4, g), _mm_cmpeq_epi8(at0, backslash)));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (candidate_at(text, at)) {
                i = at;
                return true;
            }
        }
    }
    return false;
}

// Codex: a '"' followed by the first two letters of a type value ('s' 'e', 't' 'u',
// 't' 'o', 'f' 'u', 'p' 'a'), or a '\' followed by 'u'.
__attribute__((target("avx2"))) inline __m256i eq(__m256i v, char c)
{
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

__attribute__((target("avx2"))) bool scan_codex_avx2(std::string_view text, std::size_t& i)
{
    for (; i + 32 + 2 <= text.size(); i += 32) {
        const char* p = text.data() + i;
        __m256i at0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i at1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        __m256i at2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
        __m256i first
            = _mm256_or_si256(_mm256_or_si256(eq(at1, 's'), eq(at1, 't')), _mm256_or_si256(eq(at1, 'f'), eq(at1, 'p')));
        __m256i second
            = _mm256_or_si256(_mm256_or_si256(eq(at2, 'e'), eq(at2, 'u')), _mm256_or_si256(eq(at2, 'o'), eq(at2, 'a')));
        __m256i hits = _mm256_or_si256(_mm256_and_si256(eq(at0, '"'), _mm256_and_si256(first, second)),
            _mm256_and_si256(eq(at0, '\\'), eq(at1, 'u')));
        for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (codex_candidate_at(text, at)) {
                i = at;
                return true;
            }
        }
    }
    return false;
}

bool detect_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const bool has_avx2 = detect_avx2();

} // namespace
#endif

std::size_t next_usage_candidate(std::string_view text, std::size_t from)
{
    std::size_t i = from;
#if defined(__x86_64__)
    if ((has_avx2 && scan_avx2(text, i)) || scan_sse2(text, i))
        return i;
#endif
    for (; i < text.size(); ++i) {
        if (candidate_at(text, i))
            return i;
    }
    return npos;
}

std::size_t next_codex_candidate(std::string_view text, std::size_t from)
{
    std::size_t i = from;
#if defined(__x86_64__)
    if (has_avx2 && scan_codex_avx2(text, i))
        return i;
#endif
    for (; i < text.size(); ++i) {
        if (codex_candidate_at(text, i))
            return i;
    }
    return npos;
}

CodexLogState CodexLogState::at_start(const std::filesystem::path& path)
{
    CodexLogState state;
    state.session_id = file_stem_text(path);
    return state;
}

UsageLogReader::UsageLogReader(std::size_t block)
    : m_block(block)
{
}

void UsageLogReader::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    if (m_size > 0)
        std::memcpy(grown.get(), m_data.get(), m_size);
    m_data = std::move(grown);
    m_capacity = capacity;
    set_size(m_size);
}

void UsageLogReader::set_size(std::size_t size)
{
    m_size = size;
    std::memset(m_data.get() + m_size, 0, simdjson::SIMDJSON_PADDING);
}

namespace {

// pread until `want` bytes are in or the file ends; the count read, none on an error.
std::optional<std::size_t> read_at(int fd, char* into, std::size_t want, uint64_t offset)
{
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, into + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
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

} // namespace

std::optional<RateLimitWindow> UsageLogReader::read_codex_window(const std::filesystem::path& path)
{
    UniqueFd fd = open_log_file(path);
    if (!fd)
        return std::nullopt;
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0 || info.st_size <= 0)
        return std::nullopt;
    auto size = static_cast<uint64_t>(info.st_size);
    uint64_t start = size > codex_rate_limit_tail ? size - codex_rate_limit_tail : 0;
    auto want = static_cast<std::size_t>(size - start);
    reserve(std::max(m_block, want));
    auto got = read_at(fd.get(), m_data.get(), want, start);
    if (!got)
        return std::nullopt;
    set_size(*got);
    std::optional<RateLimitWindow> window;
    for_each_line_reversed(std::string_view(m_data.get(), m_size), [&](std::string_view line) {
        if (auto object = m_parser.parse_object(line))
            window = codex_rate_limit_window(*object);
        return !window;
    });
    return window;
}

template<typename F>
std::optional<uint64_t> UsageLogReader::read_lines(const std::filesystem::path& path, uint64_t offset, F&& f)
{
    UniqueFd fd = open_log_file(path);
    if (!fd)
        return std::nullopt;
    ReadStats& stats = thread_read_stats();

    // The first read takes a Claude transcript's whole head window at least.
    reserve(std::max(m_block, claude_head_window));
    set_size(0);
    uint64_t position = offset; // file offset of the buffer's end
    uint64_t consumed = offset; // file offset just past the last complete line
    while (true) {
        // Room for half a block at least after the carried start of a line; a line
        // longer than a block doubles the room, so that a huge one is copied few times.
        if (m_capacity - m_size < m_block / 2)
            reserve(std::max(m_size + m_block, m_capacity * 2));
        ssize_t n = ::pread(fd.get(), m_data.get() + m_size, m_capacity - m_size, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        ++stats.reads;
        stats.bytes += static_cast<uint64_t>(n);
        if (n == 0)
            break;
        position += static_cast<uint64_t>(n);
        set_size(m_size + static_cast<std::size_t>(n));
        // The complete lines: up to the last line feed (memrchr: a long line may end the block).
        const void* feed = ::memrchr(m_data.get(), '\n', m_size);
        std::string_view lines(
            m_data.get(), feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - m_data.get()) + 1 : 0);
        f(lines);
        consumed += lines.size();
        // The unterminated rest moves to the front and waits for its line feed.
        std::size_t rest = m_size - lines.size();
        std::memmove(m_data.get(), m_data.get() + lines.size(), rest);
        set_size(rest);
    }
    if (position == offset)
        return std::nullopt; // nothing beyond the offset
    return consumed;
}

std::optional<uint64_t> UsageLogReader::read_claude(const std::filesystem::path& path, uint64_t offset,
    std::string_view session_id, std::optional<std::string_view> known_project, RecordBatch& batch, NameTable& names)
{
    std::string project;
    if (known_project)
        project = *known_project;
    else if (offset > 0)
        project = claude_project_name(path);
    BatchMark mark(batch);
    ClaudeLineContext context;
    context.session = names.intern(session_id);
    auto end = read_lines(path, offset, [&](std::string_view lines) {
        if (!known_project && offset == 0 && project.empty())
            project = head_project(path);
        context.project = names.intern(project);
        for_each_candidate_line(lines, next_usage_candidate, [&](std::string_view line) {
            if (auto object = m_parser.parse_object(line))
                append_claude_line(*object, context, batch, names);
        });
    });
    if (!end)
        mark.restore(batch);
    return end;
}

std::string UsageLogReader::head_project(const std::filesystem::path& path)
{
    // As read_claude_transcript_cwd over its one head read: the first line of the
    // first 16,384 bytes (the last piece too, though it may be cut) with a cwd.
    std::string_view head(m_data.get(), std::min(m_size, claude_head_window));
    std::optional<std::string> cwd;
    for_each_line(head, [&](std::string_view line) {
        if (cwd)
            return;
        if (auto object = m_parser.parse_object(line)) {
            if (auto text = json_string_member(*object, "cwd"); text && !text->empty())
                cwd = std::string(*text);
        }
    });
    return cwd ? project_name_from_cwd(*cwd) : project_name_from_claude_dir(path);
}

std::optional<uint64_t> UsageLogReader::read_codex(
    const std::filesystem::path& path, uint64_t offset, CodexLogState& state, RecordBatch& batch, NameTable& names)
{
    BatchMark mark(batch);
    auto end = read_lines(path, offset, [&](std::string_view lines) {
        for_each_candidate_line(lines, next_codex_candidate, [&](std::string_view line) {
            if (auto object = m_parser.parse_object(line))
                codex_line(*object, state, batch, names);
        });
    });
    if (!end)
        mark.restore(batch);
    return end;
}

} // namespace havrel
