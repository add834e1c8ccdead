// The island's click actions built so far: answering the first pending permission request
// from the approval card's Allow (or Open) and Deny buttons.
#pragma once

#include <cstdint>
#include <optional>

#include "session/session.h"

namespace havrel {

struct App;

// Allow (0x30000001): answers the first waiting request with allow, or, for one that cannot be
// answered from the island, brings its terminal forward. Deny (0x30000002): answers it with
// deny. Either way the session moves on to processing. Nothing when no request waits.
void answer_first_approval(App& app, bool allow);

} // namespace havrel
