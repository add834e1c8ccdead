// The parent chain and environment of a process, read from /proc.
#include "common/process_tree.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fcntl.h>

#include "common/fd_io.h"

namespace havrel {

namespace {

// A stat line is a few hundred bytes; an environment rarely reaches 64 KiB.
constexpr std::size_t max_stat_bytes = 4096;
constexpr std::size_t max_environ_bytes = 1 << 20;

// Builds /proc/<pid>/<leaf> and reads it whole; a process that has gone fails the open and gives
// none.
std::optional<std::string> read_proc_file(pid_t pid, const char* leaf, std::size_t max_bytes)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
    UniqueFd fd = open_fd(path.c_str(), O_RDONLY);
    if (!fd)
        return std::nullopt;
    auto text = read_to_end(fd.get(), max_bytes);
    // read_to_end stops once the bound is passed and then returns more than max_bytes, so an
    // overlong file counts as unreadable rather than being cut.
    if (!text || text->size() > max_bytes)
        return std::nullopt;
    return text;
}

} // namespace

std::optional<std::int32_t> parent_pid_of_stat(std::string_view stat)
{
    // "<pid> (<comm>) <state> <ppid> ..."
    auto close = stat.rfind(')');
    // The name may itself hold ')', so only the last one ends it; e.g. "42 (a) b) S 7 ..." has the
    // name "a) b" and parent 7. A blank, the state letter and a blank must follow it.
    if (close == std::string_view::npos || close + 3 >= stat.size())
        return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // rest begins with the blank, the one-letter state and another blank; dropping those three
    // leaves the parent pid's digits first.
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ')
        return std::nullopt;
    rest.remove_prefix(3);
    std::int32_t ppid = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    // from_chars stops at the blank after the number, so later fields are ignored; an empty or
    // negative number gives none.
    if (error != std::errc() || end == rest.data() || ppid < 0)
        return std::nullopt;
    return ppid;
}

std::optional<std::uint64_t> start_time_of_stat(std::string_view stat)
{
    // After the name: state (field 3), then fields 4 to 21, then starttime (field 22).
    constexpr int fields_before_start = 19;
    auto close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Each pass drops one field but keeps the blank before the next, since the search starts at
    // index 1 to step over it; after 19 passes (fields 3 to 21) rest reads " <field 22> ...". A
    // text that ends sooner gives none.
    for (int skipped = 0; skipped < fields_before_start; ++skipped) {
        auto blank = rest.find(' ', 1);
        if (blank == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(blank);
    }
    if (rest.empty() || rest.front() != ' ')
        return std::nullopt;
    rest.remove_prefix(1);
    std::uint64_t start = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
    // The number must end the text or be followed by a blank, so a field such as "12x" is refused.
    if (error != std::errc() || end == rest.data() || (end != rest.data() + rest.size() && *end != ' '))
        return std::nullopt;
    return start;
}

std::optional<std::uint64_t> process_start_time(pid_t pid)
{
    auto stat = read_proc_file(pid, "stat", max_stat_bytes);
    return stat ? start_time_of_stat(*stat) : std::nullopt;
}

std::vector<std::int32_t> process_children(pid_t pid)
{
    constexpr std::size_t max_children_bytes = 1 << 16;
    std::vector<std::int32_t> children;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // Each thread lists only the children it started, so every task folder is read; an error while
    // listing ends the loop and keeps what was gathered.
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        UniqueFd fd = open_fd((it->path() / "children").c_str(), O_RDONLY);
        auto text = fd ? read_to_end(fd.get(), max_children_bytes) : std::nullopt;
        if (!text)
            continue;
        std::string_view rest = *text;
        // The file holds pids separated by blanks and line feeds; parsing stops at the first text
        // that is not a number.
        while (!rest.empty()) {
            std::int32_t child = 0;
            auto [end_of_number, failed] = std::from_chars(rest.data(), rest.data() + rest.size(), child);
            if (failed != std::errc())
                break;
            children.push_back(child);
            rest.remove_prefix(static_cast<std::size_t>(end_of_number - rest.data()));
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n'))
                rest.remove_prefix(1);
        }
    }
    return children;
}

std::optional<std::string> process_cwd(pid_t pid)
{
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    if (error)
        return std::nullopt;
    return target.string();
}

std::optional<std::string> current_boot_id()
{
    constexpr std::size_t max_boot_id_bytes = 64;
    UniqueFd fd = open_fd("/proc/sys/kernel/random/boot_id", O_RDONLY);
    if (!fd)
        return std::nullopt;
    auto text = read_to_end(fd.get(), max_boot_id_bytes);
    if (!text)
        return std::nullopt;
    // Trailing line feeds and blanks are dropped so the id compares as plain text.
    while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
        text->pop_back();
    if (text->empty() || text->size() > max_boot_id_bytes)
        return std::nullopt;
    return text;
}

namespace {

// The walk of process_ancestors. With starts, each ancestor's start time comes from the stat
// read for its parent; the last of a chain cut at max takes one read more.
std::vector<ProcessAncestor> walk_ancestors(pid_t pid, std::size_t max, bool with_starts)
{
    std::vector<ProcessAncestor> chain;
    std::int32_t current = static_cast<std::int32_t>(pid);
    for (;;) {
        // Traced for max 2 with starts: the first read gives parent A; the second gives A's start
        // and parent B; with 2 entries the loop reads B's stat once more for B's start, then
        // stops. With max 0 nothing is read and the chain is empty.
        const bool full = chain.size() >= max;
        if (full && (!with_starts || chain.empty()))
            break;
        auto stat = read_proc_file(current, "stat", max_stat_bytes);
        // The stat just read belongs to the newest ancestor, so its start time goes to
        // chain.back(); none when that process has gone.
        if (with_starts && !chain.empty())
            chain.back().start = stat ? start_time_of_stat(*stat) : std::nullopt;
        if (full)
            break;
        auto parent = stat ? parent_pid_of_stat(*stat) : std::nullopt;
        // A parent of 1 or 0 ends the walk, so neither pid is ever in the chain.
        if (!parent || *parent <= 1)
            break;
        // A parent already in the chain means the links loop; stopping keeps the walk finite.
        if (std::any_of(chain.begin(), chain.end(), [&](const ProcessAncestor& seen) { return seen.pid == *parent; }))
            break;
        chain.push_back({ .pid = *parent });
        current = *parent;
    }
    return chain;
}

} // namespace

std::vector<std::int32_t> process_ancestors(pid_t pid, std::size_t max)
{
    std::vector<std::int32_t> pids;
    for (const ProcessAncestor& ancestor : walk_ancestors(pid, max, false))
        pids.push_back(ancestor.pid);
    return pids;
}

std::vector<ProcessAncestor> process_ancestors_with_starts(pid_t pid, std::size_t max)
{
    return walk_ancestors(pid, max, true);
}

std::optional<std::string> process_environment_value(pid_t pid, std::string_view name)
{
    auto environ = read_proc_file(pid, "environ", max_environ_bytes);
    if (!environ)
        return std::nullopt;
    std::string_view rest = *environ;
    while (!rest.empty()) {
        // Entries are separated by NUL bytes; the last may lack its NUL, then find gives npos and
        // substr takes the rest.
        auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        // The name must be followed directly by '=', so looking up PATH does not match PATHX=...;
        // the first matching entry wins.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace havrel
