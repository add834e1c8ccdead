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
    // Unset or not valid UTF-8 gives none; a variable set to the empty string comes back as an
    // empty string, which callers test for themselves.
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

UtcTime modification_time(const struct stat& info)
{
    return utc_from_unix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// Lists an open folder into `folder` (names and entries) without "." and "..", in
// byte order of the names. Read with getdents64 on the folder's own descriptor: no
// second descriptor, no DIR, and one buffer for all the names.
void list_folder(WalkFolder& folder)
{
    // Aligned for the dirent64 records that getdents64 writes. The loop ends when the call gives 0
    // at the end of the folder, or a negative count on error, keeping the names already read.
    alignas(8) char buffer[32768];
    while (true) {
        ssize_t n = retry_interrupted([&] { return ::getdents64(folder.fd.get(), buffer, sizeof buffer); });
        if (n <= 0)
            break;
        // Room for this buffer's entries, taken once.
        std::size_t count = 0, bytes = 0;
        // The first pass only counts the records and their name bytes with terminators, "." and
        // ".." included, so each vector grows at most once per buffer.
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            ++count;
            bytes += std::strlen(entry->d_name) + 1;
        }
        folder.names.reserve(folder.names.size() + bytes);
        folder.entries.reserve(folder.entries.size() + count);
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            // Entries hold offsets, not pointers, because names may move as it grows; each name is
            // stored with its NUL, so names.data() + offset is a C string.
            auto offset = static_cast<uint32_t>(folder.names.size());
            folder.names.insert(folder.names.end(), entry->d_name, entry->d_name + std::strlen(entry->d_name) + 1);
            folder.entries.emplace_back(offset, entry->d_type);
        }
    }
    const char* names = folder.names.data();
    // Sorted once all buffers are read, in strcmp byte order: "B.jsonl" comes before "a.jsonl".
    std::sort(folder.entries.begin(), folder.entries.end(),
        [&](const auto& a, const auto& b) { return std::strcmp(names + a.first, names + b.first) < 0; });
}

// The file extension rule of has_jsonl_extension, on a plain name.
bool jsonl_name(std::string_view name)
{
    std::size_t dot = name.rfind('.');
    // dot != 0 rejects a hidden name: ".jsonl" is false, "a.b.jsonl" true, "a.JSONL" false.
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

// folder + name as std::filesystem::path's operator/ joins them: a '/' between,
// unless the folder is empty or ends with one.
void join_path(std::string& out, std::string_view folder, std::string_view name)
{
    out.assign(folder);
    // "/r" and "x" give "/r/x", "/" and "x" give "/x", and "" and "x" give "x".
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += name;
}

UniqueFd open_folder(int at, const char* name, int flags)
{
    // O_DIRECTORY makes the open fail on anything but a folder; callers add O_NOFOLLOW to refuse a
    // link.
    return open_fd_at(at, name, O_RDONLY | O_DIRECTORY | flags);
}

} // namespace

TranscriptRoots TranscriptRoots::from_environment()
{
    return { claude_project_roots(), codex_session_roots() };
}

fs::path expand_tilde(std::string_view text)
{
    // Only "~" and "~/..." are expanded; "~user/x", and any text when there is no home folder,
    // come back unchanged.
    if (text != "~" && !text.starts_with("~/"))
        return fs::path(text);
    auto home = home_dir();
    if (!home)
        return fs::path(text);
    if (text == "~")
        return *home;
    // substr(2) drops "~/": "~/logs" becomes <home>/logs.
    return *home / fs::path(text.substr(2));
}

