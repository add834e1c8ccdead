// Reading other processes of this user through /proc: the parent chain and one variable of
// a process's environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace havrel {

// The parent of `pid`, its parent and so on, nearest first, at most `max` of them; the
// chain ends before pid 1 (or 0), at a process that cannot be read, or at a loop. Each step
// reads /proc/<pid>/stat once.
std::vector<std::int32_t> process_ancestors(pid_t pid, std::size_t max);

// An ancestor and when it started (process_start_time's value; none when unread).
struct ProcessAncestor {
    std::int32_t pid = 0;
    std::optional<std::uint64_t> start {};

    bool operator==(const ProcessAncestor&) const = default;
};

// process_ancestors with each one's start time, taken from the same reads of
// /proc/<pid>/stat (one more when the chain is cut at `max`).
std::vector<ProcessAncestor> process_ancestors_with_starts(pid_t pid, std::size_t max);

// When a process started: field 22 of /proc/<pid>/stat, in clock ticks after boot; none
// when the process does not exist (any more) or its stat cannot be read.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// The start field of a /proc/<pid>/stat text; none when the text has no such field.
std::optional<std::uint64_t> start_time_of_stat(std::string_view stat);

// The children of a process (of all its threads, /proc/<pid>/task/*/children); empty when
// they cannot be read.
std::vector<std::int32_t> process_children(pid_t pid);

// A process's working folder (/proc/<pid>/cwd); none when it cannot be read.
std::optional<std::string> process_cwd(pid_t pid);

// This boot's id (/proc/sys/kernel/random/boot_id, without its line feed); none when it
// cannot be read.
std::optional<std::string> current_boot_id();

// The value of `name` in the environment a process started with (/proc/<pid>/environ);
// none when it is not set or the file cannot be read (another user's process).
std::optional<std::string> process_environment_value(pid_t pid, std::string_view name);

// The parent pid field of a /proc/<pid>/stat text (the name in parentheses may hold any
// byte, so the field is found after the last ')'); none when the text has no such field.
std::optional<std::int32_t> parent_pid_of_stat(std::string_view stat);

} // namespace havrel
