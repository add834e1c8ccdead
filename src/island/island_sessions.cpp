// Taking a frame's snapshot of the session store.
#include "island/island_sessions.h"

namespace havrel {

IslandSessions take_island_sessions(SessionStore& store)
{
    SessionsWithHistories taken = store.sessions_with_histories();
    IslandSessions result;
    result.all = std::move(taken.all);
    result.histories = std::move(taken.histories);
    return result;
}

} // namespace havrel
