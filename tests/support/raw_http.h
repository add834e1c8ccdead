// A raw HTTP/1.1 client over loopback TCP for tests: exact request bytes out, exact answer bytes in.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace havrel::testing {

// Bounds every wait, so a fault fails the test instead of hanging it. No assertion
// depends on how long anything takes.
inline constexpr std::chrono::milliseconds raw_http_wait_bound { std::chrono::seconds(10) };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Connects to 127.0.0.1:port (with AF_INET6, to [::1]:port), with the given socket or a
// new one; empty when the connection is refused.
inline UniqueFd connect_loopback(uint16_t port, UniqueFd fd = {}, int family = AF_INET)
{
    if (!fd)
        fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    int connected = -1;
    if (family == AF_INET6) {
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (connected != 0)
        return {};
    return fd;
}

// Sends every byte; false when the peer is gone.
using havrel::send_all;

struct ReadResult {
    std::string bytes;
    bool closed = false; // end-of-file or reset seen
    bool reset = false; // the connection was reset
    bool timed_out = false; // the wait bound passed first
};

// Reads until the peer closes or resets the connection, or the bound passes.
inline ReadResult read_until_closed(int fd, std::chrono::milliseconds bound = raw_http_wait_bound)
{
    ReadResult result;
    auto deadline = std::chrono::steady_clock::now() + bound;
    char chunk[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            return result;
        }
        pollfd watched { fd, POLLIN, 0 };
        int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            result.timed_out = true;
            return result;
        }
        ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0) {
            result.closed = true;
            result.reset = received < 0;
            return result;
        }
        result.bytes.append(chunk, static_cast<std::size_t>(received));
    }
}

// True when the connection is still open: no end-of-file or reset is waiting.
inline bool still_open(int fd)
{
    pollfd watched { fd, POLLIN, 0 };
    if (::poll(&watched, 1, 0) <= 0)
        return true;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

inline std::string ascii_lowered(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// One parsed answer. Header names keep their case as sent.
struct RawReply {
    bool parsed = false;
    int status = 0;
    HeaderList headers;
    std::string body;

    // The first value under the name (compared without case); none when absent.
    std::optional<std::string> header(std::string_view name) const
    {
        for (const auto& [key, value] : headers) {
            if (ascii_lowered(key) == ascii_lowered(name))
                return value;
        }
        return std::nullopt;
    }
};

// Splits `raw` into the answers it holds, in order. The body of each is what its
// Content-Length gives (all the rest when it has none); `head` answers have none.
inline std::vector<RawReply> parse_replies(std::string_view raw, bool head = false)
{
    std::vector<RawReply> replies;
    while (!raw.empty()) {
        RawReply reply;
        auto end = raw.find("\r\n\r\n");
        if (end == std::string_view::npos || raw.substr(0, 5) != "HTTP/")
            break;
        std::string_view head_text = raw.substr(0, end);
        raw.remove_prefix(end + 4);
        auto line_end = head_text.find("\r\n");
        std::string_view status_line = head_text.substr(0, line_end);
        if (status_line.size() < 12)
            break;
        reply.status = std::stoi(std::string(status_line.substr(9, 3)));
        std::string_view fields
            = line_end == std::string_view::npos ? std::string_view {} : head_text.substr(line_end + 2);
        while (!fields.empty()) {
            auto next = fields.find("\r\n");
            std::string_view line = fields.substr(0, next);
            fields = next == std::string_view::npos ? std::string_view {} : fields.substr(next + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        std::size_t length = raw.size();
        if (head)
            length = 0;
        else if (auto declared = reply.header("Content-Length"))
            length = std::min<std::size_t>(std::stoul(*declared), raw.size());
        reply.body = std::string(raw.substr(0, length));
        raw.remove_prefix(length);
        reply.parsed = true;
        replies.push_back(std::move(reply));
    }
    return replies;
}

// The request's bytes: request line, Host (left out when empty), the given headers,
// Content-Length when there is a body, and "Connection: close" unless `keep_alive`.
inline std::string http_request(std::string_view method, std::string_view target, std::string_view host,
    const HeaderList& headers = {}, std::optional<std::string_view> body = std::nullopt, bool keep_alive = false)
{
    std::string text;
    text += method;
    text += ' ';
    text += target;
    text += " HTTP/1.1\r\n";
    if (!host.empty())
        text += "Host: " + std::string(host) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (body)
        text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    if (!keep_alive)
        text += "Connection: close\r\n";
    text += "\r\n";
    if (body)
        text += *body;
    return text;
}

struct Exchange {
    ReadResult read;
    RawReply reply; // parsed == false when no answer came
};

// Connects (with the given socket or a new one), sends the bytes, reads until the
// server closes.
inline Exchange http_exchange(
    uint16_t port, std::string_view request, bool head = false, UniqueFd socket = {}, int family = AF_INET)
{
    Exchange result;
    UniqueFd fd = connect_loopback(port, std::move(socket), family);
    if (!fd)
        return result;
    send_all(fd.get(), request);
    result.read = read_until_closed(fd.get());
    auto replies = parse_replies(result.read.bytes, head);
    if (!replies.empty())
        result.reply = std::move(replies.front());
    return result;
}

} // namespace havrel::testing
