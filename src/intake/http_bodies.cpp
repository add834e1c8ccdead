// Strict readers of the HTTP request bodies, the Content-Type check and the notify writer.
#include "intake/http_bodies.h"

#include <functional>

#include "common/json.h"

namespace havrel {

namespace {

// Builds the dotted path of a member for refusal messages. An empty path is the top-level object,
// so "tabs" stays "tabs", while "panes[0]" and "progress" give "panes[0].progress".
std::string join_path(std::string_view path, std::string_view key)
{
    if (path.empty())
        return std::string(key);
    std::string joined(path);
    joined += '.';
    joined += key;
    return joined;
}

// Prefixes a message with the path that failed, as in "tabs[1]: missing field `active`". At the
// top level the path is empty and the message stands alone.
Error error_at(std::string_view path, std::string_view message)
{
    if (path.empty())
        return make_error(std::string(message));
    std::string text(path);
    text += ": ";
    text += message;
    return make_error(std::move(text));
}

// One object of the body with the dotted path that names it in refusals.
class Fields {
public:
    // Refuses a value that is not an object, naming the path it was read at, so a nested record's
    // refusal points at that record and not at the body.
    static Result<Fields> from(const Json& value, std::string path)
    {
        auto object = JsonObject::from(value);
        if (!object.ok())
            return error_at(path, object.error());
        return Fields(object.release_value(), std::move(path));
    }

    const std::string& path() const { return m_path; }

    // nullptr when absent; a refusal when the key was given twice.
    Result<const Json*> find(std::string_view key) const
    {
        // A repeat of the key asked for is reported by JsonObject::find, and the message gains
        // this object's path.
        auto found = m_object.find(key);
        if (!found.ok())
            return error_at(m_path, found.error());
        return found.value();
    }

    template<typename T> Result<T> required(std::string_view key) const
    {
        const Json* value = TRY(find(key));
        // A missing key is reported at the object's path and a wrong type at the key's own path,
        // e.g. "tabs[1]: missing field `active`" against "tabs[1].active: …".
        if (!value)
            return error_at(m_path, "missing field `" + std::string(key) + "`");
        return convert<T>(*value, key);
    }

    // Absent or null: none.
    template<typename T> Result<std::optional<T>> optional(std::string_view key) const
    {
        const Json* value = TRY(find(key));
        if (!value || value->is_null())
            return std::optional<T> {};
        // A value that is present and not null must still convert; a wrong type is refused rather
        // than read as none.
        return std::optional<T> { TRY(convert<T>(*value, key)) };
    }

    // Absent: fallback; null is a wrong type.
    template<typename T> Result<T> value_or(std::string_view key, T fallback) const
    {
        const Json* value = TRY(find(key));
        if (!value)
            return fallback;
        return convert<T>(*value, key);
    }

    // The array under key, each element read by read_element in order. Absent: the
    // fallback when there is one, else missing.
    template<typename T>
    Result<std::vector<T>> list(std::string_view key,
        const std::function<Result<T>(const Json&, std::string)>& read_element,
        std::optional<std::vector<T>> fallback) const
    {
        const Json* value = TRY(find(key));
        if (!value) {
            if (fallback)
                return std::move(*fallback);
            return error_at(m_path, "missing field `" + std::string(key) + "`");
        }
        // Elements are named by their index under the list's path, e.g. "tabs[1]". The first
        // element that fails stops the read with its refusal.
        std::string where = join_path(m_path, key);
        auto array = JsonArray::from(*value);
        if (!array.ok())
            return error_at(where, array.error());
        std::vector<T> items;
        items.reserve(array.value().size());
        for (std::size_t i = 0; i < array.value().size(); ++i)
            items.push_back(TRY(read_element(array.value()[i], where + "[" + std::to_string(i) + "]")));
        return items;
    }

private:
    Fields(JsonObject object, std::string path)
        : m_object(object)
        , m_path(std::move(path))
    {
    }

    template<typename T> Result<T> convert(const Json& value, std::string_view key) const
    {
        // json_as does the type and range check; its refusal is reported at the dotted path of the
        // key, e.g. "panes[0].pane_id".
        auto converted = json_as<T>(value);
        if (!converted.ok())
            return error_at(join_path(m_path, key), converted.error());
        return converted;
    }

