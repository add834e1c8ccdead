// The agent's run function: the headless core of the idle tick.
#include "app/agent.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <signal.h>

#include "common/clock.h"
#include "intake/apply_events.h"
#include "intake/approval_watch.h"
#include "intake/http_server.h"
#include "intake/island_event.h"
#include "intake/socket_server.h"
#include "integration/activity_scan.h"
#include "integration/codex_log_monitor.h"
#include "integration/token_accounting.h"
#include "integration/usage_scan.h"
#include "session/session_file.h"
#include "session/store.h"

namespace havrel {

namespace {

constexpr auto tick_period = std::chrono::milliseconds(100);
constexpr auto sweep_period = std::chrono::seconds(2);
constexpr auto usage_period = std::chrono::seconds(15);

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

// Applies what the headless agent can of a control command, in arrival order.
void apply_control_command(const ControlCommand& command, SessionStore& store, SessionSaver& saver, const Clock& clock)
{
    if (const auto* notify = std::get_if<ControlCommand::Notify>(&command.value)) {
        apply_notify_request(store, notify->request, clock.utc_now());
    } else if (std::holds_alternative<ControlCommand::ClearSessions>(command.value)) {
        store.clear_sessions();
        saver.remove_file();
    }
    // Tabs, the reloads and UninstallHooks act on state the application shell owns
    // (tab store, hot keys, renderers, planning, install marker); the shell applies
    // them. Here they are taken off the queue and dropped.
}

} // namespace

void run_agent()
{
    const sigset_t quit_signals = block_quit_signals();
    const Clock& clock = system_clock();

    auto store = std::make_shared<SessionStore>(clock);
    load_sessions(*store);
    SessionSaver saver(*store);

    auto commands = std::make_shared<ControlCommandQueue>();
    auto events = std::make_shared<StatusEventQueue>();
    // Written by the island window once it exists; until then GET "/window-frame"
    // answers {"ok":false}.
    auto window_frame = std::make_shared<WindowFrameSlot>();
    auto terminal_panes = std::make_shared<TerminalPaneCache>();
    // A failure has been written to standard error; the agent runs on without HTTP.
    if (auto http
        = HttpServer::start({ ControlCommandSender(commands), window_frame, terminal_panes }, default_http_port);
        http.ok())
        http.value()->detach();

    auto approvals = std::make_shared<PendingApprovals>();
    (void)start_socket_server(StatusEventSender(events), approvals);

    std::thread([sender = StatusEventSender(events)] { run_codex_log_monitor(sender); }).detach();

    // Demo mode belongs to the application shell; until it exists the agent runs outside it.
    auto demo = std::make_shared<DemoFlag>(false);
    if (!demo->load()) {
        auto found = scan_active_transcripts(activity_startup_window);
        if (!found.empty())
            apply_scanned_sessions(*store, found);
    }
    std::thread([demo, store] { usage_activity_loop(demo, store); }).detach();
    std::thread([demo, store] { token_accounting_thread(demo, store); }).detach();

    // Read by the island once it exists.
    auto usage_slot = std::make_shared<UsageSlot>();
    auto usage_state = std::make_shared<UsageWorkerState>(clock);

    ApprovalWatch watch;
    MonoTime last_sweep = clock.mono_now();
    // The first tick starts a usage run at once.
    MonoTime last_usage = clock.mono_now() - usage_period;
    while (!wait_for_quit(quit_signals)) {
        for (const auto& command : commands->drain())
            apply_control_command(command, *store, saver, clock);
        std::vector<std::string> applied_requests;
        for (auto& event : events->drain()) {
            if (event.status == waiting_for_approval_status && event.tool_use_id)
                applied_requests.push_back(*event.tool_use_id);
            apply_status_event(*store, event, clock.utc_now());
        }
        if (!demo->load() && clock.mono_now() - last_usage >= usage_period) {
            last_usage = clock.mono_now();
            start_usage_worker(usage_state, usage_slot);
        }
        if (clock.mono_now() - last_sweep >= sweep_period) {
            last_sweep = clock.mono_now();
            store->sweep_sessions(nullptr, clock.utc_now());
        }
        watch.update(*store->all_sessions(), applied_requests, *approvals);
        if (!demo->load())
            release_abandoned_approvals(*approvals, *store);
        saver.hand_off_if_due(DemoMode::Off);
    }
    saver.persist_sessions_if_dirty(DemoMode::Off);
}

} // namespace havrel
