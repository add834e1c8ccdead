// The loopback HTTP server: the listener, bounded connections, the CORS headers and the thread.
#include "intake/http_server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <pthread.h>

#include "common/accept_error.h"
#include "common/log.h"
#include "common/tcp_owner.h"
#include "intake/http_routes.h"

namespace havrel {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto accept_backoff = std::chrono::milliseconds(100);
// After a final answer the rest of the request is read away before the close, so
// the client reads the answer rather than a reset; this bounds that wait.
constexpr auto linger_timeout = std::chrono::seconds(2);
constexpr std::size_t linger_max_bytes = 2 * max_request_body_bytes;
constexpr std::size_t read_chunk_bytes = 8192;

AcceptFailure classify_accept_error(const error_code& error)
{
    if (error.category() != boost::system::system_category())
        return AcceptFailure::Permanent;
    return havrel::classify_accept_error(error.value());
}

class Session;

// Whose socket is at the other end of a connection.
enum class Peer {
    OwnUser,
    OtherUser, // or one that cannot be found out
};

// The listeners, 127.0.0.1 and [::1] on one port, and the register of open connections,
// oldest first. A listener that cannot be bound is tried again until it is, so that a
// port another program held at the start comes back, and [::1] is not left to another
// user where this one can have it.
class Server : public std::enable_shared_from_this<Server> {
public:
    Server(net::io_context& io, HttpState state, HttpServerLimits limits)
        : m_v4(io)
        , m_v6(io)
        , m_v4_backoff(io)
        , m_v6_backoff(io)
        , m_retry(io)
        , m_state(std::move(state))
        , m_limits(limits)
    {
    }

    // Binds both listeners once: the port bound on 127.0.0.1 (the one asked for, or
    // with 0 the one the system chose), or the error. Failures are written once each.
    Result<uint16_t> listen(uint16_t port)
    {
        m_port = port;
        set_hosts(port);
        if (auto error = bind_v4())
            return make_error(error.message());
        bind_v6();
        return m_port;
    }

    // Serves what is bound and, with a retry period, tries the rest again until it is bound.
    void start()
    {
        if (m_v4.is_open())
            accept(m_v4);
        if (m_v6.is_open())
            accept(m_v6);
        schedule_retry();
    }

    const HttpState& state() const { return m_state; }
    const HttpServerLimits& limits() const { return m_limits; }
    std::span<const std::string> hosts() const { return m_hosts; }

    std::list<Session*>::iterator enroll(Session* session) { return m_sessions.insert(m_sessions.end(), session); }
    void withdraw(std::list<Session*>::iterator entry) { m_sessions.erase(entry); }

private:
    // What was last written about a listener, so that a failure that repeats is written once.
    struct BindState {
        std::string reported;
        bool given_up = false; // no such address here: nobody can take it either
    };
    static constexpr std::size_t v4_state = 0;
    static constexpr std::size_t v6_state = 1;

    void set_hosts(uint16_t port)
    {
        const std::string p = std::to_string(port);
        m_hosts = { "127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p };
    }

    error_code bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint)
    {
        error_code error;
        acceptor.open(endpoint.protocol(), error);
        if (!error && endpoint.address().is_v6())
            acceptor.set_option(net::ip::v6_only(true), error);
        if (!error)
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error)
            acceptor.bind(endpoint, error);
        if (!error)
            acceptor.listen(net::socket_base::max_listen_connections, error);
        if (error) {
            error_code ignored;
            acceptor.close(ignored);
        }
        return error;
    }

    void report(std::size_t which, const std::string& line)
    {
        if (m_bind[which].reported == line)
            return;
        m_bind[which].reported = line;
        log_havrel(line);
    }

    // Binds 127.0.0.1 on m_port; once bound, its port (the one the system chose for 0) is
    // the port of the hosts and of [::1], and is written.
    error_code bind_v4()
    {
        if (auto error = bind(m_v4, tcp::endpoint(net::ip::address_v4::loopback(), m_port))) {
            report(v4_state, "failed to bind HTTP: " + error.message());
            return error;
        }
        error_code ignored;
        m_port = m_v4.local_endpoint(ignored).port();
        set_hosts(m_port);
        m_bind[v4_state].reported.clear();
        log_havrel("HTTP server listening on " + std::to_string(m_port));
        return {};
    }

    void bind_v6()
    {
        if (m_v6.is_open() || m_bind[v6_state].given_up)
            return;
        auto error = bind(m_v6, tcp::endpoint(net::ip::address_v6::loopback(), m_port));
        if (!error) {
            if (!m_bind[v6_state].reported.empty())
                log_havrel("HTTP server listening on [::1]:" + std::to_string(m_port));
            m_bind[v6_state].reported.clear();
            return;
        }
        if (error == net::error::address_family_not_supported
            || error == boost::system::errc::make_error_code(boost::system::errc::address_not_available)) {
            m_bind[v6_state].given_up = true; // no IPv6 loopback on this machine
            return;
        }
        report(v6_state, "failed to bind HTTP on [::1]: " + error.message());
    }

