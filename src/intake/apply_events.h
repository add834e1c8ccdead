// The rules by which status events, notify requests and transcript activity change the session store.
#pragma once

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/time.h"
#include "intake/http_bodies.h"
#include "intake/island_event.h"
#include "session/store.h"

namespace havrel {

// One piece of transcript activity found by the scanning threads.
struct ScannedSession {
    std::string session_id; // Claude or Codex session id of the transcript
    std::string cwd; // may be empty
    UtcTime last_event {}; // time of the transcript's last event
    bool is_codex = false; // from a Codex rollout log rather than a Claude Code transcript
    bool active = false; // the last events show the agent working

    bool operator==(const ScannedSession&) const = default;
};

// Applies one hook or log-monitor event. Holds the store's lock throughout and
// ends with a rebuild, a prune and the changed mark. Ids in the event are expected
// in the case the socket reader gives them; an empty agent id counts as absent.
void apply_status_event(SessionStore& store, const IslandEvent& event, UtcTime now);

// Applies one notify request (the sid's and agent ids' case is normalised here).
// Holds the store's lock throughout and ends like apply_status_event.
void apply_notify_request(SessionStore& store, const NotifyRequest& request, UtcTime now);

// Merges transcript activity under one lock; rebuilds, prunes and marks the store
// changed only when some record changed a session.
void apply_scanned_sessions(SessionStore& store, const std::vector<ScannedSession>& sessions);

} // namespace havrel
