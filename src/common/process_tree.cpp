// The parent chain and environment of a process, read from /proc.
#include "common/process_tree.h"

#include <charconv>

#include <fcntl.h>

#include "common/fd_io.h"

namespace havrel {

namespace {

// A stat line is a few hundred bytes; an environment rarely reaches 64 KiB.
constexpr std::size_t max_stat_bytes = 4096;
constexpr std::size_t max_environ_bytes = 1 << 20;

std::optional<std::string> read_proc_file(pid_t pid, const char* leaf, std::size_t max_bytes)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
    UniqueFd fd = open_fd(path.c_str(), O_RDONLY);
    if (!fd)
        return std::nullopt;
    auto text = read_to_end(fd.get(), max_bytes);
    if (!text || text->size() > max_bytes)
        return std::nullopt;
    return text;
}

} // namespace

std::optional<std::int32_t> parent_pid_of_stat(std::string_view stat)
{
    // "<pid> (<comm>) <state> <ppid> ..."
    auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 3 >= stat.size())
        return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ')
        return std::nullopt;
    rest.remove_prefix(3);
    std::int32_t ppid = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (error != std::errc() || end == rest.data() || ppid < 0)
        return std::nullopt;
    return ppid;
}

std::vector<std::int32_t> process_ancestors(pid_t pid, std::size_t max)
{
    std::vector<std::int32_t> chain;
    std::int32_t current = static_cast<std::int32_t>(pid);
    while (chain.size() < max) {
        auto stat = read_proc_file(current, "stat", max_stat_bytes);
        auto parent = stat ? parent_pid_of_stat(*stat) : std::nullopt;
        if (!parent || *parent <= 1)
            break;
        for (std::int32_t seen : chain) {
            if (seen == *parent)
                return chain;
        }
        chain.push_back(*parent);
        current = *parent;
    }
    return chain;
}

std::optional<std::string> process_environment_value(pid_t pid, std::string_view name)
{
    auto environ = read_proc_file(pid, "environ", max_environ_bytes);
    if (!environ)
        return std::nullopt;
    std::string_view rest = *environ;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace havrel
