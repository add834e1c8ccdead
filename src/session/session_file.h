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

// Fills the store from the file: parse outside the lock, clean up, then one locked
// swap of the map (install_loaded_sessions; the store is not marked changed). No
// home, a missing or unreadable file, or an invalid one leave the store untouched.
void load_sessions(SessionStore& store);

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
    // then still land last.
    void persist_sessions_if_dirty(DemoMode demo);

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
    void write_now(const SessionList& sessions);
    // Waits under lock until no write is in flight, at most `limit` when given.
    void wait_for_writers(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> limit);
    void remove_stale_temp_files();

    SessionStore& m_store;
    TestHooks m_hooks;

    std::mutex m_mutex;
    std::condition_variable m_changed; // any change of the fields below
    std::optional<HandOff> m_pending;
    uint64_t m_epoch = 0; // bumped by remove_file; older hand-offs never write
    int m_writers = 0; // writes in flight
    bool m_stop = false;
    std::once_flag m_sweep_once; // leftovers of killed writes go before the first write
    std::thread m_worker;
};

} // namespace havrel
