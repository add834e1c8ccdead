// Headless plan updates: the plan-update command that a coding agent's Stop hook
// runs, the detached claude or codex run it starts, and the plan-update log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/program_runner.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "integration/planning/planning.h"

namespace havrel {

enum class PlanSource { Claude, Codex };

// "claude" or "codex".
std::string_view plan_source_word(PlanSource source);

inline constexpr std::string_view plan_update_env = "HAVREL_PLAN_UPDATE";
inline constexpr std::string_view plan_update_log_fallback = "/tmp/havrel-plan-update.log";
// A log found larger than this when it is opened is moved to "<log>.1" (replacing
// the previous one) and started afresh, so it never grows much beyond twice this.
inline constexpr std::size_t plan_update_log_limit = std::size_t(4) << 20;

// The instructions for the headless run, 14 lines joined by line feeds.
std::string plan_update_prompt(const ProjectEntry& project);

// ~/.havrel/plan-update.log, or /tmp/havrel-plan-update.log without a home folder.
std::filesystem::path plan_update_log_path();

// Opens the log for appending: O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC, mode 0600, in
// ~/.havrel (made 0700). Refused unless it is a regular file of ours with one link;
// a symbolic link or another user's file at the /tmp fallback is never written.
Result<UniqueFd> open_plan_update_log();

// Appends "[<unix seconds>] <message>\n" in one write; failures are silent.
void append_plan_update_log(std::string_view message, const Clock& clock = system_clock());

struct PlanUpdateOptions {
    const Clock* clock = &system_clock();
    std::shared_ptr<ProgramRunner> runner = system_program_runner();
};

// `spawn_plan_update`: logs the firing, and unless a run for the same project still
// holds its lock (a logged skip), starts `claude` or `codex` detached with
// HAVREL_PLAN_UPDATE=1, standard input empty and its output appended to the log, and
// logs its pid or the failure. The run keeps the project's lock until it (and every
// process it leaves holding the lock descriptor) ends. Never waits and never fails.
void spawn_plan_update(
    PlanSource source, std::string_view root, const ProjectEntry& project, const PlanUpdateOptions& options = {});

// The last "--source" that has a value, when it is "claude" or "codex".
std::optional<PlanSource> plan_update_source(std::span<const std::string> args);

struct PlanUpdateTarget {
    std::string root;
    ProjectEntry project;

    bool operator==(const PlanUpdateTarget&) const = default;
};

// For a Stop or StopFailure payload whose "cwd" lies in a project with a plan file:
// the planning root and that project. None in every other case.
std::optional<PlanUpdateTarget> plan_update_target(std::string_view payload);

// The plan-update mode: source, HAVREL_PLAN_UPDATE, standard input, target, spawn.
// Ends quietly whenever a step finds nothing to do.
void run_plan_update_command(std::span<const std::string> args);

} // namespace havrel
