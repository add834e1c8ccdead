// ~/.havrel/sessions.json: its text form, loading it into the store, and the one saver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "common/time.h"
#include "session/store.h"

namespace havrel {

// Whether the store holds the demo sessions. While it does, no save writes the
// store's list, so the user's saved sessions survive a demo whatever marks the store
// changed meanwhile (reading a demo session, answering a demo approval).
enum class DemoMode : uint8_t {
    Off,
    On,
};

// The idle tick hands the list to the saver once the last change is this old,
constexpr std::chrono::milliseconds session_save_delay { 750 };
// or once the oldest change not yet handed off is this old, however busy the store:
// under a steady stream of events the file still follows within this bound.
constexpr std::chrono::milliseconds session_save_max_delay { 2000 };
// How long the quit save waits for a background write still running.
constexpr std::chrono::seconds final_save_wait { 2 };

inline constexpr std::string_view sessions_file_name = "sessions.json";

// ~/.havrel/sessions.json; none without a home folder.
std::optional<std::filesystem::path> sessions_file_path();

// The file's text: a pretty-printed array, keys in the record's order, optional
// fields only when present, "[]" for an empty list, no trailing line feed.
std::string serialize_sessions(const SessionList& sessions);

// Reads the file's text. Any fault in any record (wrong type, missing required key,
// a waitingForApproval phase without ctx, a bad date-time, a known key given twice,
// text after the array) fails the whole file. Records come back in file order.
Result<SessionList> parse_sessions(std::string_view text);

// The clean-up of a load: sorts the records by lastUpdate, newest first (stable),
// drops every record whose Claude or Codex id an earlier record claimed (as id or
// agent id), files the rest under their ids (a repeated id replaces the earlier
// record), and leaves only the 4 most recently updated sessions unread.
SessionMap sessions_from_records(SessionList records);

// Writes the list as the whole file through the atomic writer (mode 0600), creating
// ~/.havrel (0700) first; a folder that cannot be created does not stop the attempt.
// Reports failures to the caller and prints nothing.
Result<void> write_sessions_file(const SessionList& sessions);

// write_sessions_file with every failure ignored.
void save_sessions(const SessionList& sessions);

// A sessions.json that load_sessions could not read at all: a regular file over the read cap,
// one the process may not read, or one that is not JSON. A file that is JSON but holds a bad
// session is not one of these: it is refused as invalid and replaced by the next save.
struct UnreadableSessionsFile {
    std::filesystem::path path; // the file read
    std::string problem; // why: the error's text ("File too large"), or "not valid JSON"
    std::string detail; // the parser's message for a file that is not JSON
    std::optional<std::filesystem::path> kept_as; // its new name beside the old one
    std::string keep_error; // why it could not be moved (kept_as none)
};

// The suffix of a kept file's name: ".unreadable-" and the UTC time, "20250301T081530Z".
std::string unreadable_suffix(UtcTime now);

// Moves an unreadable sessions.json aside (move_aside: its name, unreadable_suffix(now), mode
// 0600, never over an earlier kept file).
Result<std::filesystem::path> keep_unreadable_sessions_file(const std::filesystem::path& path, UtcTime now);

// Fills the store from the file: parse outside the lock, clean up, then one locked
// swap of the map (install_loaded_sessions; the store is not marked changed). No
// home, a missing file or an invalid one leave the store untouched. An unreadable file
// (above) also leaves it untouched, and is first moved aside at the store clock's time,
// so no save replaces it; that is said once on standard error and returned.
std::optional<UnreadableSessionsFile> load_sessions(SessionStore& store);

// The lines on standard error (after "Havrel: ") about the file: saving failed, saving works
// again, the final save failed, an unreadable file kept aside or not.
std::string save_failed_text(const std::filesystem::path& file, std::string_view error);
std::string saved_again_text(const std::filesystem::path& file);
std::string final_save_failed_text(const std::filesystem::path& file, std::string_view error);
std::string unreadable_file_text(const UnreadableSessionsFile& file);

// The one writer of sessions.json. Every write, background or synchronous, goes
// through it, so writes never overlap and never land out of order; one lazily
// started worker thread serves the background hand-offs through a one-list slot.
// Its first write also removes the temporaries that a killed earlier run left
// beside the file.
//
// None of its operations may be called while holding the store's lock: a failed
// write marks the store changed, and the waits below would then deadlock.
class SessionSaver {
public:
    explicit SessionSaver(SessionStore& store);
    // Stops and joins the worker after a write in flight; a pending hand-off is dropped.
    ~SessionSaver();
    SessionSaver(const SessionSaver&) = delete;
    SessionSaver& operator=(const SessionSaver&) = delete;

