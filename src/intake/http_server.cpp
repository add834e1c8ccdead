// The loopback HTTP server: the request gate, the route table, the CORS policy and bounded connections.
#include "intake/http_server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <pthread.h>

#include "common/accept_error.h"
#include "common/json.h"
#include "common/log.h"

namespace havrel {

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

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view json_content_type = "application/json";
constexpr std::string_view text_content_type = "text/plain; charset=utf-8";
constexpr std::string_view ok_body = R"({"ok":true})";
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr auto accept_backoff = std::chrono::milliseconds(100);
// After a final answer the rest of the request is read away before the close, so
// the client reads the answer rather than a reset; this bounds that wait.
constexpr auto linger_timeout = std::chrono::seconds(2);
constexpr std::size_t linger_max_bytes = 2 * max_request_body_bytes;
constexpr std::size_t read_chunk_bytes = 8192;

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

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
        return std::all_of(id.begin(), id.end(), is_origin_host_char);
    }
    return false;
}

// The one value of a header field; none when it is absent or repeated.
struct FieldValue {
    std::size_t count = 0;
    std::string_view value;
};

FieldValue field_value(const Request& request, http::field name)
{
    FieldValue found;
    auto [begin, end] = request.equal_range(name);
    for (auto it = begin; it != end; ++it) {
        if (found.count++ == 0)
            found.value = it->value();
    }
    return found;
}

Response text_answer(http::status status, unsigned version, std::string message)
{
    Response response { status, version };
    response.set(http::field::content_type, text_content_type);
    response.body() = std::move(message);
    return response;
}

Response json_answer(unsigned version, std::string body)
{
    Response response { http::status::ok, version };
    response.set(http::field::content_type, json_content_type);
    response.body() = std::move(body);
    return response;
}

Response ok_answer(unsigned version)
{
    return json_answer(version, std::string(ok_body));
}

Response empty_answer(http::status status, unsigned version)
{
    return Response { status, version };
}

// What a request must show before anything else is looked at: the loopback
// listener in Host (so a rebound DNS name of a web page gets nowhere) and, when
// it names an origin, a browser extension's. The refusal, or none.
std::optional<Response> gate_request(const Request& request, const std::array<std::string, 2>& hosts)
{
    auto host = field_value(request, http::field::host);
    if (host.count != 1)
        return text_answer(http::status::bad_request, request.version(), "missing or repeated Host header");
    if (!iequals_ascii(host.value, hosts[0]) && !iequals_ascii(host.value, hosts[1]))
        return text_answer(http::status::misdirected_request, request.version(), "unknown Host");
    auto origin = field_value(request, http::field::origin);
    if (origin.count > 1 || (origin.count == 1 && !is_extension_origin(origin.value)))
        return text_answer(http::status::forbidden, request.version(), "origin not allowed");
    return std::nullopt;
}

// Reads a JSON body into its record after the Content-Type check; on refusal
// `refusal` holds the client-error answer.
template<typename T>
std::optional<T> read_body(const Request& request, Result<T> (*parse)(std::string_view), Response& refusal)
{
    auto content_type = field_value(request, http::field::content_type);
    if (content_type.count > 1) {
        refusal = text_answer(http::status::unsupported_media_type, request.version(), "repeated Content-Type");
        return std::nullopt;
    }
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
    return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target)
{
    auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view {} : target.substr(mark + 1);
}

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

Response queue_command(const HttpState& state, ControlCommand command, unsigned version)
{
    state.commands.send(std::move(command));
    return ok_answer(version);
}

Response handle_notify(const Request& request, const HttpState& state)
{
    Response refusal;
    auto notify = read_body(request, &parse_notify_request, refusal);
    if (!notify)
        return refusal;
    return queue_command(state, { ControlCommand::Notify { std::move(*notify) } }, request.version());
}

Response handle_tabs(const Request& request, const HttpState& state)
{
    Response refusal;
    auto tabs = read_body(request, &parse_tabs_payload, refusal);
    if (!tabs)
        return refusal;
    return queue_command(state, { ControlCommand::Tabs { std::move(*tabs) } }, request.version());
}

Response handle_commands(const Request& request, const HttpState&)
{
    auto checked = check_commands_query(target_query(request.target()));
    if (!checked.ok())
        return text_answer(http::status::bad_request, request.version(), checked.error());
    return json_answer(request.version(), "{}");
}

Response handle_reload_shortcuts(const Request& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadShortcuts {} }, request.version());
}

Response handle_clear_sessions(const Request& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ClearSessions {} }, request.version());
}

Response handle_reload_planning(const Request& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadPlanning {} }, request.version());
}

Response handle_reload_demo_mode(const Request& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadDemoMode {} }, request.version());
}

