// The walk of the usage scan over a log folder: the sorted walk's files, found with few system calls.
#include "integration/usage_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace havrel {

namespace {

// Entries of an open folder without "." and "..", in byte order of their names. Read
// with getdents64 on the folder's own descriptor: no second descriptor, no DIR.
std::vector<std::pair<std::string, unsigned char>> sorted_entries(int folder)
{
    std::vector<std::pair<std::string, unsigned char>> entries;
    alignas(8) char buffer[32768];
    while (true) {
        ssize_t n = ::getdents64(folder, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            entries.emplace_back(entry->d_name, entry->d_type);
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

UniqueFd open_folder(int at, const char* name, int flags)
{
    int fd;
    do {
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

void list_folder(int folder, const std::filesystem::path& path, const std::function<void(JsonlEntry&&)>& f)
{
    for (const auto& [name, type] : sorted_entries(folder)) {
        if (type == DT_LNK)
            continue;
        bool jsonl = type != DT_DIR && has_jsonl_extension(name);
        struct stat info { };
        if (type == DT_UNKNOWN || jsonl) {
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
        } else if (type == DT_DIR) {
            info.st_mode = S_IFDIR;
        } else {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            // Opened only while it still is a folder: a link put in its place is not followed.
            if (UniqueFd child = open_folder(folder, name.c_str(), O_NOFOLLOW))
                list_folder(child.get(), path / name, f);
        } else if (S_ISREG(info.st_mode) && jsonl) {
            f(JsonlEntry { path / name,
                { static_cast<uint64_t>(info.st_size), utc_from_unix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec) } });
        }
    }
}

} // namespace

void walk_log_files(const std::filesystem::path& root, const std::function<void(JsonlEntry&&)>& f)
{
    if (UniqueFd folder = open_folder(AT_FDCWD, root.c_str(), 0))
        list_folder(folder.get(), root, f);
}

std::vector<JsonlEntry> list_log_files(const std::filesystem::path& root)
{
    std::vector<JsonlEntry> out;
    walk_log_files(root, [&](JsonlEntry&& entry) { out.push_back(std::move(entry)); });
    return out;
}

} // namespace havrel
