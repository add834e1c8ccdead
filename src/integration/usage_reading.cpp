// Reads Claude transcripts and Codex rollout logs for the usage scan: in bounded blocks, from any line start on.
#include "integration/usage_reading.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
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
        if (auto record
            = parse_codex_token_count(line, state.session_id, state.project, state.model, state.tools, state.shell_commands))
            append_usage_record(batch, *record, names, AdjacentRepeat::Keep);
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

std::size_t next_usage_candidate(std::string_view text, std::size_t from)
{
    std::size_t i = from;
#if defined(__SSE2__)
    // Both forms have a 'u' at offset 1; after it comes a 'g' at offset 4 (the key:
    // 'u' and 'g' three apart are rare in JSON text) or a '\' at offset 0 (an escape).
    // Sixteen positions are tested at a time and each hit is then compared whole.
    const __m128i u = _mm_set1_epi8('u');
    const __m128i g = _mm_set1_epi8('g');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (i + usage_key.size() + 16 <= text.size()) {
        const char* p = text.data() + i;
        __m128i at0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        __m128i at4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        __m128i hits = _mm_and_si128(
            _mm_cmpeq_epi8(at1, u), _mm_or_si128(_mm_cmpeq_epi8(at4, g), _mm_cmpeq_epi8(at0, backslash)));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (candidate_at(text, at))
                return at;
        }
        i += 16;
    }
#endif
    for (; i < text.size(); ++i) {
        if (candidate_at(text, i))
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

template<typename F>
std::optional<uint64_t> UsageLogReader::read_lines(const std::filesystem::path& path, uint64_t offset, F&& f)
{
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return std::nullopt;
    UniqueFd fd(raw);
    ReadStats& stats = thread_read_stats();
    ++stats.opens;

    reserve(m_block);
    set_size(0);
    uint64_t position = offset; // file offset of the buffer's end
    uint64_t consumed = offset; // file offset just past the last complete line
    while (true) {
        // Room for half a block at least after the carried start of a line.
        if (m_capacity - m_size < m_block / 2)
            reserve(m_size + m_block);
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
        std::string_view lines = complete_lines({ m_data.get(), m_size });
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
    std::string_view session_id, std::string_view project, RecordBatch& batch, NameTable& names)
{
    BatchMark mark(batch);
    auto end = read_lines(path, offset, [&](std::string_view lines) {
        for (std::size_t pos = 0, hit; (hit = next_usage_candidate(lines, pos)) != npos;) {
            std::size_t start = lines.rfind('\n', hit);
            start = start == npos ? 0 : start + 1;
            std::size_t end = lines.find('\n', hit); // found: the lines end with a line feed
            if (auto object = m_parser.parse_object(lines.substr(start, end - start))) {
                if (auto record = claude_usage_record(*object, session_id, project))
                    append_usage_record(batch, *record, names);
            }
            pos = end + 1;
        }
    });
    if (!end)
        mark.restore(batch);
    return end;
}

std::optional<uint64_t> UsageLogReader::read_codex(const std::filesystem::path& path, uint64_t offset,
    CodexLogState& state, RecordBatch& batch, NameTable& names)
{
    BatchMark mark(batch);
    auto end = read_lines(path, offset, [&](std::string_view lines) {
        for_each_line(lines, [&](std::string_view line) {
            if (auto object = m_parser.parse_object(line))
                codex_line(*object, state, batch, names);
        });
    });
    if (!end)
        mark.restore(batch);
    return end;
}

} // namespace havrel
