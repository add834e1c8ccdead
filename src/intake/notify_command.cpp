// The notify command: option scan, the optional JSON body on standard input, and the one HTTP post.
#include "intake/notify_command.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/tcp_owner.h"
#include "intake/http_server.h"

namespace havrel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

} // namespace

NotifyOptions parse_notify_options(std::span<const std::string> args)
{
    NotifyOptions options;
    NotifyRequest& request = options.request;
    struct TextOption {
        std::string_view name;
        std::string NotifyRequest::*field;
    };
    static const TextOption text_options[] = {
        { "--status", &NotifyRequest::status },
        { "--msg", &NotifyRequest::msg },
        { "--sid", &NotifyRequest::sid },
        { "--subtitle", &NotifyRequest::subtitle },
        { "--excerpt", &NotifyRequest::excerpt },
        { "--repo-root", &NotifyRequest::repo_root },
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--json") {
            options.json = true;
            continue;
        }
        if (arg == "--claude-sid" || arg == "--codex-sid") {
            if (!has_value)
                continue;
            const std::string& value = args[++i];
            if (!value.empty())
                (arg == "--claude-sid" ? request.claude_session_id : request.codex_session_id) = value;
            continue;
        }
        for (const auto& option : text_options) {
            if (arg != option.name)
                continue;
            request.*option.field = has_value ? args[++i] : std::string {};
            break;
        }
    }
    return options;
}

Result<unsigned> post_notify_request(const NotifyRequest& request, uint16_t port, std::chrono::milliseconds timeout)
{
    try {
        net::io_context io { 1 };
        beast::tcp_stream stream(io);

        http::request<http::string_body> message { http::verb::post, "/notify", 11 };
        message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        message.set(http::field::content_type, json_content_type);
        message.body() = write_notify_request(request);
        message.prepare_payload();
        message.keep_alive(false);

        beast::flat_buffer buffer;
        http::response<http::string_body> answer;
        beast::error_code failure;
        // One expiry for every step: the stream fails whatever step is running, or
        // starts next, once the deadline has passed.
        stream.expires_after(timeout);
        stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), [&](beast::error_code error) {
            if (error) {
                failure = error;
                return;
            }
            // The body goes only to a listener of this user: another user may hold the port.
            if (!tcp_server_is_own_user(stream.socket().native_handle())) {
                failure = net::error::access_denied;
                stream.close();
                return;
            }
            http::async_write(stream, message, [&](beast::error_code error, std::size_t) {
                if (error) {
                    failure = error;
                    return;
                }
                http::async_read(
                    stream, buffer, answer, [&](beast::error_code error, std::size_t) { failure = error; });
            });
        });
        io.run();
        if (failure)
            return make_error(failure.message());
        return answer.result_int();
    } catch (const std::exception& error) {
        return make_error(error.what());
    }
}

void run_notify(std::span<const std::string> args)
{
    NotifyOptions options = parse_notify_options(args);
    if (options.json) {
        // A body that does not read as a request leaves the options' request in force.
        // A text longer than any body the agent accepts cannot be a request: reading
        // stops one chunk past that bound rather than waiting on an endless input.
        if (auto text = read_to_end(STDIN_FILENO, max_request_body_bytes)) {
            if (auto parsed = parse_notify_request(*text); parsed.ok())
                options.request = parsed.release_value();
        }
    }
    (void)post_notify_request(options.request, default_http_port);
}

} // namespace havrel
