// Where the coding agents keep their logs, which files count as logs, and a sorted walk over them.
#include "integration/logs/data_roots.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/home.h"
#include "common/unicode.h"
#include "integration/logs/jsonl.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

UtcTime modification_time(const struct stat& info)
{
    return utc_from_unix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// Entries of an open folder without "." and "..", in byte order of their names. Read
// with getdents64 on the folder's own descriptor: no second descriptor, no DIR.
std::vector<std::pair<std::string, unsigned char>> sorted_entries(int folder)
{
    std::vector<std::pair<std::string, unsigned char>> entries;
    alignas(8) char buffer[32768];
    while (true) {
        ssize_t n = retry_interrupted([&] { return ::getdents64(folder, buffer, sizeof buffer); });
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
    return open_fd_at(at, name, O_RDONLY | O_DIRECTORY | flags);
}

} // namespace

TranscriptRoots TranscriptRoots::from_environment()
{
    return { claude_project_roots(), codex_session_roots() };
}

fs::path expand_tilde(std::string_view text)
{
    if (text != "~" && !text.starts_with("~/"))
        return fs::path(text);
    auto home = home_dir();
    if (!home)
        return fs::path(text);
    if (text == "~")
        return *home;
    return *home / fs::path(text.substr(2));
}

void add_root(std::vector<fs::path>& roots, std::vector<std::string>& keys, const fs::path& candidate)
{
    std::error_code ec;
    if (!fs::is_directory(candidate, ec))
        return;
    fs::path real = fs::canonical(candidate, ec);
    std::string key = ec ? candidate.string() : real.string();
    if (std::find(keys.begin(), keys.end(), key) != keys.end())
        return;
    keys.push_back(std::move(key));
    roots.push_back(candidate);
}

std::vector<fs::path> claude_project_roots()
{
    std::vector<fs::path> roots;
    std::vector<std::string> keys;
    if (auto configured = utf8_env("CLAUDE_CONFIG_DIR"); configured && !configured->empty()) {
        std::string_view rest = *configured;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
            if (!piece.empty())
                add_root(roots, keys, expand_tilde(piece) / "projects");
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        if (!roots.empty())
            return roots;
    }
    auto home = home_dir();
    if (!home)
        return roots;
    fs::path config = *home / ".config";
    if (auto xdg = utf8_env("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        config = expand_tilde(*xdg);
    add_root(roots, keys, config / "claude" / "projects");
    add_root(roots, keys, *home / ".claude" / "projects");
    return roots;
}

std::vector<fs::path> codex_session_roots()
{
    std::vector<fs::path> roots;
    std::vector<std::string> keys;
    if (auto codex_home = utf8_env("CODEX_HOME"))
        add_root(roots, keys, expand_tilde(*codex_home) / "sessions");
    if (auto home = home_dir())
        add_root(roots, keys, *home / ".codex" / "sessions");
    return roots;
}

std::optional<std::string_view> file_extension(const fs::path& path)
{
    const std::string& text = path.native();
    std::string_view name = text;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name.empty() || name == "..")
        return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

std::string file_stem_text(const fs::path& path)
{
    std::string name = path.filename().native();
    if (auto extension = file_extension(path))
        name.resize(name.size() - extension->size() - 1);
    if (!is_valid_utf8(name))
        return {};
    return name;
}

bool has_jsonl_extension(const fs::path& path)
{
    auto extension = file_extension(path);
    return extension && *extension == "jsonl";
}

bool path_is_under(const fs::path& path, const fs::path& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue; // a trailing separator of the root
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

namespace {

bool is_subagent_transcript(const fs::path& transcript)
{
    fs::path folder = transcript.parent_path();
    return folder.filename() == "subagents" && !folder.parent_path().filename().empty();
}

} // namespace

std::string claude_transcript_session_key(const fs::path& transcript)
{
    if (is_subagent_transcript(transcript)) {
        std::string parent = transcript.parent_path().parent_path().filename().native();
        if (is_valid_utf8(parent) && parent != "." && parent != "..")
            return parent;
    }
    return file_stem_text(transcript);
}

fs::path claude_transcript_project_dir(const fs::path& transcript)
{
    if (is_subagent_transcript(transcript))
        return transcript.parent_path().parent_path().parent_path();
    return transcript.parent_path();
}

std::optional<FileInfo> file_info(const fs::path& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileInfo { static_cast<uint64_t>(info.st_size), modification_time(info) };
}

JsonlWalk::JsonlWalk(fs::path root, WalkLinks links)
    : m_root(std::move(root))
    , m_links(links)
{
}

bool JsonlWalk::linked_file(int folder, const char* name)
{
    struct stat info { };
    if (m_links != WalkLinks::FollowFiles || ::fstatat(folder, name, &info, 0) != 0 || !S_ISREG(info.st_mode))
        return false;
    m_info = FileInfo { static_cast<uint64_t>(info.st_size), modification_time(info) };
    return true;
}

void JsonlWalk::enter(UniqueFd fd, fs::path path)
{
    auto entries = sorted_entries(fd.get());
    m_stack.push_back(Folder { std::move(fd), std::move(path), std::move(entries), 0 });
}

std::optional<fs::path> JsonlWalk::next_path()
{
    if (!m_started) {
        m_started = true;
        if (UniqueFd root = open_folder(AT_FDCWD, m_root.c_str(), 0))
            enter(std::move(root), m_root);
    }
    m_info.reset();
    m_name = nullptr;
    while (!m_stack.empty()) {
        Folder& top = m_stack.back();
        if (top.next == top.entries.size()) {
            m_stack.pop_back();
            continue;
        }
        const auto& [name, type] = top.entries[top.next++];
        bool jsonl = type != DT_DIR && has_jsonl_extension(name);
        struct stat info { };
        if (type == DT_LNK) {
            if (jsonl && linked_file(top.fd.get(), name.c_str()))
                return top.path / name;
            continue;
        }
        if (type == DT_UNKNOWN) {
            if (::fstatat(top.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISLNK(info.st_mode)) {
                if (jsonl && linked_file(top.fd.get(), name.c_str()))
                    return top.path / name;
                continue;
            }
        } else if (type == DT_DIR) {
            info.st_mode = S_IFDIR;
        } else if (type == DT_REG && jsonl) {
            m_folder = top.fd.get();
            m_name = name.c_str();
            return top.path / name;
        } else {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            // Opened only while it still is a folder: a link put in its place is not followed.
            if (UniqueFd child = open_folder(top.fd.get(), name.c_str(), O_NOFOLLOW))
                enter(std::move(child), top.path / name); // invalidates top
            continue;
        }
        if (S_ISREG(info.st_mode) && jsonl) {
            m_info = FileInfo { static_cast<uint64_t>(info.st_size), modification_time(info) };
            return top.path / name;
        }
    }
    return std::nullopt;
}

std::optional<FileInfo> JsonlWalk::info()
{
    if (m_info || !m_name)
        return m_info;
    struct stat info { };
    if (::fstatat(m_folder, m_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileInfo { static_cast<uint64_t>(info.st_size), modification_time(info) };
}

std::optional<JsonlEntry> JsonlWalk::next_file()
{
    while (auto path = next_path()) {
        if (auto info = this->info())
            return JsonlEntry { std::move(*path), *info };
    }
    return std::nullopt;
}

std::optional<OpenedLog> open_walked_log(const fs::path& path)
{
    UniqueFd fd = open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat info { };
    OpenedLog log;
    if (fd) {
        ++thread_read_stats().opens;
        log.fd = std::move(fd);
        if (::fstat(log.fd.get(), &info) != 0)
            return std::nullopt;
    } else if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    log.info = FileInfo { static_cast<uint64_t>(info.st_size), modification_time(info) };
    return log;
}

namespace {

bool modified_recently(UtcTime modified, UtcTime now)
{
    if (modified >= now)
        return true;
    return std::chrono::floor<std::chrono::seconds>(now - modified) <= std::chrono::seconds(600);
}

} // namespace

std::vector<fs::path> recent_transcript_files(const std::vector<fs::path>& roots, UtcTime now)
{
    std::vector<fs::path> found;
    // A root given twice is walked once; one nested in another gives the same paths again,
    // which the sort removes.
    std::vector<std::pair<dev_t, ino_t>> walked;
    for (const fs::path& root : roots) {
        struct stat info { };
        if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        std::pair<dev_t, ino_t> folder { info.st_dev, info.st_ino };
        if (std::find(walked.begin(), walked.end(), folder) != walked.end())
            continue;
        walked.push_back(folder);
        JsonlWalk walk(root, WalkLinks::FollowFiles);
        while (auto file = walk.next_file()) {
            if (modified_recently(file->info.modified, now))
                found.push_back(std::move(file->path));
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::optional<JsonlEntry> next_jsonl_entry(JsonlWalk& walk, UtcTime cutoff)
{
    while (auto entry = walk.next_file()) {
        if (entry->info.modified >= cutoff)
            return entry;
    }
    return std::nullopt;
}

} // namespace havrel