    void schedule_retry()
    {
        const bool pending = !m_v4.is_open() || (!m_v6.is_open() && !m_bind[v6_state].given_up);
        if (!pending || !m_limits.bind_retry)
            return;
        m_retry.expires_after(*m_limits.bind_retry);
        m_retry.async_wait([self = shared_from_this()](error_code waited) {
            if (waited != net::error::operation_aborted)
                self->retry();
        });
    }

    void retry()
    {
        if (!m_v4.is_open() && !bind_v4())
            accept(m_v4);
        if (m_v4.is_open() && !m_v6.is_open()) {
            bind_v6();
            if (m_v6.is_open())
                accept(m_v6);
        }
        schedule_retry();
    }

    void accept(tcp::acceptor& acceptor)
    {
        acceptor.async_accept(beast::bind_front_handler(&Server::on_accept, shared_from_this(), std::ref(acceptor)));
    }

    void on_accept(tcp::acceptor& acceptor, error_code error, tcp::socket socket);
    bool make_room();

    tcp::acceptor m_v4;
    tcp::acceptor m_v6;
    // Each listener waits apart after an accept error that passes.
    net::steady_timer m_v4_backoff;
    net::steady_timer m_v6_backoff;
    net::steady_timer m_retry;
    std::array<BindState, 2> m_bind;
    uint16_t m_port = 0;
    HttpState m_state;
    HttpServerLimits m_limits;
    std::array<std::string, 3> m_hosts;
    std::list<Session*> m_sessions;
};

enum class After {
    KeepOpen, // wait for the next request on the connection
    Close, // read away what the client still sends, then close
};

// One connection: requests are read and answered one at a time, in order.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<Server> server, Peer peer)
        : m_stream(std::move(socket))
        , m_server(std::move(server))
        , m_peer(peer)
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
        const HttpRequest& request = m_parser->get();
        // Another user's request is answered before its body is read.
        if (m_peer == Peer::OtherUser) {
            answer(text_answer(http::status::forbidden, request.version(), "not the agent's user"), After::Close);
            return;
        }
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
        HttpRequest request = m_parser->release();
        m_parser.reset();
        HttpResponse response = dispatch(request, m_server->state());
        answer(std::move(response), request.keep_alive() ? After::KeepOpen : After::Close,
            request.method() == http::verb::head);
    }

    HttpResponse body_too_large() const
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

    void answer(HttpResponse response, After after, bool head = false)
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
    HttpResponse m_response;
    std::list<Session*>::iterator m_entry;
    std::size_t m_lingered = 0;
    Peer m_peer;
    bool m_enrolled = false;
    bool m_closed = false;
    bool m_answering = false;
    bool m_granted = false;
};

void Server::on_accept(tcp::acceptor& acceptor, error_code error, tcp::socket socket)
{
    if (error == net::error::operation_aborted)
        return;
    if (error) {
        switch (classify_accept_error(error)) {
        case AcceptFailure::RetryNow:
            accept(acceptor);
            return;
        case AcceptFailure::RetryLater: {
            net::steady_timer& backoff = &acceptor == &m_v4 ? m_v4_backoff : m_v6_backoff;
            backoff.expires_after(accept_backoff);
            backoff.async_wait([self = shared_from_this(), &acceptor](error_code waited) {
                if (waited != net::error::operation_aborted)
                    self->accept(acceptor);
            });
            return;
        }
        case AcceptFailure::Permanent:
            log_havrel("HTTP server error: " + error.message());
            return;
        }
    }
    if (make_room()) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Asked at once, while the peer's socket is surely in the kernel's table.
        Peer peer = tcp_peer_is_own_user(socket.native_handle()) ? Peer::OwnUser : Peer::OtherUser;
        std::make_shared<Session>(std::move(socket), shared_from_this(), peer)->start();
    } else {
        error_code ignored;
        socket.close(ignored);
    }
    accept(acceptor);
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
// fails for good. Without a retry period a failed bind ends it.
void run_http_server(
    net::io_context& io, HttpState state, uint16_t port, HttpServerLimits limits, std::promise<Result<uint16_t>>& ready)
{
    auto server = std::make_shared<Server>(io, std::move(state), limits);
    auto bound = server->listen(port);
    if (!bound.ok() && !limits.bind_retry) {
        ready.set_value(Error { bound.error() });
        return;
    }
    ready.set_value(bound.ok() ? bound.value() : port);
    server->start();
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