    JsonObject m_object;
    std::string m_path;
};

Result<Json> parse_body(std::string_view body)
{
    // The length is checked before parsing, so an oversized body is never parsed; a body of
    // exactly max_request_body_bytes is still read.
    if (body.size() > max_request_body_bytes)
        return make_error("body longer than " + std::to_string(max_request_body_bytes) + " bytes");
    // A parse failure keeps parse_json's message behind "invalid JSON: ", which read_body then
    // prefixes with "invalid body: ".
    auto parsed = parse_json(body);
    if (!parsed.ok())
        return make_error("invalid JSON: " + parsed.error());
    return parsed;
}

Result<HtProgress> read_progress(const Json& value, std::string path)
{
    Fields fields = TRY(Fields::from(value, std::move(path)));
    std::string kind = TRY(fields.required<std::string>("kind"));
    // Exact lower-case words: "Percentage" names no variant.
    // A value given with a kind that carries none is skipped like an unknown key.
    if (kind == "none")
        return HtProgress::none();
    if (kind == "indeterminate")
        return HtProgress::indeterminate();
    // Only percentage and error require "value". It is read as uint8_t, so 300 or -1 is refused at
    // the path ending in ".value".
    if (kind == "percentage")
        return HtProgress::percentage(TRY(fields.required<uint8_t>("value")));
    if (kind == "error")
        return HtProgress::error(TRY(fields.required<uint8_t>("value")));
    // Any other word, including another case of a known one, is refused at the kind key's path,
    // with the four accepted words named.
    return error_at(join_path(fields.path(), "kind"),
        json_invalid_value(Json(kind), "one of `none`, `percentage`, `error`, `indeterminate`").message);
}

Result<HtPane> read_pane(const Json& value, std::string path)
{
    Fields fields = TRY(Fields::from(value, std::move(path)));
    HtPane pane;
    pane.pane_id = TRY(fields.required<int64_t>("pane_id"));
    pane.title = TRY(fields.value_or<std::string>("title", {}));
    pane.working_dir = TRY(fields.value_or<std::string>("working_dir", {}));
    pane.foreground_process = TRY(fields.value_or<std::string>("foreground_process", {}));
    pane.is_active = TRY(fields.value_or("is_active", false));
    pane.has_unseen_output = TRY(fields.value_or("has_unseen_output", false));
    pane.is_dead = TRY(fields.value_or("is_dead", false));
    // A present progress is read as a record, so null or a non-object refuses the pane; an absent
    // one keeps the default kind None.
    const Json* progress = TRY(fields.find("progress"));
    if (progress)
        pane.progress = TRY(read_progress(*progress, join_path(fields.path(), "progress")));
    return pane;
}

Result<BrowserTab> read_tab(const Json& value, std::string path)
{
    Fields fields = TRY(Fields::from(value, std::move(path)));
    BrowserTab tab;
    tab.id = TRY(fields.required<int64_t>("id"));
    tab.window_id = TRY(fields.required<int64_t>("windowId"));
    tab.url = TRY(fields.required<std::string>("url"));
    tab.title = TRY(fields.required<std::string>("title"));
    tab.active = TRY(fields.required<bool>("active"));
    tab.browser = TRY(fields.optional<std::string>("browser"));
    return tab;
}

// The token characters of the HTTP grammar: letters, digits and the listed punctuation. The type,
// subtype, parameter names and unquoted values must consist only of these.
bool is_tchar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c)
{
    return c == ' ' || c == '\t';
}

// A cursor over a header value for the media-type grammar.
class MediaTypeScanner {
public:
    explicit MediaTypeScanner(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_pos == m_text.size(); }
    bool peek(char c) const { return !at_end() && m_text[m_pos] == c; }
    bool take(char c)
    {
        if (!peek(c))
            return false;
        ++m_pos;
        return true;
    }
    void skip_ows()
    {
        while (!at_end() && is_ows(m_text[m_pos]))
            ++m_pos;
    }
    // Empty when no token starts here.
    std::string_view token()
    {
        // Consumes the longest run of token characters from the cursor. It stops at the first
        // other byte, e.g. '/' or ';', and leaves that byte for the caller to check.
        std::size_t start = m_pos;
        while (!at_end() && is_tchar(m_text[m_pos]))
            ++m_pos;
        return m_text.substr(start, m_pos - start);
    }
    // Visible ASCII and white space only: a header value with other bytes is not text.
    bool quoted_string()
    {
        if (!take('"'))
            return false;
        while (!at_end()) {
            char c = m_text[m_pos++];
            if (c == '"')
                return true;
            // A backslash escapes the next byte, which must itself be visible ASCII or white
            // space; a backslash as the last byte leaves the string unterminated.
            if (c == '\\') {
                if (at_end())
                    return false;
                c = m_text[m_pos++];
                if (!(is_ows(c) || (c >= 0x21 && c <= 0x7e)))
                    return false;
                continue;
            }
            if (!(is_ows(c) || (c >= 0x21 && c <= 0x7e)))
                return false;
        }
        // No closing quote before the end of the value, so the value is refused.
        return false;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Folds only ASCII letters; other bytes, including those above 0x7e, must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

bool is_json_media_type(std::string_view value)
{
    // Parses the value as type, '/', subtype and parameters before looking at the names, so any
    // syntax error refuses it. "application/json; charset=utf-8" passes; "application/json
    // charset" fails, because after white space only ';' may follow.
    MediaTypeScanner scan(value);
    scan.skip_ows();
    std::string_view type = scan.token();
    // No white space is allowed before the '/': in "application /json" the token is "application",
    // but a space stands where '/' is required.
    if (type.empty() || !scan.take('/'))
        return false;
    std::string_view subtype = scan.token();
    if (subtype.empty())
        return false;
    // parameters = *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] )
    while (true) {
        scan.skip_ows();
        if (scan.at_end())
            break;
        if (!scan.take(';'))
            return false;
        scan.skip_ows();
        // An empty parameter, as in "application/json;" or "; ;", is allowed and skipped.
        if (scan.at_end() || scan.peek(';'))
            continue;
        if (scan.token().empty() || !scan.take('='))
            return false;
        // A parameter value is either a quoted string or a non-empty token, so "charset=" with
        // nothing after it refuses the value.
        if (scan.peek('"') ? !scan.quoted_string() : scan.token().empty())
            return false;
    }
    // The names are compared only after the syntax check, without regard to case:
    // "Application/JSON" passes, "text/json" does not.
    if (!equals_ignoring_ascii_case(type, "application"))
        return false;
    if (equals_ignoring_ascii_case(subtype, "json"))
        return true;
    constexpr std::string_view suffix = "+json";
    // The subtype must be longer than "+json", so "application/+json" is refused while
    // "application/problem+json" is accepted.
    return subtype.size() > suffix.size()
        && equals_ignoring_ascii_case(subtype.substr(subtype.size() - suffix.size()), suffix);
}

} // namespace

// The inverse of read_progress's words; a value outside the four kinds falls through to "none".
std::string_view ht_progress_kind_name(HtProgressKind kind)
{
    switch (kind) {
    case HtProgressKind::None:
        return "none";
    case HtProgressKind::Percentage:
        return "percentage";
    case HtProgressKind::Error:
        return "error";
    case HtProgressKind::Indeterminate:
        return "indeterminate";
    }
    return "none";
}

Result<NotifyRequest> parse_notify_request(std::string_view body)
{
    Json json = TRY(parse_body(body));
    Fields fields = TRY(Fields::from(json, {}));
    NotifyRequest request;
    // The six texts default to empty when absent. The two ids below read absent or null as none,
    // which write_notify_request matches by omitting them.
    request.status = TRY(fields.value_or<std::string>("status", {}));
    request.msg = TRY(fields.value_or<std::string>("msg", {}));
    request.sid = TRY(fields.value_or<std::string>("sid", {}));
    request.subtitle = TRY(fields.value_or<std::string>("subtitle", {}));
    request.excerpt = TRY(fields.value_or<std::string>("excerpt", {}));
    request.repo_root = TRY(fields.value_or<std::string>("repoRoot", {}));
    request.claude_session_id = TRY(fields.optional<std::string>("claudeSessionId"));
    request.codex_session_id = TRY(fields.optional<std::string>("codexSessionId"));
    return request;
}

Result<TabsPayload> parse_tabs_payload(std::string_view body)
{
    Json json = TRY(parse_body(body));
    Fields fields = TRY(Fields::from(json, {}));
    TabsPayload payload;
    payload.browser = TRY(fields.required<std::string>("browser"));
    // There is no fallback: a body without "tabs" is refused, while an empty array is accepted.
    payload.tabs = TRY(fields.list<BrowserTab>("tabs", read_tab, std::nullopt));
    return payload;
}

Result<HtSnapshot> parse_ht_snapshot(std::string_view body)
{
    Json json = TRY(parse_body(body));
    Fields fields = TRY(Fields::from(json, {}));
    HtSnapshot snapshot;
    snapshot.seq = TRY(fields.value_or<uint64_t>("seq", 0));
    snapshot.focused_pane_id = TRY(fields.optional<int64_t>("focused_pane_id"));
    // Absent panes read as an empty list, so a body of "{}" is a valid snapshot with seq 0 and no
    // focused pane.
    snapshot.panes = TRY(fields.list<HtPane>("panes", read_pane, std::vector<HtPane> {}));
    return snapshot;
}

Result<HtBell> parse_ht_bell(std::string_view body)
{
    Json json = TRY(parse_body(body));
    Fields fields = TRY(Fields::from(json, {}));
    HtBell bell;
    bell.pane_id = TRY(fields.required<int64_t>("pane_id"));
    bell.at_ms = TRY(fields.required<int64_t>("at_ms"));
    return bell;
}

Result<void> check_json_content_type(std::optional<std::string_view> content_type)
{
    // A missing header and a wrong one get different messages; read_body answers both with 415.
    if (!content_type)
        return make_error("missing Content-Type: expected application/json");
    if (!is_json_media_type(*content_type))
        return make_error("Content-Type is not application/json");
    return {};
}

std::string write_notify_request(const NotifyRequest& request)
{
    // OrderedJson keeps insertion order, so keys come out in field order. Ids are left out rather
    // than written as null, so parse_notify_request reads them back as none.
    OrderedJson body = OrderedJson::object();
    body["status"] = request.status;
    body["msg"] = request.msg;
    body["sid"] = request.sid;
    body["subtitle"] = request.subtitle;
    body["excerpt"] = request.excerpt;
    body["repoRoot"] = request.repo_root;
    if (request.claude_session_id)
        body["claudeSessionId"] = *request.claude_session_id;
    if (request.codex_session_id)
        body["codexSessionId"] = *request.codex_session_id;
    return to_compact(body);
}

} // namespace havrel
