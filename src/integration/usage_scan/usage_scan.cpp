// The usage scan: a per-file record cache over the logs, the Claude block and Codex meters, and the usage worker.
// A run over the cache is in usage_scan_run.cpp.
#include "integration/usage_scan/usage_scan.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace havrel {

std::optional<UsageSnapshot> compute_usage_snapshot(UsageFileCache& cache, const Clock& clock)
{
    return compute_usage_snapshot(cache, TranscriptRoots::from_environment(), clock.utc_now());
}

void UsageWorkerState::wait_idle() const
{
    while (running.load())
        running.wait(true);
}

bool start_usage_worker(const std::shared_ptr<UsageWorkerState>& state, const std::shared_ptr<UsageSlot>& slot)
{
    if (state->running.exchange(true))
        return false;
    try {
        std::thread(usage_snapshot_thread, state, slot).detach();
    } catch (const std::system_error&) {
        state->running = false;
        state->running.notify_all();
        return false;
    }
    return true;
}

void usage_snapshot_thread(std::shared_ptr<UsageWorkerState> state, std::shared_ptr<UsageSlot> slot)
{
    slot->store(compute_usage_snapshot(state->cache, state->clock));
    slot.reset();
    // Off the way to the snapshot: what the run's threads read with.
    state->cache.release_thread_room();
    // Kept alive until after the notice, so that a waiter sees a finished run.
    std::shared_ptr<UsageWorkerState> keep = std::move(state);
    keep->running = false;
    keep->running.notify_all();
}

} // namespace havrel
