// The outside programs and short-lived threads of terminal control, planning and the
// appearance probe, behind small seams that tests replace with recorders.
#pragma once

#include <functional>
#include <memory>

#include <sys/types.h>

#include "common/process.h"
#include "common/result.h"

namespace havrel {

class ProgramRunner {
public:
    virtual ~ProgramRunner() = default;
    // Starts the command and waits for it (run_process). Called from worker threads.
    virtual Result<ProcessResult> run(const Command& command) = 0;
    // Starts the command and returns its pid at once; nobody waits for it
    // (spawn_detached).
    virtual Result<pid_t> spawn(const Command& command) = 0;
};

// The real process runner; lives for the whole process.
std::shared_ptr<ProgramRunner> system_program_runner();

// Starts `task` on an unnamed, detached thread. False when the system cannot start
// one; the task (and whatever it owns) is then destroyed unrun.
using ThreadStarter = std::function<bool(std::function<void()> task)>;
bool start_detached_thread(std::function<void()> task);

// The text of a path argument, made safe to follow an option or to stand as an
// operand: a relative path that begins with '-' gets "./" in front, so no program
// reads it as an option. Every other path is passed as written.
std::string path_operand(std::string_view path);

// Standard output decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::string utf8_replacing(std::string_view bytes);

} // namespace havrel
