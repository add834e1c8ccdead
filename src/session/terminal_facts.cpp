// The terminal facts of a hook event: their wire form and the checks made before use.
#include "session/terminal_facts.h"

#include <array>
#include <limits>

namespace havrel {

namespace {

// Turns TerminalFacts into JSON and reads them back, and checks single facts before other code
// hands them to outside programs. Writing and reading both walk text_members, which pairs each
// optional text member with its snake_case wire key and camelCase file key, so the two directions
// use the same keys in the same order. Reading rejects repeated members, oversized texts,
// out-of-range numbers and start times that do not pair with the ancestors. It then drops the
// process-bound facts unless both start times and a boot id are present. The validators are
// independent predicates with no shared state.
constexpr std::size_t max_decimal_digits = 9;
constexpr std::size_t max_socket_path_bytes = max_terminal_text_bytes;

struct TextMember {
    const char* wire;
    const char* file;
    std::optional<std::string> TerminalFacts::*field;
};

// The order of this table fixes the order of the text members in the written object.
constexpr std::array<TextMember, 9> text_members { {
    { "boot_id", "bootId", &TerminalFacts::boot_id },
    { "tmux_socket", "tmuxSocket", &TerminalFacts::tmux_socket },
    { "tmux_pane", "tmuxPane", &TerminalFacts::tmux_pane },
    { "kitty_window_id", "kittyWindowId", &TerminalFacts::kitty_window_id },
    { "kitty_listen_on", "kittyListenOn", &TerminalFacts::kitty_listen_on },
    { "wezterm_pane", "weztermPane", &TerminalFacts::wezterm_pane },
    { "wezterm_socket", "weztermSocket", &TerminalFacts::wezterm_socket },
    { "gnome_terminal_screen", "gnomeTerminalScreen", &TerminalFacts::gnome_terminal_screen },
    { "gnome_terminal_service", "gnomeTerminalService", &TerminalFacts::gnome_terminal_service },
} };

const char* key_of(const TextMember& member, FactKeys keys)
{
    return keys == FactKeys::Wire ? member.wire : member.file;
}

const char* key_of(FactKeys keys, const char* wire, const char* file)
{
    return keys == FactKeys::Wire ? wire : file;
}

constexpr std::string_view gnome_screen_prefix = "/org/gnome/Terminal/screen/";
constexpr std::size_t uuid_length = 36;

bool all_digits(std::string_view text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

OrderedJson terminal_facts_json(const TerminalFacts& facts, FactKeys keys)
{
    OrderedJson object = OrderedJson::object();
    if (facts.window_id)
        object[key_of(keys, "window_id", "windowId")] = *facts.window_id;
    if (!facts.ancestors.empty())
        object["ancestors"] = facts.ancestors;
    // Start times are written only when there is exactly one per ancestor. With 3 ancestors and 2
    // starts the key is left out, so reading the object back drops the ancestors.
    if (!facts.ancestor_starts.empty() && facts.ancestor_starts.size() == facts.ancestors.size())
        object[key_of(keys, "ancestor_starts", "ancestorStarts")] = facts.ancestor_starts;
    for (const TextMember& member : text_members) {
        if (const auto& value = facts.*member.field)
            object[key_of(member, keys)] = *value;
    }
    return object;
}

Result<TerminalFacts> parse_terminal_facts(const Json& value, FactKeys keys)
{
    JsonObject object = TRY(JsonObject::from(value));
    // Any member the reader has marked as discarded is reported as a duplicate field.
    for (const auto& [key, member] : value.items()) {
        if (member.is_discarded())
            return make_error("duplicate field `" + key + "`");
    }
    TerminalFacts facts;
    // Read as 64 bits so that a value above 32 bits, such as 4294967296, fails here rather than
    // being truncated.
    if (auto id = TRY(object.optional<uint64_t>(key_of(keys, "window_id", "windowId")))) {
        if (*id > std::numeric_limits<std::uint32_t>::max())
            return make_error("field `window_id`: not an X window id");
        facts.window_id = static_cast<std::uint32_t>(*id);
    }
    if (auto list = TRY(object.optional<JsonArray>("ancestors"))) {
        if (list->size() > max_terminal_ancestors)
            return make_error("field `ancestors`: too many");
        for (const Json& pid : *list) {
            int64_t number = TRY(json_as<int64_t>(pid));
            // Pids must be between 1 and INT32_MAX, so 0 and negative numbers fail.
            if (number <= 0 || number > std::numeric_limits<std::int32_t>::max())
                return make_error("field `ancestors`: not a process id");
            facts.ancestors.push_back(static_cast<std::int32_t>(number));
        }
    }
    // This must come after the ancestors are read, because the size check compares against them.
    // With no ancestors, only an empty array passes.
    if (auto list = TRY(object.optional<JsonArray>(key_of(keys, "ancestor_starts", "ancestorStarts")))) {
        if (list->size() != facts.ancestors.size())
            return make_error("field `ancestor_starts`: not one for each ancestor");
        for (const Json& start : *list)
            facts.ancestor_starts.push_back(TRY(json_as<uint64_t>(start)));
    }
    for (const TextMember& member : text_members) {
        auto text = TRY(object.optional<std::string>(key_of(member, keys)));
        if (text && text->size() > max_terminal_text_bytes)
            return make_error(std::string("field `") + key_of(member, keys) + "`: too long");
        // An absent key sets the member to none.
        facts.*member.field = std::move(text);
    }
    // Without their start times and the boot, the pids may name any process: a window or a
    // bus name that rests on them could be another program's.
    if (facts.ancestor_starts.empty() || !facts.boot_id) {
        facts.ancestors.clear();
        facts.ancestor_starts.clear();
        facts.window_id.reset();
        facts.gnome_terminal_screen.reset();
        facts.gnome_terminal_service.reset();
    }
    return facts;
}

bool is_tmux_pane_id(std::string_view pane)
{
    // For example "%3" passes, while "%" and "%1234567890" (ten digits) fail.
    return pane.size() >= 2 && pane.front() == '%' && is_decimal_id(pane.substr(1));
}

bool is_decimal_id(std::string_view id)
{
    return !id.empty() && id.size() <= max_decimal_digits && all_digits(id);
}

std::optional<std::uint32_t> parse_window_id(std::string_view text)
{
    constexpr std::size_t max_window_id_digits = 10;
    // Ten digits are enough for 4294967295. Accumulating up to 9999999999 in 64 bits cannot
    // overflow, so the range check below is exact.
    if (text.empty() || text.size() > max_window_id_digits || !all_digits(text))
        return std::nullopt;
    std::uint64_t id = 0;
    for (char c : text)
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    // Both "0" and "4294967296" come back as none.
    if (id == 0 || id > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

bool is_gnome_terminal_screen(std::string_view path)
{
    return gnome_terminal_screen_uuid(path).has_value();
}

std::optional<std::string> gnome_terminal_screen_uuid(std::string_view path)
{
    // The path length must be exactly the prefix plus 36 characters, so both extra and missing
    // characters fail before the loop runs.
    if (!path.starts_with(gnome_screen_prefix) || path.size() != gnome_screen_prefix.size() + uuid_length)
        return std::nullopt;
    std::string uuid(path.substr(gnome_screen_prefix.size()));
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        // Positions 8, 13, 18 and 23 follow the UUID's 8-4-4-4-12 grouping. They must be '_' and
        // are rewritten to '-'. Every other character must be a lowercase hex digit.
        const bool separator = i == 8 || i == 13 || i == 18 || i == 23;
        if (separator) {
            if (c != '_')
                return std::nullopt;
            uuid[i] = '-';
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    return uuid;
}

bool is_unique_bus_name(std::string_view name)
{
    // ":1.2" is the shortest name that can pass.
    if (name.size() < 4 || name.size() > 64 || name.front() != ':')
        return false;
    auto dot = name.find('.');
    if (dot == std::string_view::npos)
        return false;
    // The text is split at the first dot. A second dot then lands in the right part and fails the
    // digit check.
    std::string_view left = name.substr(1, dot - 1);
    std::string_view right = name.substr(dot + 1);
    return !left.empty() && !right.empty() && all_digits(left) && all_digits(right);
}

bool is_absolute_socket_path(std::string_view path)
{
    // A path with an embedded NUL fails.
    return !path.empty() && path.front() == '/' && path.size() <= max_socket_path_bytes
        && path.find('\0') == std::string_view::npos;
}

} // namespace havrel
