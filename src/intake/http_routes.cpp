// The loopback HTTP interface's routes: the request gate, the handlers and the route table.
#include "intake/http_routes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>

#include "common/json.h"

namespace havrel {

// Names a command by the index of its variant alternative, so the names must be listed in the same
// order as ControlCommand::Variant's alternatives. The array's size is the alternative count, so
// an alternative with no listed name reads as an empty string.
std::string_view control_command_name(const ControlCommand& command)
{
    static constexpr std::array<std::string_view, std::variant_size_v<ControlCommand::Variant>> names {
        "Notify",
        "Tabs",
        "ReloadShortcuts",
        "ClearSessions",
        "ReloadPlanning",
        "ReloadDemoMode",
        "ReloadTypeface",
        "ReloadGreenScreen",
        "ReloadTerminalBackend",
        "UninstallHooks",
    };
    return names[command.value.index()];
}

namespace {

constexpr std::string_view json_content_type = "application/json";
constexpr std::string_view text_content_type = "text/plain; charset=utf-8";
// The answer of every handler that has nothing to report beyond acceptance.
constexpr std::string_view ok_body = R"({"ok":true})";

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The characters allowed in an extension id after the scheme; anything else, such as '/', ':' or
// '@', makes the origin refused.
bool is_origin_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

// Browser extensions are the only web peers: their origins are a scheme of their
// own and an extension id. Every other origin (a web page, "null", a file) is not
// let in, so no page the user visits can drive the agent.
bool is_extension_origin(std::string_view origin)
{
    static constexpr std::string_view schemes[] = {
        "chrome-extension://",
        "moz-extension://",
        "safari-web-extension://",
    };
    for (auto scheme : schemes) {
        if (origin.size() <= scheme.size() || !iequals_ascii(origin.substr(0, scheme.size()), scheme))
            continue;
        auto id = origin.substr(scheme.size());
        // The first scheme that matches decides: an id carrying a port or a path is refused, not
        // tried against the other schemes.
        return std::all_of(id.begin(), id.end(), is_origin_host_char);
    }
    return false;
}

HttpResponse json_answer(unsigned version, std::string body)
{
    HttpResponse response { http::status::ok, version };
    response.set(http::field::content_type, json_content_type);
    response.body() = std::move(body);
    return response;
}

HttpResponse ok_answer(unsigned version)
{
    return json_answer(version, std::string(ok_body));
}

// Reads a JSON body into its record after the Content-Type check; on refusal
// `refusal` holds the client-error answer.
template<typename T>
std::optional<T> read_body(const HttpRequest& request, Result<T> (*parse)(std::string_view), HttpResponse& refusal)
{
    // A repeated Content-Type is refused before its value is checked, because field_value reports
    // only the first occurrence.
    auto content_type = field_value(request, http::field::content_type);
    if (content_type.count > 1) {
        refusal = text_answer(http::status::unsupported_media_type, request.version(), "repeated Content-Type");
        return std::nullopt;
    }
    // The checks run in order: header count, then media type (both 415), then body (400). A body
    // sent under a wrong type is never parsed.
    auto checked = check_json_content_type(
        content_type.count == 1 ? std::optional<std::string_view>(content_type.value) : std::nullopt);
    if (!checked.ok()) {
        refusal = text_answer(http::status::unsupported_media_type, request.version(), checked.error());
        return std::nullopt;
    }
    auto record = parse(request.body());
    if (!record.ok()) {
        refusal = text_answer(http::status::bad_request, request.version(), "invalid body: " + record.error());
        return std::nullopt;
    }
    return record.release_value();
}

std::string_view target_path(std::string_view target)
{
    // The path without its query. With no '?', find returns npos and the whole target is kept, so
    // "/commands?browser=x" routes as "/commands".
    return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target)
{
    // Empty both when there is no '?' and when the '?' ends the target.
    auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view {} : target.substr(mark + 1);
}

// The value of one hex digit in either case, or -1 for any other byte; form_decode uses the -1 to
// leave a malformed escape as it is.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One component of a URL-encoded form: '+' is a space and %XX a byte; a '%'
// without two hex digits after it stays as it is.
std::string form_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

// The query of GET "/commands": `browser` at most once (keys are compared after
// decoding); its value and every other key are free.
Result<void> check_commands_query(std::string_view query)
{
    // Example: "browser=a&x=1&browser=b" is refused on the second browser. "&&" yields empty
    // pairs, which are skipped. A pair without '=' is all key, so "browser&browser" is also
    // refused.
    int browsers = 0;
    while (!query.empty()) {
        auto end = query.find('&');
        auto pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view {} : query.substr(end + 1);
        if (pair.empty())
            continue;
        if (form_decode(pair.substr(0, pair.find('='))) == "browser" && ++browsers > 1)
            return make_error("duplicate field `browser`");
    }
    return {};
}

HttpResponse queue_command(const HttpState& state, ControlCommand command, unsigned version)
{
    // The answer is the same ok for every command and says nothing of how the command is carried
    // out.
    state.commands.send(std::move(command));
    return ok_answer(version);
}

HttpResponse handle_notify(const HttpRequest& request, const HttpState& state)
{
    HttpResponse refusal;
    // A refusal from read_body is returned as built there; only a valid record is queued.
    auto notify = read_body(request, &parse_notify_request, refusal);
    if (!notify)
        return refusal;
    return queue_command(state, { ControlCommand::Notify { std::move(*notify) } }, request.version());
}

HttpResponse handle_tabs(const HttpRequest& request, const HttpState& state)
{
    HttpResponse refusal;
    auto tabs = read_body(request, &parse_tabs_payload, refusal);
    if (!tabs)
        return refusal;
    return queue_command(state, { ControlCommand::Tabs { std::move(*tabs) } }, request.version());
}

HttpResponse handle_commands(const HttpRequest& request, const HttpState&)
{
    // Only the query is checked; a valid request always gets an empty JSON object.
    auto checked = check_commands_query(target_query(request.target()));
    if (!checked.ok())
        return text_answer(http::status::bad_request, request.version(), checked.error());
    return json_answer(request.version(), "{}");
}

HttpResponse handle_reload_shortcuts(const HttpRequest& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadShortcuts {} }, request.version());
}

