// ~/.havrel/sessions.json: text form, loading, and the serialised saver.
#include "session/session_file.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/home.h"
#include "common/json.h"
#include "common/log.h"
#include "session/store_fields.h"

namespace havrel {

namespace {

// The most sessions that stay unread after a load; sessions_from_records clears the flag on the
// rest, starting from the least recently updated.
constexpr std::size_t unread_limit = 4;

// Writes the kind's name, plus a ctx object only when the phase carries an approval context;
// within ctx, summary is written only when set, and resolvable is always written.
OrderedJson encode_phase(const SessionPhase& phase)
{
    OrderedJson out = OrderedJson::object();
    out["kind"] = phase_kind_name(phase.kind());
    if (const PermissionContext* ctx = phase.approval()) {
        OrderedJson c = OrderedJson::object();
        c["toolUseId"] = ctx->tool_use_id;
        c["toolName"] = ctx->tool_name;
        if (ctx->summary)
            c["summary"] = *ctx->summary;
        c["resolvable"] = ctx->resolvable;
        out["ctx"] = std::move(c);
    }
    return out;
}

// OrderedJson keeps insertion order, so the order of these assignments is the key order in the
// file. Optional fields are written only when set, and times go out as RFC 3339 text. An empty
// terminal record is left out, matching decode_session, which also drops an empty one.
OrderedJson encode_session(const SessionState& s)
{
    OrderedJson out = OrderedJson::object();
    out["id"] = s.id;
    out["cwd"] = s.cwd;
    out["phase"] = encode_phase(s.phase);
    if (s.last_tool)
        out["lastTool"] = *s.last_tool;
    out["lastUpdate"] = format_rfc3339(s.last_update);
    out["createdAt"] = format_rfc3339(s.created_at);
    out["subtitle"] = s.subtitle;
    out["excerpt"] = s.excerpt;
    out["statusText"] = s.status_text;
    if (s.attention_at)
        out["attentionAt"] = format_rfc3339(*s.attention_at);
    out["isUnread"] = s.is_unread;
    if (s.claude_session_id)
        out["claudeSessionId"] = *s.claude_session_id;
    if (s.codex_session_id)
        out["codexSessionId"] = *s.codex_session_id;
    if (s.terminal && !s.terminal->empty())
        out["terminal"] = terminal_facts_json(*s.terminal, FactKeys::File);
    return out;
}

// toolUseId and toolName are required, summary may be absent, and a missing resolvable reads as
// false. The first failing field returns its error through TRY.
Result<PermissionContext> decode_context(const Json& value)
{
    JsonObject obj = TRY(JsonObject::from(value));
    PermissionContext ctx;
    ctx.tool_use_id = TRY(obj.required<std::string>("toolUseId"));
    ctx.tool_name = TRY(obj.required<std::string>("toolName"));
    ctx.summary = TRY(obj.optional<std::string>("summary"));
    ctx.resolvable = TRY(obj.value_or<bool>("resolvable", false));
    return ctx;
}

// Every kind not matched below, an unknown name included, decodes as idle rather than failing.
// Only waitingForApproval needs ctx; the other kinds discard a decoded one.
Result<SessionPhase> decode_phase(const Json& value)
{
    JsonObject obj = TRY(JsonObject::from(value));
    std::string kind = TRY(obj.required<std::string>("kind"));
    // ctx belongs to the record whatever the kind, so a malformed one is an error
    // even where it is not used.
    std::optional<PermissionContext> ctx;
    // A null pointer means the key is absent, and a JSON null ctx is treated the same way. An
    // error from find itself propagates.
    const Json* ctx_json = TRY(obj.find("ctx"));
    if (ctx_json && !ctx_json->is_null())
        ctx = TRY(with_context(decode_context(*ctx_json), "field `ctx`: "));

    if (kind == "processing")
        return SessionPhase::processing();
    if (kind == "waitingForInput")
        return SessionPhase::waiting_for_input();
    if (kind == "compacting")
        return SessionPhase::compacting();
    if (kind == "ended")
        return SessionPhase::ended();
    if (kind == "waitingForApproval") {
        if (!ctx)
            return make_error("waitingForApproval without ctx");
        return SessionPhase::waiting_for_approval(std::move(*ctx));
    }
    return SessionPhase::idle();
}

// id, cwd, phase and lastUpdate are required. createdAt falls back to the Unix epoch, the text
// fields to empty strings, and isUnread to false.
Result<SessionState> decode_session(const Json& value)
{
    JsonObject obj = TRY(JsonObject::from(value));
    SessionState s;
    s.id = TRY(obj.required<std::string>("id"));
    s.cwd = TRY(obj.required<std::string>("cwd"));
    // phase is looked up rather than read as required because decode_phase parses it. Its absence
    // gets its own message, and its inner errors get the "field `phase`: " prefix.
    const Json* phase = TRY(obj.find("phase"));
    if (!phase)
        return make_error("missing field `phase`");
    s.phase = TRY(with_context(decode_phase(*phase), "field `phase`: "));
    s.last_tool = TRY(obj.optional<std::string>("lastTool"));
    s.last_update = TRY(obj.required<UtcTime>("lastUpdate"));
    s.created_at = TRY(obj.value_or<UtcTime>("createdAt", unix_epoch()));
    s.subtitle = TRY(obj.value_or<std::string>("subtitle", {}));
    s.excerpt = TRY(obj.value_or<std::string>("excerpt", {}));
    s.status_text = TRY(obj.value_or<std::string>("statusText", {}));
    s.attention_at = TRY(obj.optional<UtcTime>("attentionAt"));
    s.is_unread = TRY(obj.value_or<bool>("isUnread", false));
    s.claude_session_id = TRY(obj.optional<std::string>("claudeSessionId"));
    s.codex_session_id = TRY(obj.optional<std::string>("codexSessionId"));
    // Only a help to find the session's terminal again: a value this reader cannot use costs
    // the session nothing else.
    if (const Json* terminal = TRY(obj.find("terminal")); terminal && !terminal->is_null()) {
        // A terminal value that fails to parse, or parses to nothing, is dropped without an error,
        // and s.terminal stays unset.
        if (auto facts = parse_terminal_facts(*terminal, FactKeys::File); facts.ok() && !facts.value().empty())
            s.terminal = facts.release_value();
    }
    return s;
}

} // namespace

// Without a state folder there is no path; otherwise it is that folder joined with
// sessions_file_name.
std::optional<std::filesystem::path> sessions_file_path()
{
    auto dir = state_dir();
    if (!dir)
        return std::nullopt;
    return *dir / sessions_file_name;
}

// One encoded object per session, in list order; an empty list gives an empty array.
std::string serialize_sessions(const SessionList& sessions)
{
    OrderedJson array = OrderedJson::array();
    for (const SessionState& s : sessions)
        array.push_back(encode_session(s));
    return to_pretty(array);
}

namespace {

// The root must be an array. The first element that fails ends the load with its error, prefixed
// by its zero-based index, for example "session 2: field `phase`: ...".
Result<SessionList> sessions_from_json(const Json& root)
{
    JsonArray array = TRY(JsonArray::from(root));
    SessionList sessions;
    sessions.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i)
        sessions.push_back(TRY(with_context(decode_session(array[i]), "session " + std::to_string(i) + ": ")));
    return sessions;
}

// The path as a compact JSON string literal, so it is double-quoted and any quotes or backslashes
// in it are escaped.
std::string quoted(const std::filesystem::path& path)
{
    return to_compact(Json(path.string()));
}

} // namespace

