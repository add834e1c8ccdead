// The terminal facts of a hook event: their wire form and the checks made before use.
#include "session/terminal_facts.h"

#include <array>
#include <limits>

namespace havrel {

namespace {

constexpr std::size_t max_decimal_digits = 9;
constexpr std::size_t max_socket_path_bytes = 4096;

struct TextMember {
    const char* key;
    std::optional<std::string> TerminalFacts::*field;
};

constexpr std::array<TextMember, 6> text_members { {
    { "tmux_socket", &TerminalFacts::tmux_socket },
    { "tmux_pane", &TerminalFacts::tmux_pane },
    { "kitty_window_id", &TerminalFacts::kitty_window_id },
    { "kitty_listen_on", &TerminalFacts::kitty_listen_on },
    { "wezterm_pane", &TerminalFacts::wezterm_pane },
    { "wezterm_socket", &TerminalFacts::wezterm_socket },
} };

bool all_digits(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

OrderedJson terminal_facts_json(const TerminalFacts& facts)
{
    OrderedJson object = OrderedJson::object();
    if (facts.window_id)
        object["window_id"] = *facts.window_id;
    if (!facts.ancestors.empty())
        object["ancestors"] = facts.ancestors;
    for (const TextMember& member : text_members) {
        if (const auto& value = facts.*member.field)
            object[member.key] = *value;
    }
    return object;
}

Result<TerminalFacts> parse_terminal_facts(const Json& value)
{
    JsonObject object = TRY(JsonObject::from(value));
    for (const auto& [key, member] : value.items()) {
        if (member.is_discarded())
            return make_error("duplicate field `" + key + "`");
    }
    TerminalFacts facts;
    if (auto id = TRY(object.optional<uint64_t>("window_id"))) {
        if (*id > std::numeric_limits<std::uint32_t>::max())
            return make_error("field `window_id`: not an X window id");
        facts.window_id = static_cast<std::uint32_t>(*id);
    }
    if (auto list = TRY(object.optional<JsonArray>("ancestors"))) {
        if (list->size() > max_terminal_ancestors)
            return make_error("field `ancestors`: too many");
        for (const Json& pid : *list) {
            int64_t number = TRY(json_as<int64_t>(pid));
            if (number <= 0 || number > std::numeric_limits<std::int32_t>::max())
                return make_error("field `ancestors`: not a process id");
            facts.ancestors.push_back(static_cast<std::int32_t>(number));
        }
    }
    for (const TextMember& member : text_members)
        facts.*member.field = TRY(object.optional<std::string>(member.key));
    return facts;
}

bool is_tmux_pane_id(std::string_view pane)
{
    return pane.size() >= 2 && pane.front() == '%' && is_decimal_id(pane.substr(1));
}

bool is_decimal_id(std::string_view id)
{
    return !id.empty() && id.size() <= max_decimal_digits && all_digits(id);
}

std::optional<std::uint32_t> parse_window_id(std::string_view text)
{
    constexpr std::size_t max_window_id_digits = 10;
    if (text.empty() || text.size() > max_window_id_digits || !all_digits(text))
        return std::nullopt;
    std::uint64_t id = 0;
    for (char c : text)
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    if (id == 0 || id > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

bool is_absolute_socket_path(std::string_view path)
{
    return !path.empty() && path.front() == '/' && path.size() <= max_socket_path_bytes
        && path.find('\0') == std::string_view::npos;
}

} // namespace havrel
