// Server of the HTTP load bench: the real loopback server, its command queue drained as the agent would.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "intake/http_bodies.h"
#include "intake/http_server.h"

namespace havrel {
namespace {

// Port 0 is passed as is to HttpServer::start; the port printed later is read back from the
// server.
struct SinkOptions {
    uint16_t port = 0;
    std::optional<std::string> expect_file;
};

// Every flag takes a value, so a flag in the last place yields nullopt and the usage text. A port
// is rejected when it is empty, has trailing characters (as in "80x", where end stops at 'x') or
// is above 65535. "-1" wraps to a huge value and is rejected too.
std::optional<SinkOptions> parse_options(int argc, char** argv)
{
    SinkOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        if (arg == "--port") {
            char* end = nullptr;
            unsigned long port = std::strtoul(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || port > 65535)
                return std::nullopt;
            options.port = static_cast<uint16_t>(port);
        } else if (arg == "--expect") {
            options.expect_file = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Reads the whole file as binary and parses it as a notify body. On failure it prints the reason
// and returns nullopt, which run turns into exit 2.
std::optional<NotifyRequest> read_expected_notify(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "http_sink: cannot read %s\n", file.c_str());
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto request = parse_notify_request(bytes);
    if (!request.ok()) {
        std::fprintf(stderr, "http_sink: %s is no notify body: %s\n", file.c_str(), request.error().c_str());
        return std::nullopt;
    }
    return request.release_value();
}

struct Tally {
    std::size_t notify = 0;
    std::size_t differing = 0; // notify commands that are not the expected request
    std::size_t other = 0;
};

// Commands other than Notify only count in `other`. Notify bodies are compared only when an
// expected one was given.
void drain(ControlCommandQueue& queue, const std::optional<NotifyRequest>& expected, Tally& tally)
{
    for (auto& command : queue.drain()) {
        auto* notify = std::get_if<ControlCommand::Notify>(&command.value);
        if (!notify) {
            ++tally.other;
            continue;
        }
        ++tally.notify;
        if (expected && notify->request != *expected)
            ++tally.differing;
    }
}

int run(int argc, char** argv)
{
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs("usage: http_sink [--port PORT] [--expect NOTIFY_BODY_FILE]\n", stderr);
        return 2;
    }
    std::optional<NotifyRequest> expected;
    if (options->expect_file) {
        expected = read_expected_notify(*options->expect_file);
        if (!expected)
            return 2;
    }

    // Blocked before the server thread starts, so it inherits the mask and the
    // signals reach only the sigtimedwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The same queue is held by the sender inside HttpState and drained by this thread.
    auto queue = std::make_shared<ControlCommandQueue>();
    // A frame as the main thread applies it: snapped to the pixel grid of a 2x display.
    auto frame = std::make_shared<WindowFrameSlot>();
    // Set before the server starts, so the slot already holds a frame when the first request
    // arrives.
    frame->set(WindowFrame { .x = 612.0f, .y = 1079.5f, .w = 696.0f, .h = 37.5f, .scale = 2.0f });
    HttpState state { ControlCommandSender(queue), frame, std::make_shared<TerminalPaneCache>() };
    auto server = HttpServer::start(std::move(state), options->port);
    if (!server.ok())
        return 3;
    // The load side reads the port from this line. The flush is needed because stdout may be a
    // pipe and fully buffered.
    std::printf("port %u\n", static_cast<unsigned>(server.value()->port()));
    std::fflush(stdout);

    // Drains the queue every millisecond, about as often as a busy agent looks at it.
    Tally tally;
    const timespec poll_interval { 0, 1'000'000 };
    // sigtimedwait returns the signal number when a stop signal arrives. On the 1 ms timeout or an
    // interruption it returns -1, and the loop goes on.
    for (;;) {
        drain(*queue, expected, tally);
        if (sigtimedwait(&stop_signals, nullptr, &poll_interval) > 0)
            break;
    }
    // The server object is destroyed first; the drain after it takes whatever was queued up to
    // that point.
    server.value().reset();
    drain(*queue, expected, tally);

    std::printf("notify commands: %zu", tally.notify);
    if (expected)
        std::printf(", %zu differ from the expected one", tally.differing);
    std::printf("; other commands: %zu\n", tally.other);
    // Fails when any notify differed from the expected body or any other command arrived.
    // Receiving no notify at all still exits 0.
    return tally.differing == 0 && tally.other == 0 ? 0 : 1;
}

} // namespace
} // namespace havrel

int main(int argc, char** argv)
{
    return havrel::run(argc, argv);
}