// A JSON syntax error and a record that fails to decode both come back as the error.
Result<SessionList> parse_sessions(std::string_view text)
{
    return sessions_from_json(TRY(parse_json(text)));
}

// The stable sort puts the newest records first, so the first record to claim an agent id is the
// most recently updated one. Records with equal lastUpdate keep their file order.
SessionMap sessions_from_records(SessionList records)
{
    std::stable_sort(records.begin(), records.end(),
        [](const SessionState& a, const SessionState& b) { return a.last_update > b.last_update; });

    // Holds the session ids and agent ids of every record kept so far. A record is skipped when
    // its Claude or Codex id is already in the set, whether an earlier record held that value as
    // its own id or as an agent id. For example, A (id s1, claude c1, t=10) is kept and claims s1
    // and c1; B (id s2, claude c1, t=5) is then dropped.
    std::unordered_set<std::string> claimed;
    auto is_claimed = [&](const std::optional<std::string>& id) { return id && claimed.contains(*id); };
    SessionMap map;
    for (SessionState& record : records) {
        // A session has an id; one without was left by an older version that let a
        // notification without a sid create it.
        if (record.id.empty())
            continue;
        // Only the agent ids are checked here, so a record that merely repeats an earlier id still
        // reaches insert_or_assign and overwrites that entry.
        if (is_claimed(record.claude_session_id) || is_claimed(record.codex_session_id))
            continue;
        claimed.insert(record.id);
        if (record.claude_session_id)
            claimed.insert(*record.claude_session_id);
        if (record.codex_session_id)
            claimed.insert(*record.codex_session_id);
        // The key is copied before the record is moved, so the stored record keeps its own id.
        std::string id = record.id;
        map.insert_or_assign(std::move(id), std::move(record));
    }

    // The pointers stay valid because the map is not changed while they are in use.
    std::vector<SessionState*> unread;
    for (auto& entry : map) {
        if (entry.second.is_unread)
            unread.push_back(&entry.second);
    }
    // With six unread sessions, sorting newest first and clearing indices 4 and 5 leaves the four
    // most recent unread. Four or fewer are left as they are.
    if (unread.size() > unread_limit) {
        std::sort(unread.begin(), unread.end(),
            [](const SessionState* a, const SessionState* b) { return a->last_update > b->last_update; });
        for (std::size_t i = unread_limit; i < unread.size(); ++i)
            unread[i]->is_unread = false;
    }
    return map;
}

