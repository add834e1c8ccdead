// Helper programs of the tests that say on their standard output when they are ready (Xvfb's
// display number, the test window's boxes), and their end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include "common/process.h"
#include "common/result.h"

namespace havrel::testing {

struct ChildLine {
    Child child;
    std::optional<std::string> line; // before the first newline; none when the output closed or the bound passed first
};

// Starts the command with its standard output on a pipe and reads that for at most `bound`,
// until the first newline.
Result<ChildLine> spawn_for_first_line(Command command, std::chrono::milliseconds bound);

// SIGTERM to the child, then its status reaped.
void terminate_and_reap(pid_t pid);

} // namespace havrel::testing
