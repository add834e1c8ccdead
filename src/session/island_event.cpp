// The hook event record: its strict wire reader, the id case rule and the compact writer.
#include "session/island_event.h"

#include "common/json.h"
#include "common/runtime_dir.h"
#include "common/unicode.h"

namespace havrel {

Result<IslandEvent> parse_island_event(std::string_view bytes)
{
    // TRY returns any error from parsing or from the object check to the caller.
    Json document = TRY(parse_json(bytes));
    JsonObject object = TRY(JsonObject::from(document));

    // The reader marks a repeated key without saying which; any repeat is refused,
    // also of keys the record does not name.
    for (const auto& [key, value] : document.items()) {
        if (value.is_discarded())
            return make_error("duplicate field `" + key + "`");
    }

    IslandEvent event;
    event.session_id = TRY(object.required<std::string>("session_id"));
    event.status = TRY(object.required<std::string>("status"));
    event.tool_use_id = TRY(object.optional<std::string>("tool_use_id"));
    event.subtitle = TRY(object.optional<std::string>("subtitle"));
    event.claude_session_id = TRY(object.optional<std::string>("claude_session_id"));
    event.codex_session_id = TRY(object.optional<std::string>("codex_session_id"));
    event.tool = TRY(object.optional<std::string>("tool"));
    event.tool_summary = TRY(object.optional<std::string>("tool_summary"));
    event.excerpt = TRY(object.optional<std::string>("excerpt"));
    event.cwd = TRY(object.optional<std::string>("cwd"));
    event.approval_resolvable = TRY(object.optional<bool>("approval_resolvable"));
    // A null terminal counts as absent. A malformed one fails the whole event, with the field name
    // prefixed to its error.
    if (const Json* terminal = TRY(object.find("terminal")); terminal && !terminal->is_null()) {
        auto facts = parse_terminal_facts(*terminal);
        if (!facts.ok())
            return make_error("field `terminal`: " + facts.error());
        event.terminal = facts.release_value();
    }
    return event;
}

std::string normalize_session_key(std::string_view id)
{
    // A key with no lower-case ASCII letter is upper-cased. So an iTerm key made of digits, A-F
    // and '-' keeps the form is_iterm_session_key accepts.
    if (contains_ascii_lowercase(id))
        return unicode_lowercase(id);
    return unicode_uppercase(id);
}

void normalize_island_event_ids(IslandEvent& event)
{
    event.session_id = normalize_session_key(event.session_id);
    // Absent ids stay absent; only present ones are lower-cased.
    for (auto* id : { &event.claude_session_id, &event.codex_session_id, &event.tool_use_id }) {
        if (*id)
            **id = unicode_lowercase(**id);
    }
}

std::filesystem::path default_island_socket_path()
{
    return private_runtime_folder() / island_socket_name;
}

std::string encode_island_event(const IslandEvent& event)
{
    OrderedJson object = OrderedJson::object();
    // An absent field is left out, but a present empty text is written as "".
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            object[key] = *value;
    };
    object["session_id"] = event.session_id;
    put("claude_session_id", event.claude_session_id);
    put("codex_session_id", event.codex_session_id);
    put("cwd", event.cwd);
    object["status"] = event.status;
    put("tool", event.tool);
    put("tool_use_id", event.tool_use_id);
    put("tool_summary", event.tool_summary);
    put("subtitle", event.subtitle);
    put("excerpt", event.excerpt);
    // A present false is written as well as a present true.
    if (event.approval_resolvable)
        object["approval_resolvable"] = *event.approval_resolvable;
    // occurred_at is never written, and an empty terminal record is left out like an absent one.
    if (event.terminal && !event.terminal->empty())
        object["terminal"] = terminal_facts_json(*event.terminal);
    return to_compact(object);
}

} // namespace havrel