// Without a home there is nothing to write to, and that is returned as an error. The atomic writer
// replaces an existing file with one of mode 0600.
Result<void> write_sessions_file(const SessionList& sessions)
{
    auto path = sessions_file_path();
    if (!path)
        return make_error("no home folder");
    // Nothing is written into a state folder that is not the user's own.
    TRY(ensure_state_dir());
    return write_file_atomic(*path, serialize_sessions(sessions), 0600, ExistingMode::Replace);
}

// Used where a failed save needs no handling; the error is discarded unlogged.
void save_sessions(const SessionList& sessions)
{
    (void)write_sessions_file(sessions);
}

// Relies on format_rfc3339 starting with YYYY-MM-DDTHH:MM:SS, so the first 19 characters stop at
// the seconds. The fraction and zone are cut off, and the closing Z is then appended.
std::string unreadable_suffix(UtcTime now)
{
    // "2025-03-01T08:15:30.250Z" to "20250301T081530Z".
    std::string stamp;
    for (char c : format_rfc3339(now).substr(0, 19)) {
        if (c != '-' && c != ':')
            stamp += c;
    }
    return ".unreadable-" + stamp + "Z";
}

// Delegates to move_aside with the timestamped suffix and mode 0600; the result is the kept file's
// new path.
Result<std::filesystem::path> keep_unreadable_sessions_file(const std::filesystem::path& path, UtcTime now)
{
    return move_aside(path, unreadable_suffix(now), 0600);
}