HttpResponse handle_clear_sessions(const HttpRequest& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ClearSessions {} }, request.version());
}

HttpResponse handle_reload_planning(const HttpRequest& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadPlanning {} }, request.version());
}

HttpResponse handle_reload_demo_mode(const HttpRequest& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadDemoMode {} }, request.version());
}

HttpResponse handle_reload_typeface(const HttpRequest& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadTypeface {} }, request.version());
}

HttpResponse handle_reload_green_screen(const HttpRequest& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadGreenScreen {} }, request.version());
}

HttpResponse handle_reload_terminal_backend(const HttpRequest& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadTerminalBackend {} }, request.version());
}

HttpResponse handle_terminal_state(const HttpRequest& request, const HttpState& state)
{
    HttpResponse refusal;
    auto snapshot = read_body(request, &parse_ht_snapshot, refusal);
    if (!snapshot)
        return refusal;
    // When no pane store is attached, a valid snapshot is answered ok all the same.
    if (state.terminal_panes)
        state.terminal_panes->replace(std::move(*snapshot));
    return ok_answer(request.version());
}

HttpResponse handle_terminal_bell(const HttpRequest& request, const HttpState&)
{
    HttpResponse refusal;
    if (!read_body(request, &parse_ht_bell, refusal))
        return refusal;
    return ok_answer(request.version());
}

HttpResponse handle_uninstall_hooks(const HttpRequest& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::UninstallHooks {} }, request.version());
}

// Each number is the frame's float widened to a double, written in its shortest
// form ("612.0", "0.10000000149011612"); a non-finite one is null.
HttpResponse handle_window_frame(const HttpRequest& request, const HttpState& state)
{
    // With no frame source, or when the source yields none, the answer is {"ok":false} alone,
    // without coordinates.
    auto frame = state.window_frame ? state.window_frame->get() : std::nullopt;
    Json answer = Json::object();
    answer["ok"] = frame.has_value();
    if (frame) {
        answer["x"] = static_cast<double>(frame->x);
        answer["y"] = static_cast<double>(frame->y);
        answer["w"] = static_cast<double>(frame->w);
        answer["h"] = static_cast<double>(frame->h);
        answer["scale"] = static_cast<double>(frame->scale);
    }
    return json_answer(request.version(), to_compact(answer));
}

// One entry of the route table, pairing a path with the single method it serves.
struct Route {
    http::verb method;
    std::string_view path;
    HttpResponse (*handle)(const HttpRequest&, const HttpState&);
};

