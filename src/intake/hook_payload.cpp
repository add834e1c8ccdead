// The hook command's read of a coding agent's payload: one pass over the JSON text that keeps only the fields used.
#include "intake/hook_payload.h"

#include <array>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>

#include "common/fd_io.h"

namespace havrel {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::size_t stream_chunk_bytes = 65536;
// nlohmann's lexer keeps every byte read since the last string, number or literal
// began (for its error messages), so a long run of brackets, commas and white space
// alone would pile up. No payload a coding agent writes has a run near this.
constexpr std::size_t max_structure_run = std::size_t(1) << 20;

// The top-level members that are kept, by name.
enum class Member : uint8_t {
    EventName,
    SessionId,
    Cwd,
    ToolName,
    ToolUseId,
    NotificationType,
    ToolInput,
    Count,
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Member::Count)> member_names {
    "hook_event_name",
    "session_id",
    "cwd",
    "tool_name",
    "tool_use_id",
    "notification_type",
    "tool_input",
};

// SAX events in; the kept members of the top-level object out. Every other value is
// checked by the parser and dropped here without being built; the tool input is built
// by a JsonDomBuilder until it holds more values than the cap.
class PayloadFields {
public:
    explicit PayloadFields(HookPayload& payload)
        : m_payload(payload)
    {
    }

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return scalar(Json(value)); }
    bool binary(Json::binary_t&) { return false; }

    bool string(std::string& value)
    {
        if (building())
            return count_value() && (!m_input || m_input->string(value));
        if (!top_level_value())
            return true;
        if (m_member == Member::ToolInput) {
            m_payload.tool_input = Json(std::move(value));
        } else if (!value.empty()) {
            text_field(m_member) = std::move(value);
        }
        m_member = Member::Count;
        return true;
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(true); }
    bool end_array() { return close(false); }

    bool key(std::string& name)
    {
        if (building())
            return !m_input || m_input->key(name);
        if (m_depth != 1 || !m_root_is_object)
            return true;
        m_member = Member::Count;
        for (std::size_t i = 0; i < member_names.size(); ++i) {
            if (name != member_names[i])
                continue;
            const auto member = static_cast<Member>(i);
            const uint32_t bit = uint32_t(1) << i;
            // A repeated member counts as absent, whatever its values.
            if (m_seen & bit) {
                forget(member);
                return true;
            }
            m_seen |= bit;
            m_member = member;
            return true;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // Ends the pass: the fields that depend on others are settled.
    void finish(HookSource source)
    {
        m_payload.event_name = m_event_name.value_or("");
        if (source != HookSource::Claude || m_payload.event_name != "Notification")
            m_payload.notification_type.reset();
    }

private:
    // The value about to be read is the value of a kept top-level member.
    bool top_level_value() const { return m_depth == 1 && m_member != Member::Count; }
    // Inside the tool input's container.
    bool building() const { return m_building; }

    std::optional<std::string>& text_field(Member member)
    {
        switch (member) {
        case Member::SessionId:
            return m_payload.session_id;
        case Member::Cwd:
            return m_payload.cwd;
        case Member::ToolName:
            return m_payload.tool_name;
        case Member::ToolUseId:
            return m_payload.tool_use_id;
        case Member::NotificationType:
            return m_payload.notification_type;
        default:
            return m_event_name;
        }
    }

    void forget(Member member)
    {
        if (member == Member::ToolInput) {
            m_payload.tool_input.reset();
            m_payload.tool_input_too_large = false;
        } else {
            text_field(member).reset();
        }
        m_member = Member::Count;
    }

    // One more value of the tool input; past the cap the input is dropped.
    bool count_value()
    {
        if (m_input && ++m_input_values > max_tool_input_values) {
            m_input.reset();
            m_input_root = Json();
            m_payload.tool_input_too_large = true;
        }
        return true;
    }

    bool scalar(Json&& value)
    {
        if (building()) {
            if (!count_value() || !m_input)
                return true;
            switch (value.type()) {
            case Json::value_t::null:
                return m_input->null();
            case Json::value_t::boolean:
                return m_input->boolean(value.get<bool>());
            case Json::value_t::number_integer:
                return m_input->number_integer(value.get<Json::number_integer_t>());
            case Json::value_t::number_unsigned:
                return m_input->number_unsigned(value.get<Json::number_unsigned_t>());
            default:
                return m_input->number_float(value.get<Json::number_float_t>(), {});
            }
        }
        if (top_level_value()) {
            // A text member that is no string counts as absent; a null tool input too.
            if (m_member == Member::ToolInput && !value.is_null())
                m_payload.tool_input = std::move(value);
            m_member = Member::Count;
        }
        return true;
    }

    bool open(bool object)
    {
        if (m_depth >= max_json_depth)
            return false;
        if (m_depth == 0)
            m_root_is_object = object;
        if (building()) {
            if (count_value() && m_input && !(object ? m_input->start_object(0) : m_input->start_array(0)))
                return false;
        } else if (top_level_value() && m_member == Member::ToolInput) {
            m_building = true;
            m_input_values = 0;
            m_input_root = Json();
            m_input.emplace(m_input_root);
            count_value();
            if (m_input && !(object ? m_input->start_object(0) : m_input->start_array(0)))
                return false;
        }
        ++m_depth;
        return true;
    }

    bool close(bool object)
    {
        --m_depth;
        if (!building()) {
            // A text member whose value is a container ends here, absent.
            if (m_depth == 1)
                m_member = Member::Count;
            return true;
        }
        if (m_input && !(object ? m_input->end_object() : m_input->end_array()))
            return false;
        if (m_depth == 1) {
            m_building = false;
            if (m_input)
                m_payload.tool_input = std::move(m_input_root);
            m_input.reset();
            m_member = Member::Count;
        }
        return true;
    }

    HookPayload& m_payload;
    std::optional<std::string> m_event_name;
    std::size_t m_depth = 0;
    bool m_root_is_object = false;
    Member m_member = Member::Count; // the kept member whose value comes next; Count for none
    uint32_t m_seen = 0; // bit i: member_names[i] was met
    bool m_building = false;
    Json m_input_root;
    std::optional<JsonDomBuilder> m_input;
    std::size_t m_input_values = 0;
};

// A descriptor's bytes for the parser, read in chunks as it asks for them, at most
// max_bytes in all. A NUL byte (no JSON text holds one), a read error, more bytes
// than the bound or a run of structure alone longer than max_structure_run end the
// input early; cut_short() then says so once the parser is done.
class ChunkedInput {
public:
    ChunkedInput(int fd, std::size_t max_bytes)
        : m_fd(fd)
        , m_max_bytes(max_bytes)
        , m_chunk(std::make_unique_for_overwrite<char[]>(stream_chunk_bytes))
    {
    }

    bool cut_short() const { return m_failed; }
    bool starts_with_byte_order_mark() const { return m_head == byte_order_mark; }

    // True when no byte is left; reads the next chunk when the last one is used up.
    bool at_end()
    {
        if (m_next < m_size)
            return false;
        m_next = m_size = 0;
        if (m_failed)
            return true;
        ssize_t n = read_some(m_fd, m_chunk.get(), stream_chunk_bytes);
        if (n <= 0) {
            m_failed = n < 0;
            return true;
        }
        const auto count = static_cast<std::size_t>(n);
        m_total += count;
        if (m_total > m_max_bytes || std::memchr(m_chunk.get(), '\0', count) || !follow(m_chunk.get(), count)) {
            m_failed = true;
            return true;
        }
        if (m_head.size() < byte_order_mark.size())
            m_head.append(m_chunk.get(), std::min(count, byte_order_mark.size() - m_head.size()));
        m_size = count;
        return false;
    }

    const char& current() const { return m_chunk[m_next]; }
    void advance() { ++m_next; }

    // The input as the single-pass iterators nlohmann's parser reads: one that points
    // at the input, and the end (no input), which it equals once no byte is left.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        explicit Iterator(ChunkedInput* input = nullptr)
            : m_input(input)
        {
        }
        reference operator*() const { return m_input->current(); }
        Iterator& operator++()
        {
            m_input->advance();
            return *this;
        }
        bool operator==(const Iterator& other) const { return ended() == other.ended(); }

    private:
        bool ended() const { return !m_input || m_input->at_end(); }
        ChunkedInput* m_input;
    };

private:
    // Follows strings through the bytes and counts the run since the last string,
    // number or literal began; false once it passes the bound.
    bool follow(const char* bytes, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const char c = bytes[i];
            if (m_in_string) {
                if (m_escaped)
                    m_escaped = false;
                else if (c == '\\')
                    m_escaped = true;
                else if (c == '"')
                    m_in_string = false;
                continue;
            }
            switch (c) {
            case '"':
                m_in_string = true;
                m_run = 0;
                break;
            case '{':
            case '}':
            case '[':
            case ']':
            case ',':
            case ':':
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                if (++m_run > max_structure_run)
                    return false;
                break;
            default:
                m_run = 0;
            }
        }
        return true;
    }