Response handle_reload_typeface(const Request& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadTypeface {} }, request.version());
}

Response handle_reload_green_screen(const Request& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadGreenScreen {} }, request.version());
}

Response handle_reload_terminal_backend(const Request& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::ReloadTerminalBackend {} }, request.version());
}

Response handle_terminal_state(const Request& request, const HttpState& state)
{
    Response refusal;
    auto snapshot = read_body(request, &parse_ht_snapshot, refusal);
    if (!snapshot)
        return refusal;
    if (state.terminal_panes)
        state.terminal_panes->replace(std::move(*snapshot));
    return ok_answer(request.version());
}

Response handle_terminal_bell(const Request& request, const HttpState&)
{
    Response refusal;
    if (!read_body(request, &parse_ht_bell, refusal))
        return refusal;
    return ok_answer(request.version());
}

Response handle_uninstall_hooks(const Request& request, const HttpState& state)
{
    return queue_command(state, { ControlCommand::UninstallHooks {} }, request.version());
}

// Each number is the frame's float widened to a double, written in its shortest
// form ("612.0", "0.10000000149011612"); a non-finite one is null.
Response handle_window_frame(const Request& request, const HttpState& state)
{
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

struct Route {
    http::verb method;
    std::string_view path;
    Response (*handle)(const Request&, const HttpState&);
};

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

// The answer to a request that passed the gate, before the CORS headers.
Response dispatch(const Request& request, const HttpState& state)
{
    if (request.method() == http::verb::options) {
        Response preflight = empty_answer(http::status::ok, request.version());
        preflight.set(http::field::access_control_allow_methods, "*");
        preflight.set(http::field::access_control_allow_headers, "*");
        return preflight;
    }
    auto path = target_path(request.target());
    auto route = std::find_if(std::begin(routes), std::end(routes), [&](const Route& r) { return r.path == path; });
    if (route == std::end(routes))
        return empty_answer(http::status::not_found, request.version());
    if (request.method() == route->method || (request.method() == http::verb::head && route->method == http::verb::get))
        return route->handle(request, state);
    Response refusal = empty_answer(http::status::method_not_allowed, request.version());
    refusal.set(http::field::allow, route->method == http::verb::get ? "GET, HEAD" : "POST");
    return refusal;
}

AcceptFailure classify_accept_error(const error_code& error)
{
    if (error.category() != boost::system::system_category())
        return AcceptFailure::Permanent;
    return havrel::classify_accept_error(error.value());
}

class Session;

// The listener and the register of open connections, oldest first.
class Server : public std::enable_shared_from_this<Server> {
public:
    Server(net::io_context& io, HttpState state, HttpServerLimits limits)
        : m_acceptor(io)
        , m_backoff(io)
        , m_state(std::move(state))
        , m_limits(limits)
    {
    }

    Result<uint16_t> listen(uint16_t port)
    {
        error_code error;
        m_acceptor.open(tcp::v4(), error);
        if (!error)
            m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error)
            m_acceptor.bind({ net::ip::address_v4::loopback(), port }, error);
        if (!error)
            m_acceptor.listen(net::socket_base::max_listen_connections, error);
        if (!error)
            port = m_acceptor.local_endpoint(error).port();
        if (error)
            return make_error(error.message());
        m_hosts = { "127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port) };
        return port;
    }

    void accept() { m_acceptor.async_accept(beast::bind_front_handler(&Server::on_accept, shared_from_this())); }

    const HttpState& state() const { return m_state; }
    const HttpServerLimits& limits() const { return m_limits; }
    const std::array<std::string, 2>& hosts() const { return m_hosts; }

    std::list<Session*>::iterator enroll(Session* session) { return m_sessions.insert(m_sessions.end(), session); }
    void withdraw(std::list<Session*>::iterator entry) { m_sessions.erase(entry); }

private:
    void on_accept(error_code error, tcp::socket socket);
    bool make_room();

    tcp::acceptor m_acceptor;
    net::steady_timer m_backoff;
    HttpState m_state;
    HttpServerLimits m_limits;
    std::array<std::string, 2> m_hosts;
    std::list<Session*> m_sessions;
};

enum class After {
    KeepOpen, // wait for the next request on the connection
    Close, // read away what the client still sends, then close
};

// One connection: requests are read and answered one at a time, in order.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<Server> server)
        : m_stream(std::move(socket))
        , m_server(std::move(server))
    {
    }

    ~Session() { withdraw(); }

    void start()
    {
        m_entry = m_server->enroll(this);
        m_enrolled = true;
        wait_for_request();
    }

    // Closes the connection; a pending read or write ends with an error.
    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        withdraw();
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    // True while an answer is being written: such a connection is not evicted.
    bool answering() const { return m_answering; }

private:
    const HttpServerLimits& limits() const { return m_server->limits(); }

    void withdraw()
    {
        if (m_enrolled) {
            m_enrolled = false;
            m_server->withdraw(m_entry);
        }
    }

    // The idle time-out covers the wait for a request's first byte.
    void wait_for_request()
    {
        if (m_buffer.size() > 0) {
            begin_request();
            return;
        }
        m_stream.expires_after(limits().idle_timeout);
        m_stream.async_read_some(m_buffer.prepare(read_chunk_bytes),
            beast::bind_front_handler(&Session::on_first_bytes, shared_from_this()));
    }

    // Every completion handler first checks m_closed: an eviction can close the
    // connection after an operation completed but before its handler runs, and
    // a request read then must not reach its handler unanswered.
    void on_first_bytes(error_code error, std::size_t received)
    {
        if (m_closed)
            return;
        if (error) {
            close();
            return;
        }
        m_buffer.commit(received);
        begin_request();
    }

    // The request time-out covers the whole request from here on, header and body.
    void begin_request()
    {
        m_granted = false;
        m_stream.expires_after(limits().request_timeout);
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(limits().max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
        // The body limit is applied once the header has passed the gate.
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(
            m_stream, m_buffer, *m_parser, beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    void on_header(error_code error, std::size_t)
    {
        if (m_closed)
            return;
        if (error) {
            fail_request(error);
            return;
        }
        const Request& request = m_parser->get();
        if (auto refusal = gate_request(request, m_server->hosts())) {
            answer(std::move(*refusal), After::Close);
            return;
        }
        m_granted = true;
        auto length = m_parser->content_length();
        if (length && *length > max_request_body_bytes) {
            answer(body_too_large(), After::Close);
            return;
        }
        m_parser->body_limit(max_request_body_bytes);
        if (m_parser->is_done()) {
            on_body({}, 0);
            return;
        }
        auto expect = field_value(request, http::field::expect);
        if (expect.count == 1 && iequals_ascii(expect.value, "100-continue")) {
            m_answering = true;
            m_stream.expires_after(limits().write_timeout);
            net::async_write(m_stream, net::buffer(continue_line.data(), continue_line.size()),
                beast::bind_front_handler(&Session::on_continue_sent, shared_from_this()));
            return;
        }
        read_body();
    }

    void on_continue_sent(error_code error, std::size_t)
    {
        if (m_closed)
            return;
        m_answering = false;
        if (error) {
            close();
            return;
        }
        m_stream.expires_after(limits().request_timeout);
        read_body();
    }

    void read_body()
    {
        http::async_read(
            m_stream, m_buffer, *m_parser, beast::bind_front_handler(&Session::on_body, shared_from_this()));
    }

    void on_body(error_code error, std::size_t)
    {
        if (m_closed)
            return;
        if (error) {
            fail_request(error);
            return;
        }
        Request request = m_parser->release();
        m_parser.reset();
        Response response = dispatch(request, m_server->state());
        answer(std::move(response), request.keep_alive() ? After::KeepOpen : After::Close,
            request.method() == http::verb::head);
    }

    Response body_too_large() const
    {
        return text_answer(http::status::payload_too_large, m_parser->get().version(),
            "request body larger than " + std::to_string(max_request_body_bytes) + " bytes");
    }

    // Time-outs and transport errors close the connection silently; a request the
    // parser refuses gets a client-error answer first.
    void fail_request(const error_code& error)
    {
        if (error == http::error::header_limit) {
            answer(text_answer(http::status::request_header_fields_too_large, 11, "request header too large"),
                After::Close);
        } else if (error == http::error::body_limit) {
            answer(body_too_large(), After::Close);
        } else if (error.category() == http::make_error_code(http::error::bad_method).category()
            && error != http::error::end_of_stream && error != http::error::partial_message) {
            answer(text_answer(http::status::bad_request, 11, "malformed request"), After::Close);
        } else {
            close();
        }
    }

    void answer(Response response, After after, bool head = false)
    {
        // Only a request that passed the gate gets the CORS grant.
        if (m_granted)
            response.set(http::field::access_control_allow_origin, "*");
        response.set(http::field::vary, vary_value);
        response.content_length(response.body().size());
        if (head)
            response.body().clear();
        response.keep_alive(after == After::KeepOpen);
        m_response = std::move(response);
        m_answering = true;
        m_stream.expires_after(limits().write_timeout);
        http::async_write(
            m_stream, m_response, beast::bind_front_handler(&Session::on_written, shared_from_this(), after));
    }

    void on_written(After after, error_code error, std::size_t)
    {
        if (m_closed)
            return;
        m_answering = false;
        m_response = {};
        if (error) {
            close();
            return;
        }
        if (after == After::KeepOpen) {
            wait_for_request();
            return;
        }
        linger();
    }

    void linger()
    {
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_buffer.clear();
        m_stream.expires_after(linger_timeout);
        drain();
    }

    void drain()
    {
        m_stream.async_read_some(
            m_buffer.prepare(read_chunk_bytes), beast::bind_front_handler(&Session::on_drained, shared_from_this()));
    }

    void on_drained(error_code error, std::size_t received)
    {
        if (m_closed)
            return;
        m_lingered += received;
        if (error || m_lingered > linger_max_bytes) {
            close();
            return;
        }
        drain();
    }

    beast::tcp_stream m_stream;
    std::shared_ptr<Server> m_server;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    Response m_response;
    std::list<Session*>::iterator m_entry;
    std::size_t m_lingered = 0;
    bool m_enrolled = false;
    bool m_closed = false;
    bool m_answering = false;
    bool m_granted = false;
};

void Server::on_accept(error_code error, tcp::socket socket)
{
    if (error == net::error::operation_aborted)
        return;
    if (error) {
        switch (classify_accept_error(error)) {
        case AcceptFailure::RetryNow:
            accept();
            return;
        case AcceptFailure::RetryLater:
            m_backoff.expires_after(accept_backoff);
            m_backoff.async_wait([self = shared_from_this()](error_code waited) {
                if (waited != net::error::operation_aborted)
                    self->accept();
            });
            return;
        case AcceptFailure::Permanent:
            log_havrel("HTTP server error: " + error.message());
            return;
        }
    }
    if (make_room()) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), shared_from_this())->start();
    } else {
        error_code ignored;
        socket.close(ignored);
    }
    accept();
}

