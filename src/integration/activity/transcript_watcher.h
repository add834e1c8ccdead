// File-change notification over inotify for the log folders, recursive, on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace havrel {

enum class WatchEventKind : uint8_t {
    Any,
    Create,
    ModifyAny,
    ModifyData,
    ModifyMetadata,
    ModifyOther,
    Access,
    Rename,
    Remove,
    Other,
};

struct WatchEvent {
    WatchEventKind kind = WatchEventKind::Other;
    std::vector<std::filesystem::path> paths;
};

// A failure of the watcher itself, e.g. lost events after a queue overflow.
struct WatchError {
    std::string message;
};

using WatchNotice = std::variant<WatchEvent, WatchError>;
// Called on the watcher's own thread, one notice at a time.
using WatchHandler = std::function<void(const WatchNotice&)>;

// Watches folder trees and reports, for every file below them, its creation
// (Create), content writes (ModifyData), metadata changes (ModifyMetadata) and the
// arrival of a file or folder moved in (Rename). Folders created or moved in below
// a watched folder are watched too, and the "jsonl" files already inside such a
// folder are reported as created, since they may have been written before its
// watch was in place. Links are not followed below a root.
class TranscriptWatcher {
public:
    static Result<std::unique_ptr<TranscriptWatcher>> create(WatchHandler handler);
    // Stops the thread and waits for it; the handler is not called afterwards.
    ~TranscriptWatcher();
    TranscriptWatcher(const TranscriptWatcher&) = delete;
    TranscriptWatcher& operator=(const TranscriptWatcher&) = delete;

    // Watches root (followed when it is a link) and every folder below it. An error
    // when root itself cannot be watched; unwatchable folders below it are skipped.
    Result<void> watch_recursive(const std::filesystem::path& root);

private:
    TranscriptWatcher(UniqueFd inotify, UniqueFd wake, WatchHandler handler);
    void run();
    void handle_buffer(const char* data, std::size_t size);
    // Adds watches below folder; returns the "jsonl" files found inside.
    std::vector<std::filesystem::path> watch_tree(const std::filesystem::path& folder);
    bool add_watch(const std::filesystem::path& folder, bool follow_link);

    UniqueFd m_inotify;
    UniqueFd m_wake;
    WatchHandler m_handler;
    std::mutex m_mutex; // guards m_folders
    std::map<int, std::filesystem::path> m_folders; // watch descriptor -> folder
    std::thread m_thread;
};

} // namespace havrel