    int m_fd;
    std::size_t m_max_bytes;
    std::unique_ptr<char[]> m_chunk;
    std::size_t m_next = 0;
    std::size_t m_size = 0;
    std::size_t m_total = 0;
    std::size_t m_run = 0;
    bool m_in_string = false;
    bool m_escaped = false;
    bool m_failed = false;
    std::string m_head; // the first bytes, up to a byte order mark's length
};

// Runs parse(fields), a SAX parse with the events going to fields.
template<typename Parse> Result<HookPayload> parse_payload(HookSource source, Parse&& parse)
{
    HookPayload payload;
    PayloadFields fields(payload);
    try {
        if (!parse(fields))
            return make_error("invalid JSON");
    } catch (const std::exception& error) {
        return make_error(error.what());
    }
    fields.finish(source);
    return payload;
}

} // namespace

Result<HookPayload> read_hook_payload(std::string_view text, HookSource source)
{
    // parse_json's rules: nlohmann skips a leading byte order mark and would stop at a NUL.
    if (text.starts_with(byte_order_mark) || text.find('\0') != std::string_view::npos)
        return make_error("invalid JSON");
    return parse_payload(source, [&](PayloadFields& fields) {
        return Json::sax_parse(text.begin(), text.end(), &fields, Json::input_format_t::json, true, false);
    });
}

Result<HookPayload> read_hook_payload_from(int fd, HookSource source, std::size_t max_bytes)
{
    ChunkedInput input(fd, max_bytes);
    auto payload = parse_payload(source, [&](PayloadFields& fields) {
        return Json::sax_parse(
            ChunkedInput::Iterator(&input), ChunkedInput::Iterator(), &fields, Json::input_format_t::json, true, false);
    });
    if (input.cut_short() || input.starts_with_byte_order_mark())
        return make_error("invalid JSON");
    return payload;
}

} // namespace havrel
