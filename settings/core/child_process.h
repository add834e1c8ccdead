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

} // namespace havrel::settings
