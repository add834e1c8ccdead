// The hook command's read of a coding agent's payload: one pass over the JSON text that keeps only the fields used.
#include "intake/hook_payload.h"

#include <array>
#include <limits>

#include "common/json_stream.h"

namespace havrel {

namespace {

// Top-level keys longer than this cannot name a member: they are passed over unread.
constexpr std::size_t max_member_name = 64;
constexpr std::size_t whole_text = std::numeric_limits<std::size_t>::max();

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

// The reader's events in; the kept members of the top-level object out. Every other value
// is checked by the reader and dropped here without being built; the tool input is built
// by a JsonDomBuilder until it holds more values than the cap.
class PayloadFields final : public JsonStreamHandler {
public:
    explicit PayloadFields(HookPayload& payload)
        : m_payload(payload)
    {
    }

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool value) override { return scalar(Json(value)); }
    bool number_integer(int64_t value) override { return scalar(Json(value)); }
    bool number_unsigned(uint64_t value) override { return scalar(Json(value)); }
    bool number_float(double value, const std::string&) override { return scalar(Json(value)); }

    bool string(std::string& value) override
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

    bool start_object() override { return open(true); }
    bool start_array() override { return open(false); }
    bool end_object() override { return close(true); }
    bool end_array() override { return close(false); }

    bool key(std::string& name) override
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

    // The texts that matter here: a top-level key as far as a member's name goes, a kept
    // member's text, and any text of a tool input being built, keys too. Others are passed
    // over unread.
    std::size_t text_limit(bool key) const override
    {
        if (building())
            return m_input ? whole_text : 0;
        if (key)
            return m_depth == 1 && m_root_is_object ? max_member_name : 0;
        return top_level_value() ? whole_text : 0;
    }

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

} // namespace

Result<HookPayload> read_hook_payload(std::string_view text, HookSource source)
{
    HookPayload payload;
    PayloadFields fields(payload);
    TRY(read_json_text(text, fields));
    fields.finish(source);
    return payload;
}

Result<HookPayload> read_hook_payload_from(int fd, HookSource source, std::size_t max_bytes)
{
    HookPayload payload;
    PayloadFields fields(payload);
    TRY(read_json_from(fd, fields, max_bytes));
    fields.finish(source);
    return payload;
}

} // namespace havrel