// Returns none for no home, a missing file, a path that is not a regular file (stat errors are
// swallowed into ec), and any file that parses as JSON, whether or not its records are accepted.
// Only a read failure or a JSON syntax failure produces a report.
std::optional<UnreadableSessionsFile> load_sessions(SessionStore& store)
{
    auto path = sessions_file_path();
    if (!path)
        return std::nullopt;
    // Only a regular file is kept aside when it cannot be read: a missing one has nothing to
    // keep, and a folder or a pipe in its place holds no sessions that a save could replace.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec))
        return std::nullopt;
    // The fields are path, problem, detail, kept_as and keep_error, in that order; problem and
    // detail are filled below according to which step failed.
    UnreadableSessionsFile unreadable { *path, {}, {}, std::nullopt, {} };
    auto text = read_file(*path);
    if (text) {
        auto json = parse_json(text.value());
        if (json) {
            // JSON that holds a bad session is refused as a whole, as the file's rules say.
            if (auto records = sessions_from_json(json.value()))
                store.install_loaded_sessions(sessions_from_records(records.release_value()));
            return std::nullopt;
        }
        unreadable.problem = "not valid JSON";
        unreadable.detail = json.error();
    } else {
        unreadable.problem = text.error();
    }
    // Moved aside at the store clock's UTC time. Success fills kept_as and failure fills
    // keep_error; either way the report is logged once and returned.
    if (auto kept = keep_unreadable_sessions_file(*path, store.clock().utc_now()))
        unreadable.kept_as = kept.release_value();
    else
        unreadable.keep_error = kept.error();
    log_havrel(unreadable_file_text(unreadable));
    return unreadable;
}

// For example: could not save sessions to "/home/u/.havrel/sessions.json": followed by the error
// text.
std::string save_failed_text(const std::filesystem::path& file, std::string_view error)
{
    return "could not save sessions to " + quoted(file) + ": " + std::string(error);
}

// The line logged when writes succeed again after a failure.
std::string saved_again_text(const std::filesystem::path& file)
{
    return "sessions saved again to " + quoted(file);
}

// The same as save_failed_text, with " before quitting" placed before the error.
std::string final_save_failed_text(const std::filesystem::path& file, std::string_view error)
{
    return "could not save sessions to " + quoted(file) + " before quitting: " + std::string(error);
}

// There are two forms. When the file was moved, the line names the new file name and gives the
// problem, followed by the parser's detail when there is one. Otherwise it gives the problem and
// why the move failed, and says the file will not be replaced.
std::string unreadable_file_text(const UnreadableSessionsFile& file)
{
    if (file.kept_as) {
        std::string why = file.problem;
        if (!file.detail.empty())
            why += ": " + file.detail;
        return "could not read " + quoted(file.path) + ", kept it as " + quoted(file.kept_as->filename()) + ": " + why;
    }
    return "could not read " + quoted(file.path) + " (" + file.problem
        + ") nor keep it aside, so no save replaces it: " + file.keep_error;
}

// No thread starts here; save_in_background starts the worker on first use.
SessionSaver::SessionSaver(SessionStore& store)
    : m_store(store)
{
}

// m_stop and the dropped hand-off are set under the lock, so the worker's wait predicate sees
// them. The worker only checks m_stop between writes, so join waits out a write in flight.
SessionSaver::~SessionSaver()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_pending.reset();
    }
    m_changed.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

// The due check and the clearing of the mark run under a single store lock, so a change arriving
// afterwards marks the store again for the next tick. For example, with change_time at 1000 ms,
// dirty_since at 0 and now at 1500, quiet (500 < 750) and overdue (1500 < 2000) are both false. At
// now = 2100, overdue becomes true.
bool SessionSaver::hand_off_if_due(DemoMode demo)
{
    if (demo == DemoMode::On)
        return false;
    MonoTime now = m_store.clock().mono_now();
    std::optional<SessionList> list = with_store_fields(m_store, [&](StoreFields& f) -> std::optional<SessionList> {
        // A change time later than now returns early, before any subtraction is made from it.
        if (!f.dirty || !f.change_time || now < *f.change_time)
            return std::nullopt;
        const bool quiet = now - *f.change_time >= session_save_delay;
        const bool overdue = now - f.dirty_since >= session_save_max_delay;
        if (!quiet && !overdue)
            return std::nullopt;
        // The mark is cleared before the write; a write that fails re-marks the store in
        // write_now, and the tick retries.
        f.dirty = false;
        f.change_time.reset();
        return persistable_sessions(*f.all_sessions, f.keep_alive);
    });
    if (!list)
        return false;
    save_in_background(std::move(*list));
    return true;
}

