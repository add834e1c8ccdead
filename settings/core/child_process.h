// Runs an outside program and collects its standard output: posix_spawn with an argv
// vector, never a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace havrel::settings {

// Starts `program` (an absolute path; PATH is not searched) with `args`, standard input
// from /dev/null, and reads its standard output while waiting for it to end, so a large
// output never stalls it; standard error is read and dropped for the same reason. Only
// descriptors 0-2 are passed on. The output is returned once the child has ended
// (whatever its status); none when it cannot be started.
std::optional<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args);

// Starts `program` (an absolute path) with `args` and returns at once: standard input,
// output and error on /dev/null, only descriptors 0-2 passed on. The child is reaped
// when it ends, so none is left behind as a zombie. False when it cannot be started.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

// The first executable regular file named `name` in the absolute entries of $PATH
// (relative entries, the empty one included, are skipped); none when there is none.
std::optional<std::string> findOnPath(const std::string& name);

} // namespace havrel::settings
