// The agent's run function: the headless core of the idle tick.
#include "app/agent.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "intake/apply_events.h"
#include "intake/approval_watch.h"
#include "intake/island_event.h"
#include "intake/socket_server.h"
#include "session/session_file.h"
#include "session/store.h"

namespace havrel {

namespace {

constexpr auto tick_period = std::chrono::milliseconds(100);
constexpr auto sweep_period = std::chrono::seconds(2);

// Blocks SIGINT and SIGTERM in every thread started later, so the loop alone takes them.
sigset_t block_quit_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Waits one tick period; true when a quit signal arrived.
bool wait_for_quit(const sigset_t& set)
{
    timespec period { 0, std::chrono::duration_cast<std::chrono::nanoseconds>(tick_period).count() };
    int sig = sigtimedwait(&set, nullptr, &period);
    return sig == SIGINT || sig == SIGTERM;
}

} // namespace

void run_agent()
{
    const sigset_t quit_signals = block_quit_signals();
    const Clock& clock = system_clock();

    auto store = std::make_shared<SessionStore>(clock);
    load_sessions(*store);
    SessionSaver saver(*store);

    auto events = std::make_shared<StatusEventQueue>();
    auto approvals = std::make_shared<PendingApprovals>();
    (void)start_socket_server(StatusEventSender(events), approvals);

    ApprovalWatch watch;
    MonoTime last_sweep = clock.mono_now();
    while (!wait_for_quit(quit_signals)) {
        std::vector<std::string> applied_requests;
        for (auto& event : events->drain()) {
            if (event.status == waiting_for_approval_status && event.tool_use_id)
                applied_requests.push_back(*event.tool_use_id);
            apply_status_event(*store, event, clock.utc_now());
        }
        if (clock.mono_now() - last_sweep >= sweep_period) {
            last_sweep = clock.mono_now();
            store->sweep_sessions(nullptr, clock.utc_now());
        }
        watch.update(*store->all_sessions(), applied_requests, *approvals);
        saver.hand_off_if_due(DemoMode::Off);
    }
    saver.persist_sessions_if_dirty(DemoMode::Off);
}

} // namespace havrel