// At the cap the oldest connection that waits for request bytes makes way, so a
// flood of idle or slow connections cannot lock real clients out.
bool Server::make_room()
{
    if (m_sessions.size() < m_limits.max_connections)
        return true;
    auto victim = std::find_if(m_sessions.begin(), m_sessions.end(), [](Session* s) { return !s->answering(); });
    if (victim == m_sessions.end())
        return false;
    (*victim)->close();
    return m_sessions.size() < m_limits.max_connections;
}

// The thread's task: bind, report, serve until the io_context stops or accepting
// fails for good.
void run_http_server(
    net::io_context& io, HttpState state, uint16_t port, HttpServerLimits limits, std::promise<Result<uint16_t>>& ready)
{
    auto server = std::make_shared<Server>(io, std::move(state), limits);
    auto bound = server->listen(port);
    if (!bound.ok()) {
        log_havrel("failed to bind HTTP: " + bound.error());
        ready.set_value(Error { bound.error() });
        return;
    }
    log_havrel("HTTP server listening on " + std::to_string(bound.value()));
    ready.set_value(bound.value());
    server->accept();
    server.reset();
    try {
        io.run();
    } catch (const std::exception& error) {
        log_havrel(std::string("HTTP server error: ") + error.what());
    }
}

} // namespace

