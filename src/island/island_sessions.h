// The sessions a frame of the island is built from: one snapshot of the store's sorted list and
// the token histories of those sessions, taken once per frame.
#pragma once

#include <memory>

#include "session/store.h"

namespace havrel {

// One empty list that every IslandSessions starts from.
inline const SessionListPtr& empty_island_list()
{
    static const SessionListPtr empty = std::make_shared<const SessionList>();
    return empty;
}

struct IslandSessions {
    SessionListPtr all = empty_island_list(); // snapshot order; never null
    TokenHistories histories; // under the store's keys (session, Claude or Codex id)

    const SessionList& list() const { return *all; }
    // The session's history by the store's key rule; null when it has none.
    const TokenHistory* history_for(const SessionState& session) const
    {
        return find_token_history(histories, session);
    }
};

// The store's shared sorted list and a copy of the histories of its sessions, taken in one
// short hold of the store's lock.
IslandSessions take_island_sessions(SessionStore& store);

} // namespace havrel