// Paths are unique and matched exactly, after the query is cut off. A path's method is fixed here,
// and dispatch answers any other method with 405.
constexpr Route routes[] = {
    { http::verb::post, "/notify", &handle_notify },
    { http::verb::post, "/tabs", &handle_tabs },
    { http::verb::get, "/commands", &handle_commands },
    { http::verb::post, "/settings/reload-shortcuts", &handle_reload_shortcuts },
    { http::verb::post, "/settings/clear-sessions", &handle_clear_sessions },
    { http::verb::post, "/settings/reload-planning", &handle_reload_planning },
    { http::verb::post, "/settings/reload-demo-mode", &handle_reload_demo_mode },
    { http::verb::post, "/settings/reload-typeface", &handle_reload_typeface },
    { http::verb::post, "/settings/reload-green-screen", &handle_reload_green_screen },
    { http::verb::post, "/settings/reload-terminal-backend", &handle_reload_terminal_backend },
    { http::verb::post, "/terminal/state", &handle_terminal_state },
    { http::verb::post, "/terminal/bell", &handle_terminal_bell },
    { http::verb::post, "/settings/uninstall-hooks", &handle_uninstall_hooks },
    { http::verb::get, "/window-frame", &handle_window_frame },
};

} // namespace

bool iequals_ascii(std::string_view a, std::string_view b)
{
    // Folds ASCII letters only; bytes above 0x7f must match exactly.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

FieldValue field_value(const HttpRequest& request, http::field name)
{
    // Counts every occurrence of the field and keeps the value of the first, so callers can refuse
    // repeats; a count of 0 means the field is absent.
    FieldValue found;
    auto [begin, end] = request.equal_range(name);
    for (auto it = begin; it != end; ++it) {
        if (found.count++ == 0)
            found.value = it->value();
    }
    return found;
}

HttpResponse text_answer(http::status status, unsigned version, std::string message)
{
    HttpResponse response { status, version };
    response.set(http::field::content_type, text_content_type);
    response.body() = std::move(message);
    return response;
}

HttpResponse empty_answer(http::status status, unsigned version)
{
    return HttpResponse { status, version };
}

std::optional<HttpResponse> gate_request(const HttpRequest& request, std::span<const std::string> hosts)
{
    // Host must appear exactly once and equal one of the listed names whole, without regard to
    // case, so a port in the header must also be in the listed name.
    auto host = field_value(request, http::field::host);
    if (host.count != 1)
        return text_answer(http::status::bad_request, request.version(), "missing or repeated Host header");
    if (std::none_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return iequals_ascii(host.value, h); }))
        return text_answer(http::status::misdirected_request, request.version(), "unknown Host");
    auto origin = field_value(request, http::field::origin);
    // A request without Origin passes. A repeated Origin, or any origin other than an extension's,
    // is refused with 403.
    if (origin.count > 1 || (origin.count == 1 && !is_extension_origin(origin.value)))
        return text_answer(http::status::forbidden, request.version(), "origin not allowed");
    // nullopt lets the request through; any answer returned is a refusal.
    return std::nullopt;
}

HttpResponse dispatch(const HttpRequest& request, const HttpState& state)
{
    // OPTIONS is answered for every path, known or not, before the route lookup, allowing any
    // method and header.
    if (request.method() == http::verb::options) {
        HttpResponse preflight = empty_answer(http::status::ok, request.version());
        preflight.set(http::field::access_control_allow_methods, "*");
        preflight.set(http::field::access_control_allow_headers, "*");
        return preflight;
    }
    auto path = target_path(request.target());
    auto route = std::find_if(std::begin(routes), std::end(routes), [&](const Route& r) { return r.path == path; });
    // An unknown path gets 404 whatever the method.
    if (route == std::end(routes))
        return empty_answer(http::status::not_found, request.version());
    // HEAD is served by the path's GET handler.
    if (request.method() == route->method || (request.method() == http::verb::head && route->method == http::verb::get))
        return route->handle(request, state);
    HttpResponse refusal = empty_answer(http::status::method_not_allowed, request.version());
    // A known path with the wrong method gets 405 and an Allow header listing the methods it does
    // take, with HEAD included for GET routes.
    refusal.set(http::field::allow, route->method == http::verb::get ? "GET, HEAD" : "POST");
    return refusal;
}

} // namespace havrel