struct HttpServer::Runtime {
    std::optional<net::io_context> io;
};

HttpServer::HttpServer(std::shared_ptr<Runtime> runtime, std::thread thread, uint16_t port)
    : m_runtime(std::move(runtime))
    , m_thread(std::move(thread))
    , m_port(port)
{
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpState state, uint16_t port, HttpServerLimits limits)
{
    auto runtime = std::make_shared<Runtime>();
    std::promise<Result<uint16_t>> ready;
    auto bound = ready.get_future();
    std::thread thread;
    try {
        thread = std::thread([runtime, state = std::move(state), port, limits, ready = std::move(ready)]() mutable {
            ::pthread_setname_np(::pthread_self(), "havrel.http");
            try {
                runtime->io.emplace(1);
            } catch (const std::exception& error) {
                log_havrel(std::string("http rt build: ") + error.what());
                ready.set_value(make_error(error.what()));
                return;
            }
            run_http_server(*runtime->io, std::move(state), port, limits, ready);
        });
    } catch (const std::system_error& error) {
        log_havrel(std::string("http rt build: ") + error.what());
        return make_error(error.what());
    }
    auto result = bound.get();
    if (!result.ok()) {
        thread.join();
        return Error { result.error() };
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(runtime), std::move(thread), result.value()));
}

HttpServer::~HttpServer()
{
    if (!m_thread.joinable())
        return;
    m_runtime->io->stop();
    m_thread.join();
}

void HttpServer::detach()
{
    if (m_thread.joinable())
        m_thread.detach();
}

} // namespace havrel
