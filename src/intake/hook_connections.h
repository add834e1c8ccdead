// The hook socket's connections, all served by one thread: each is read as its bytes arrive and handed on once it holds
// an event.
#pragma once

#include <memory>

#include "common/unique_fd.h"
#include "intake/socket_server.h"
#include "session/island_event.h"

namespace havrel {

// The body of the "island.accept" thread. Waits on the listener and on every
// connection still being read at once (epoll), so a new connection is taken at once
// however many others are open and idle. Connections from another user are closed
// unread. Each other connection is read as its bytes come, to one event:
// - an invalid, oversized or unfinished message (a receive error, or no complete
//   event within options.receive_timeout of the accept) closes it with nothing
//   queued or written;
// - otherwise the ids are normalised and the event queued; a "waiting_for_approval"
//   event with a tool_use_id has its connection stored in approvals first (closing
//   an older one under the same id), any other connection is closed.
// Held connections are no longer watched here, and there is no limit on them. At
// options.max_reading_connections connections being read, or when descriptors run
// out, the oldest connection being read is closed to make room for the new one.
// Transient accept errors with nothing to close back off briefly. At a permanent
// accept error writes "Island: accept error: <error>", closes the listener, and
// returns once the connections still being read are done.
void serve_hook_connections(UniqueFd listener, StatusEventSender sender, std::shared_ptr<PendingApprovals> approvals,
    const SocketServerOptions& options);

} // namespace havrel
