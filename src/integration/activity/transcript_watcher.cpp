// File-change notification over inotify for the log folders, recursive, on a thread of its own.
#include "integration/activity/transcript_watcher.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "integration/logs/data_roots.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes a watch fail on anything that is not a directory. Only creations, content
// writes, attribute changes and moves into a folder are asked for.
constexpr uint32_t watch_mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_ONLYDIR;

// Bits are tested in order and the first match wins, so a creation that also carries other bits is
// reported as Create.
WatchEventKind kind_of(uint32_t mask)
{
    if (mask & IN_CREATE)
        return WatchEventKind::Create;
    if (mask & IN_MODIFY)
        return WatchEventKind::ModifyData;
    if (mask & IN_ATTRIB)
        return WatchEventKind::ModifyMetadata;
    if (mask & (IN_MOVED_TO | IN_MOVED_FROM))
        return WatchEventKind::Rename;
    if (mask & (IN_DELETE | IN_DELETE_SELF))
        return WatchEventKind::Remove;
    if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE))
        return WatchEventKind::Access;
    return WatchEventKind::Other;
}

} // namespace

// Both descriptors are nonblocking. The thread gets a raw pointer, which stays valid because the
// destructor joins the thread before the object goes.
Result<std::unique_ptr<TranscriptWatcher>> TranscriptWatcher::create(WatchHandler handler)
{
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify)
        return make_error(std::strerror(errno));
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake)
        return make_error(std::strerror(errno));
    std::unique_ptr<TranscriptWatcher> watcher(
        new TranscriptWatcher(std::move(inotify), std::move(wake), std::move(handler)));
    watcher->m_thread = std::thread([raw = watcher.get()] { raw->run(); });
    return watcher;
}

TranscriptWatcher::TranscriptWatcher(UniqueFd inotify, UniqueFd wake, WatchHandler handler)
    : m_inotify(std::move(inotify))
    , m_wake(std::move(wake))
    , m_handler(std::move(handler))
{
}

// The eventfd write makes poll in run return, and run then exits so the join can finish.
TranscriptWatcher::~TranscriptWatcher()
{
    uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
}

// Only roots follow a symbolic link. Subfolders are watched with IN_DONT_FOLLOW. The map is locked
// because run's thread reads it.
bool TranscriptWatcher::add_watch(const fs::path& folder, bool follow_link)
{
    uint32_t mask = watch_mask | (follow_link ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(m_inotify.get(), folder.c_str(), mask);
    if (wd < 0)
        return false;
    std::lock_guard lock(m_mutex);
    m_folders[wd] = folder;
    return true;
}

// Walks depth-first with an explicit stack. The starting folder is assumed to be watched already,
// and a subfolder whose watch fails is not entered. lstat keeps symbolic links out of both the
// walk and the returned list of regular "jsonl" files.
std::vector<fs::path> TranscriptWatcher::watch_tree(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::vector<fs::path> pending { folder };
    while (!pending.empty()) {
        fs::path current = std::move(pending.back());
        pending.pop_back();
        if (current != folder && !add_watch(current, false))
            continue;
        DIR* dir = ::opendir(current.c_str());
        if (!dir)
            continue;
        while (struct dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            fs::path path = current / entry->d_name;
            struct stat info { };
            if (::lstat(path.c_str(), &info) != 0)
                continue;
            if (S_ISDIR(info.st_mode))
                pending.push_back(path);
            else if (S_ISREG(info.st_mode) && has_jsonl_extension(path))
                files.push_back(path);
        }
        ::closedir(dir);
    }
    return files;
}

// errno still holds inotify_add_watch's error, since add_watch returns before doing anything else
// on failure.
Result<void> TranscriptWatcher::watch_recursive(const fs::path& root)
{
    if (!add_watch(root, true))
        return make_error(std::strerror(errno));
    (void)watch_tree(root);
    return {};
}

// Each record is a fixed header followed by len bytes of NUL-padded name, and at steps past both.
// Events for unknown watch descriptors are skipped, and IN_IGNORED forgets the descriptor. A
// folder created or moved in is watched at once, and its existing "jsonl" files are reported as
// Create, because they may have been written before the watch existed.
void TranscriptWatcher::handle_buffer(const char* data, std::size_t size)
{
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= size) {
        inotify_event event;
        std::memcpy(&event, data + at, sizeof event);
        const char* name = data + at + sizeof(inotify_event);
        at += sizeof(inotify_event) + event.len;

        if (event.mask & IN_Q_OVERFLOW) {
            m_handler(WatchError { "event queue overflow" });
            continue;
        }
        fs::path folder;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_folders.find(event.wd);
            if (found == m_folders.end())
                continue;
            if (event.mask & IN_IGNORED) {
                m_folders.erase(found);
                continue;
            }
            folder = found->second;
        }
        fs::path path = event.len > 0 ? folder / std::string(name) : folder;
        m_handler(WatchEvent { kind_of(event.mask), { path } });
        if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && add_watch(path, false)) {
            for (fs::path& file : watch_tree(path))
                m_handler(WatchEvent { WatchEventKind::Create, { std::move(file) } });
        }
    }
}

// poll waits with no timeout. A wake from the destructor or a failed poll ends the thread, EAGAIN
// means there was nothing to read, and any other failed or empty read is reported as WatchError
// and also ends the thread.
void TranscriptWatcher::run()
{
    alignas(inotify_event) char buffer[65536];
    while (true) {
        pollfd fds[2] = { { m_inotify.get(), POLLIN, 0 }, { m_wake.get(), POLLIN, 0 } };
        int ready = retry_interrupted([&] { return ::poll(fds, 2, -1); });
        if (ready < 0 || (fds[1].revents & POLLIN))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        ssize_t n = read_some(m_inotify.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0) {
            m_handler(WatchError { n < 0 ? std::strerror(errno) : "end of event stream" });
            return;
        }
        handle_buffer(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace havrel