// Any hand-off still waiting is replaced. The new one is stamped with the current epoch, so a
// later remove_file can retire it.
void SessionSaver::save_in_background(SessionList sessions)
{
    std::unique_lock lock(m_mutex);
    m_pending = HandOff { std::move(sessions), m_epoch };
    if (!m_worker.joinable()) {
        // std::thread's constructor throws std::system_error when no thread can be started.
        try {
            m_worker = std::thread([this] { save_sessions_task(); });
        } catch (const std::system_error&) {
            // No thread to be had: write on the calling thread rather than lose the list.
            HandOff job = std::move(*m_pending);
            m_pending.reset();
            // The calling thread waits for any other writer and claims a slot before unlocking, so
            // its write never overlaps another.
            wait_for_writers(lock, std::nullopt);
            ++m_writers;
            lock.unlock();
            note_write(write_now(job.sessions));
            lock.lock();
            --m_writers;
            m_changed.notify_all();
            return;
        }
    }
    // Unlocking before notify lets the woken worker take the mutex at once.
    lock.unlock();
    m_changed.notify_all();
}

void SessionSaver::save_sessions_task()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // The job is taken and the writer slot claimed in one critical section, so
        // remove_file either drops the job or waits for its write.
        m_changed.wait(lock, [&] { return m_stop || (m_pending && m_writers == 0); });
        if (m_stop)
            return;
        HandOff job = std::move(*m_pending);
        m_pending.reset();
        // A hand-off from before the last remove_file is dropped unwritten. The notify lets
        // wait_for_idle see that the slot is empty.
        if (job.epoch != m_epoch) {
            m_changed.notify_all();
            continue;
        }
        ++m_writers;
        lock.unlock();
        // The write runs without the saver's lock, so hand-offs and save_failure callers are not
        // blocked by file I/O.
        note_write(write_now(job.sessions));
        lock.lock();
        --m_writers;
        m_changed.notify_all();
    }
}

// The sweep runs before the first write on any path: worker, fallback or final. When the
// unreadable file cannot be moved, no write happens and its error stands. Any failure marks the
// store changed so that a later pass retries.
Result<void> SessionSaver::write_now(const SessionList& sessions)
{
    std::call_once(m_sweep_once, [this] { remove_stale_temp_files(); });
    if (m_hooks.before_write)
        m_hooks.before_write();
    Result<void> written = keep_unreadable_file();
    if (written)
        written = write_sessions_file(sessions);
    // The store's lock is taken here with no saver lock held; the writer slot stays
    // claimed, so remove_file cannot unlink between the failure and the re-mark.
    if (!written)
        m_store.mark_changed();
    return written;
}

// m_unkept is copied under the lock and the file is handled unlocked. A path that is no longer a
// regular file is just forgotten. A failed move keeps m_unkept set, so the next write tries again.
Result<void> SessionSaver::keep_unreadable_file()
{
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard lock(m_mutex);
        file = m_unkept;
    }
    if (!file)
        return {};
    std::error_code ec;
    if (std::filesystem::is_regular_file(*file, ec)) {
        auto kept = keep_unreadable_sessions_file(*file, m_store.clock().utc_now());
        if (!kept)
            return make_error("the unreadable " + quoted(file->filename()) + " cannot be kept aside: " + kept.error());
        log_havrel("kept the unreadable " + quoted(*file) + " as " + quoted(kept.value().filename()));
    }
    std::lock_guard lock(m_mutex);
    m_unkept.reset();
    return {};
}

