// The notify command: one notification for the running agent, posted to its loopback HTTP interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "intake/http_bodies.h"

namespace havrel {

// The whole exchange with the agent, connect to last answer byte.
inline constexpr std::chrono::milliseconds notify_timeout { std::chrono::seconds(2) };

struct NotifyOptions {
    NotifyRequest request;
    bool json = false; // "--json": a request read from standard input replaces `request`
};

// Scans the arguments after "notify". A text option takes the next argument (empty
// when it is the last one); "--claude-sid" and "--codex-sid" take the next argument
// when there is one and set their id only when it is not empty; a later option
// replaces an earlier value; anything else is skipped.
NotifyOptions parse_notify_options(std::span<const std::string> args);

// POSTs the request's written form to http://127.0.0.1:<port>/notify and waits for
// the whole answer, at most `timeout` from start to end. Returns the answer's status;
// an error when there is no listener, the listener belongs to another user (nothing is
// written to it), the exchange fails or the time runs out.
Result<unsigned> post_notify_request(
    const NotifyRequest& request, uint16_t port, std::chrono::milliseconds timeout = notify_timeout);

// The command: options, with "--json" the request from standard input when it reads
// as one, then one post to the agent's port. Prints nothing and reports nothing,
// whatever happens; the process then ends with status 0.
void run_notify(std::span<const std::string> args);

} // namespace havrel