    // The idle tick's saver: when the store is marked changed and its last change is
    // at least session_save_delay old, or its oldest unsaved change at least
    // session_save_max_delay old, clears the mark and hands the persistable sessions
    // to the worker, all under one lock of the store. A change time later than now
    // counts as not yet due. Nothing in demo mode. Returns whether a list was handed
    // off.
    bool hand_off_if_due(DemoMode demo);

    // Queues a list for the worker. A list still waiting is replaced: the newest
    // hand-off wins. A write that fails marks the store changed, so the next pass of
    // the tick retries with the store's current sessions.
    void save_in_background(SessionList sessions);

    // The final save on quit: takes the store's list when it is marked changed (not in
    // demo mode) and writes it on the calling thread. A hand-off still waiting is
    // superseded by that list, or written itself when the store was clean (so a quit
    // right after a hand-off loses nothing). Waits for a background write in flight
    // at most final_save_wait; past that it writes anyway, and the older write could
    // then still land last. False when the write failed, which it says on standard
    // error (final_save_failed_text); true when it wrote or had nothing to write.
    bool persist_sessions_if_dirty(DemoMode demo);

    // Why writes fail: the error of the last write while it failed; none once one succeeds
    // (and before the first). Saving that starts to fail is said once on standard error
    // (save_failed_text), and once more when a write succeeds again (saved_again_text).
    std::optional<std::string> save_failure() const;

    // An unreadable file that load_sessions could not move aside: every write first tries to
    // move it again, and fails while it cannot, so the file is never replaced.
    void keep_aside_before_writing(std::filesystem::path file);

    // The clear-sessions command's removal of the file: drops the waiting hand-off,
    // waits for a write in flight, retires every older hand-off, then unlinks the
    // file, so no save started before the clear can bring the sessions back. A file
    // that cannot be removed is ignored.
    void remove_file();

    // Blocks until no hand-off waits and no write is in flight.
    void wait_for_idle();

    // Test seams, set before the first save. before_write runs on the writing thread
    // just before each write; on_wait runs (under the saver's lock) when
    // remove_file or persist_sessions_if_dirty starts waiting for a write in flight.
    struct TestHooks {
        std::function<void()> before_write;
        std::function<void()> on_wait;
    };
    void set_test_hooks(TestHooks hooks) { m_hooks = std::move(hooks); }

private:
    struct HandOff {
        SessionList sessions;
        uint64_t epoch = 0;
    };

    // The worker's loop: takes the waiting hand-off, writes it, repeats until stopped.
    void save_sessions_task();
    // One write by whoever holds a writer slot (m_writers counted up by the caller).
    Result<void> write_now(const SessionList& sessions);
    // Moves the unreadable file aside when one waits for it; an error while it cannot.
    Result<void> keep_unreadable_file();
    // Keeps save_failure up to date and says when saving starts to fail and works again.
    void note_write(const Result<void>& written);
    // Waits under lock until no write is in flight, at most `limit` when given.
    void wait_for_writers(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> limit);
    void remove_stale_temp_files();

    SessionStore& m_store;
    TestHooks m_hooks;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed; // any change of the fields below
    std::optional<HandOff> m_pending;
    uint64_t m_epoch = 0; // bumped by remove_file; older hand-offs never write
    int m_writers = 0; // writes in flight
    bool m_stop = false;
    std::once_flag m_sweep_once; // leftovers of killed writes go before the first write
    std::optional<std::string> m_failure; // the last write's error while writes fail
    std::optional<std::filesystem::path> m_unkept; // an unreadable file to move before writing
    std::thread m_worker;
};

} // namespace havrel
