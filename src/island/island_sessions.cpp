// Taking a frame's snapshot of the session store.
#include "island/island_sessions.h"

namespace havrel {

IslandSessions take_island_sessions(SessionStore& store)
{
    IslandSessions result;
    store.with_lock([&](StoreFields& fields) {
        result.all = fields.all_sessions;
        for (const SessionState& session : *result.all) {
            if (const auto* entry = find_token_history_entry(fields.token_histories, session))
                result.histories.emplace(entry->first, entry->second);
        }
    });
    return result;
}

} // namespace havrel