void add_root(std::vector<fs::path>& roots, std::vector<std::string>& keys, const fs::path& candidate)
{
    std::error_code ec;
    if (!fs::is_directory(candidate, ec))
        return;
    fs::path real = fs::canonical(candidate, ec);
    // The key is the resolved path, so two spellings of one folder, such as a link and its target,
    // are added once, and roots keeps the spelling seen first. When resolving fails, the spelling
    // itself is the key.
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
    // CLAUDE_CONFIG_DIR is a comma-separated list whose pieces are trimmed, with empty ones
    // skipped: "~/a, /b" gives <home>/a/projects and /b/projects.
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
        // The defaults below are used only when none of the listed folders exists.
        if (!roots.empty())
            return roots;
    }
    auto home = home_dir();
    if (!home)
        return roots;
    fs::path config = *home / ".config";
    if (auto xdg = utf8_env("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        config = expand_tilde(*xdg);
    // Both default folders can be returned, the one under the config folder first.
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
    // CODEX_HOME's sessions come before <home>/.codex/sessions; add_root drops the second when
    // both name the same folder.
    if (auto home = home_dir())
        add_root(roots, keys, *home / ".codex" / "sessions");
    return roots;
}

std::optional<std::string_view> file_extension(const fs::path& path)
{
    // Works on the path text after its last '/': "a/b.tar.jsonl" gives "jsonl", while ".bashrc"
    // and "dir/" give none.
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
    // Compares whole components, not text: "/a/bc" is not under "/a/b", and a path equal to the
    // root counts as under it.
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
        // A subagent transcript is keyed by the folder above subagents; ".", ".." or a name that
        // is not valid UTF-8 falls back to the file stem.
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

namespace {

// The last component of a path text (empty after a trailing '/'), and the text
// before it without the separators between: fs::path's filename and parent_path.
std::string_view filename_of(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    // Repeated separators before the last component are dropped: "a//b" gives "a", "/x" gives "/",
    // and "x" gives an empty view.
    std::size_t end = path.find_last_not_of('/', slash);
    return end == std::string_view::npos ? path.substr(0, 1) : path.substr(0, end + 1);
}

bool is_subagent_text(std::string_view transcript)
{
    std::string_view folder = parent_of(transcript);
    // The text form of is_subagent_transcript, working on views into the path without copies.
    return filename_of(folder) == "subagents" && !filename_of(parent_of(folder)).empty();
}

} // namespace

std::string_view file_stem_of(std::string_view path)
{
    std::string_view name = filename_of(path);
    std::size_t dot = name.rfind('.');
    // ".." and a leading-dot name such as ".hidden" are kept whole; "a.b.jsonl" gives "a.b".
    if (name != ".." && dot != std::string_view::npos && dot != 0)
        name = name.substr(0, dot);
    return is_valid_utf8(name) ? name : std::string_view {};
}

std::string_view claude_session_key_of(std::string_view transcript)
{
    if (is_subagent_text(transcript)) {
        std::string_view parent = filename_of(parent_of(parent_of(transcript)));
        if (is_valid_utf8(parent) && parent != "." && parent != "..")
            return parent;
    }
    return file_stem_of(transcript);
}

std::string_view claude_project_dir_name_of(std::string_view transcript)
{
    std::string_view folder = parent_of(transcript);
    if (is_subagent_text(transcript))
        folder = parent_of(parent_of(folder));
    return filename_of(folder);
}

std::optional<FileInfo> file_info(const fs::path& path)
{
    struct stat info { };
    // stat follows links, so a link reports its target.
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
    // Only with FollowFiles. fstatat with no flags follows the link, and the target must be a
    // regular file, whose size and time are kept for info().
    if (m_links != WalkLinks::FollowFiles || ::fstatat(folder, name, &info, 0) != 0 || !S_ISREG(info.st_mode))
        return false;
    m_info = FileInfo { static_cast<uint64_t>(info.st_size), modification_time(info) };
    return true;
}

void JsonlWalk::enter(UniqueFd fd, std::string path)
{
    // Shared so that m_folder keeps the folder's descriptor and names alive for info() and m_name
    // after its level leaves the stack.
    auto folder = std::make_shared<WalkFolder>();
    folder->fd = std::move(fd);
    folder->path = std::move(path);
    list_folder(*folder);
    m_stack.push_back(Level { std::move(folder), 0 });
}

std::string_view JsonlWalk::current_path(const WalkFolder& folder, const char* name)
{
    // The view points into m_path and is overwritten by the next call.
    join_path(m_path, folder.path, name);
    return m_path;
}

std::optional<std::string_view> JsonlWalk::next_log()
{
    if (!m_started) {
        m_started = true;
        // The root is opened on the first call only, without O_NOFOLLOW, so a root that is a link
        // is followed; if it cannot be opened, the walk yields nothing.
        if (UniqueFd root = open_folder(AT_FDCWD, m_root.c_str(), 0))
            enter(std::move(root), m_root.native());
    }
    // Cleared first so info() never reports the previous file.
    m_info.reset();
    m_name = nullptr;
    m_folder.reset();
    while (!m_stack.empty()) {
        Level& top = m_stack.back();
        const WalkFolder& folder = *top.folder;
        if (top.next == folder.entries.size()) {
            m_stack.pop_back();
            continue;
        }
        // Entries are taken in sorted order; an entered folder is pushed and walked fully before
        // its later siblings, giving a depth-first walk in byte order.
        auto [offset, type] = folder.entries[top.next++];
        const char* name = folder.names.data() + offset;
        // Decided from the name before the type is known; a folder named x.jsonl is not a log.
        bool jsonl = type != DT_DIR && jsonl_name(name);
        struct stat info { };
        // Some file systems report no type. The entry is then checked without following links: a
        // regular log gets its info now, and anything that is not a link, a folder or a regular
        // log is skipped.
        if (type == DT_UNKNOWN) {
            if (::fstatat(folder.fd.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISLNK(info.st_mode))
                type = DT_LNK;
            else if (S_ISDIR(info.st_mode))
                type = DT_DIR;
            else if (S_ISREG(info.st_mode) && jsonl)
                m_info = FileInfo { static_cast<uint64_t>(info.st_size), modification_time(info) };
            else
                continue;
        }
        // A link counts only when it is named .jsonl and its target is a regular file; links to
        // folders are never entered.
        if (type == DT_LNK) {
            if (!jsonl || !linked_file(folder.fd.get(), name))
                continue;
        } else if (type == DT_DIR) {
            // Opened only while it still is a folder: a link put in its place is not followed.
            if (UniqueFd child = open_folder(folder.fd.get(), name, O_NOFOLLOW)) {
                std::string path;
                join_path(path, folder.path, name);
                enter(std::move(child), std::move(path)); // invalidates top
            }
            continue;
        } else if (type != DT_REG && type != DT_UNKNOWN) {
            continue;
        } else if (!jsonl) {
            continue;
        }
        // m_folder and m_name let info() stat this entry relative to its folder's descriptor.
        m_folder = top.folder;
        m_name = name;
        return current_path(folder, name);
    }
    return std::nullopt;
}

std::optional<fs::path> JsonlWalk::next_path()
{
    auto path = next_log();
    if (!path)
        return std::nullopt;
    return fs::path(*path);
}

std::optional<FileInfo> JsonlWalk::info()
{
    // Info already fetched during the walk is returned as is; with no current entry, the reset
    // value, none, comes back.
    if (m_info || !m_name)
        return m_info;
    struct stat info { };
    // Checked at call time without following links: an entry replaced by a folder or a link since
    // the listing gives none.
    if (::fstatat(m_folder->fd.get(), m_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileInfo { static_cast<uint64_t>(info.st_size), modification_time(info) };
}

std::optional<JsonlEntry> JsonlWalk::next_file()
{
    // A log whose info cannot be read is skipped without ending the walk.
    while (auto path = next_path()) {
        if (auto info = this->info())
            return JsonlEntry { std::move(*path), *info };
    }
    return std::nullopt;
}

namespace {

// The regular file behind an open descriptor, or (none open) behind the name as it
// stands, links not followed.
template<typename StatName> std::optional<OpenedLog> opened_log(UniqueFd fd, StatName&& stat_name)
{
    struct stat info { };
    OpenedLog log;
    if (fd) {
        ++thread_read_stats().opens;
        log.fd = std::move(fd);
        if (::fstat(log.fd.get(), &info) != 0)
            return std::nullopt;
    } else if (stat_name(info) != 0) {
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    log.info = FileInfo { static_cast<uint64_t>(info.st_size), modification_time(info) };
    return log;
}

// Not followed when it has become a link; never blocks on a pipe or device.
constexpr int walked_log_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

} // namespace

std::optional<OpenedLog> open_walked_log(const fs::path& path)
{
    // O_NOFOLLOW makes the open fail on a link; lstat then sees the link, which is not a regular
    // file, so the result is none.
    return opened_log(
        open_fd(path.c_str(), walked_log_flags), [&](struct stat& info) { return ::lstat(path.c_str(), &info); });
}

std::optional<OpenedLog> open_walked_log(int folder, const char* name)
{
    return opened_log(open_fd_at(folder, name, walked_log_flags),
        [&](struct stat& info) { return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW); });
}

namespace {

bool modified_recently(UtcTime modified, UtcTime now)
{
    // A time at or after now, e.g. from clock skew, counts as recent.
    if (modified >= now)
        return true;
    // The age is floored to whole seconds, so 600.9 s counts and 601 s does not.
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
        // stat follows links; device and inode identify the folder, so a link to a root already
        // walked is skipped.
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
        // The cutoff is inclusive: a file modified exactly at it is returned.
        if (entry->info.modified >= cutoff)
            return entry;
    }
    return std::nullopt;
}

} // namespace havrel