// The transitions are decided under the lock and logged outside it. For example, for fail, fail,
// succeed: the first write logs save_failed_text, the second only replaces the stored error, and
// the third logs saved_again_text. Without a home, the bare file name is shown.
void SessionSaver::note_write(const Result<void>& written)
{
    bool started_failing = false;
    bool works_again = false;
    {
        std::lock_guard lock(m_mutex);
        started_failing = !written && !m_failure;
        works_again = written && m_failure;
        if (written)
            m_failure.reset();
        else
            m_failure = written.error();
    }
    const auto path = sessions_file_path();
    if (started_failing)
        log_havrel(save_failed_text(path.value_or(sessions_file_name), written.error()));
    else if (works_again)
        log_havrel(saved_again_text(path.value_or(sessions_file_name)));
}

// Copied out under the lock, since writers update it from other threads.
std::optional<std::string> SessionSaver::save_failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

// A later call replaces the path given earlier.
void SessionSaver::keep_aside_before_writing(std::filesystem::path file)
{
    std::lock_guard lock(m_mutex);
    m_unkept = std::move(file);
}

// Returns at once when no write is in flight. With a limit, it returns when the limit expires even
// if a write is still running, and the caller goes on regardless.
void SessionSaver::wait_for_writers(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> limit)
{
    if (m_writers == 0)
        return;
    if (limit)
        m_changed.wait_for(lock, *limit, [&] { return m_writers == 0; });
    else
        m_changed.wait(lock, [&] { return m_writers == 0; });
}

// Every change to m_pending or m_writers is followed by a notify, so this wait wakes when both
// reach rest.
void SessionSaver::wait_for_idle()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_pending && m_writers == 0; });
}

// In demo mode the store's list is never taken, but a current-epoch hand-off still waiting is
// written below.
bool SessionSaver::persist_sessions_if_dirty(DemoMode demo)
{
    std::optional<SessionList> list;
    if (demo == DemoMode::Off)
        list = m_store.take_for_save();

    std::unique_lock lock(m_mutex);
    if (m_writers > 0 && m_hooks.on_wait)
        m_hooks.on_wait();
    // After the bounded wait a background write may still hold a slot, and this write then claims
    // another slot alongside it.
    wait_for_writers(lock, final_save_wait);
    // A hand-off from before the last remove_file is discarded, not written.
    if (!list && m_pending && m_pending->epoch == m_epoch)
        list = std::move(m_pending->sessions);
    m_pending.reset();
    if (!list)
        return true;
    ++m_writers;
    lock.unlock();
    const Result<void> written = write_now(*list);
    // The last chance: what a failed final write held is lost, which is said whether or not
    // earlier writes failed too.
    if (written)
        note_write(written);
    else
        log_havrel(final_save_failed_text(sessions_file_path().value_or(sessions_file_name), written.error()));
    lock.lock();
    if (!written)
        m_failure = written.error();
    --m_writers;
    m_changed.notify_all();
    return bool(written);
}

// Delegates to the free function with the sessions file's path; nothing happens without a home.
// Called only through m_sweep_once.
void SessionSaver::remove_stale_temp_files()
{
    // One agent runs at a time and this runs before its first write, so no
    // temporary file of sessions.json is live.
    if (auto path = sessions_file_path())
        havrel::remove_stale_temp_files(*path);
}

// The waiting hand-off is dropped and the epoch bumped first, then the wait for a write in flight
// has no limit. Writers claim slots only under m_mutex, and the unlink happens while it is held. A
// removal error is swallowed by ec.
void SessionSaver::remove_file()
{
    std::unique_lock lock(m_mutex);
    m_pending.reset();
    ++m_epoch;
    if (m_writers > 0 && m_hooks.on_wait)
        m_hooks.on_wait();
    wait_for_writers(lock, std::nullopt);
    // Still under the saver's lock: no write can start between the wait and the unlink.
    if (auto path = sessions_file_path()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
    }
}

} // namespace havrel
