// The token-accounting thread: follows the logs as they grow and records each session's token use.
#include "integration/activity/token_accounting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/stoppable_sleep.h"
#include "integration/logs/data_roots.h"
#include "integration/logs/rollouts.h"
#include "session/apply_events.h"
#include "session/token_history.h"

namespace havrel {

namespace fs = std::filesystem;

// The weighted sum is taken in doubles, then rounded and clamped into the int64 range. Example:
// input 100, output 20, cache creation 0 and cache read 1000 give 100 + 100 + 0 + 100 = 300.
int64_t effective_token_count(const UsageRecord& record)
{
    double sum = static_cast<double>(record.input_tokens) + 5.0 * static_cast<double>(record.output_tokens);
    sum += static_cast<double>(record.cache_creation_tokens);
    sum += 0.1 * static_cast<double>(record.cache_read_tokens);
    double rounded = std::round(sum);
    // Saturating conversion: 2^63 is the first double beyond the int64 range.
    if (std::isnan(rounded))
        return 0;
    if (rounded >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    // -2^63 is exactly int64's minimum, so a value equal to it converts directly; only values
    // below it are clamped.
    if (rounded < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rounded);
}

namespace {

// Overflow can happen only when a and b share a sign, so the sign of b tells which end the true
// sum passed.
int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

} // namespace

// try_emplace records now only for an unseen path, which is forwarded at once. A known path is
// forwarded, and its mark reset, only 100 ms after its last forwarded time, so dropped notices
// never extend the window. Example: forwarded at 0 ms, notices at 50 and 120 ms: 50 is dropped,
// and 120 is forwarded and becomes the new mark. Entries are never removed.
bool PathDebouncer::should_forward(const fs::path& path, MonoTime now)
{
    std::lock_guard lock(m_mutex);
    auto [entry, inserted] = m_last_forwarded.try_emplace(path.native(), now);
    if (inserted)
        return true;
    if (now - entry->second < token_debounce)
        return false;
    entry->second = now;
    return true;
}

// m_roots is filled by calling m_roots_provider, which works because the provider is declared, and
// so built, first. m_last_rescan starts one period back so the first pass rescans at once, while
// the first dump waits a full period.
TokenAccounting::TokenAccounting(SessionStore& store, RootsProvider roots, const Clock& clock)
    : m_store(store)
    , m_roots_provider(std::move(roots))
    , m_roots(m_roots_provider())
    , m_clock(clock)
    , m_last_rescan(clock.mono_now() - token_rescan_period)
    , m_last_dump(clock.mono_now())
{
}

// The provider returns a copy of the same roots every time, so refresh_roots never finds a new
// root.
TokenAccounting::TokenAccounting(SessionStore& store, TranscriptRoots roots, const Clock& clock)
    : TokenAccounting(
        store, [roots = std::move(roots)] { return roots; }, clock)
{
}

// The handler captures this. m_watcher is declared last, so it is destroyed first, and its
// destructor joins the thread that calls the handler. If this fails, the periodic rescans in
// run_pass still find recent logs.
bool TokenAccounting::start_watching()
{
    auto watcher = TranscriptWatcher::create([this](const WatchNotice& notice) { transcript_watch_handler(notice); });
    if (!watcher.ok())
        return false;
    m_watcher = watcher.release_value();
    for (const auto* roots : { &m_roots.claude, &m_roots.codex }) {
        for (const fs::path& root : *roots)
            (void)m_watcher->watch_recursive(root);
    }
    return true;
}

// Only roots absent from the previous list get a new recursive watch, so a root already in the
// list is not added again. Roots that drop out of the list keep their watches.
void TokenAccounting::refresh_roots()
{
    TranscriptRoots roots = m_roots_provider();
    if (m_watcher) {
        auto known = [&](const fs::path& root) {
            return std::find(m_roots.claude.begin(), m_roots.claude.end(), root) != m_roots.claude.end()
                || std::find(m_roots.codex.begin(), m_roots.codex.end(), root) != m_roots.codex.end();
        };
        for (const auto* list : { &roots.claude, &roots.codex }) {
            for (const fs::path& root : *list) {
                if (!known(root))
                    (void)m_watcher->watch_recursive(root);
            }
        }
    }
    m_roots = std::move(roots);
}

// Runs on the watcher's thread and touches only the locked debouncer and the m_changes queue;
// m_files and m_roots stay with the pass thread. WatchError notices are ignored, and removals,
// renames and accesses fall to the default branch.
void TokenAccounting::transcript_watch_handler(const WatchNotice& notice)
{
    const auto* event = std::get_if<WatchEvent>(&notice);
    if (!event)
        return;
    switch (event->kind) {
    case WatchEventKind::Any:
    case WatchEventKind::Create:
    case WatchEventKind::ModifyAny:
    case WatchEventKind::ModifyData:
    case WatchEventKind::ModifyMetadata:
        break;
    default:
        return;
    }
    for (const fs::path& path : event->paths) {
        if (has_jsonl_extension(path) && m_debouncer.should_forward(path, m_clock.mono_now()))
            m_changes.send(path);
    }
}

// Keyed on the path's native string, so two spellings of one file are tracked as two files.
std::optional<uint64_t> TokenAccounting::offset_of(const fs::path& path) const
{
    auto found = m_files.find(path.native());
    if (found == m_files.end())
        return std::nullopt;
    return found->second.offset;
}

// In demo mode the queue is still drained so notices do not pile up. The rescan mark moves
// forward, so the first rescan comes a full period after demo mode ends.
void TokenAccounting::run_pass(const DemoFlag& demo)
{
    const MonoTime now = m_clock.mono_now();
    if (demo.load()) {
        (void)m_changes.drain();
        m_last_rescan = now;
        return;
    }
    if (now - m_last_dump >= token_dump_period) {
        write_store_dump();
        m_last_dump = now;
    }
    // The set merges a path that comes both from the queue and from the rescan, so it is handled
    // once per pass, in sorted order.
    std::set<fs::path> paths;
    for (fs::path& path : m_changes.drain())
        paths.insert(std::move(path));
    // The rescan picks up writes whose notices the debouncer dropped or that the watcher never
    // reported.
    if (now - m_last_rescan >= token_rescan_period) {
        m_last_rescan = now;
        refresh_roots();
        const UtcTime utc_now = m_clock.utc_now();
        for (const auto* roots : { &m_roots.claude, &m_roots.codex }) {
            for (fs::path& path : recent_transcript_files(*roots, utc_now))
                paths.insert(std::move(path));
        }
    }
    for (const fs::path& path : paths)
        handle_path(path);
}

void TokenAccounting::write_store_dump()
{
    // Formatted under the lock, written after it, so a slow standard error never
    // holds up the store's other users.
    auto lines = m_store.dump_lines(m_dump_log);
    for (const std::string& line : lines)
        log_diag(line);
}

// end_offset stays unset when read_lines_from fails, which handle_path takes as a reason to retry
// later. Lines that are not JSON objects, or yield no usage record, are skipped; a Codex line
// counts only when its "type" is "event_msg".
std::vector<UsageRecord> TokenAccounting::read_new_records(
    const fs::path& path, LogKind kind, uint64_t start, std::optional<uint64_t>& end_offset)
{
    std::vector<UsageRecord> records;
    // A first read that starts inside the file passes over the line it cuts; so does
    // a read that goes on inside a line too long to keep.
    auto read = read_lines_from(path, start);
    if (!read)
        return records;
    std::string_view lines = read->text.view();
    end_offset = read->end_offset;

    JsonLineParser parser;
    std::vector<std::string> no_tools;
    std::vector<std::string> no_commands;
    // session_id only labels the records here; record_samples looks up the store key on its own.
    const std::string session_id = kind == LogKind::Claude ? claude_transcript_session_key(path) : file_stem_text(path);
    for_each_line(lines, [&](std::string_view line) {
        auto object = parser.parse_object(line);
        if (!object)
            return;
        std::optional<UsageRecord> record;
        if (kind == LogKind::Claude) {
            record = claude_usage_record(*object, session_id, "");
        } else {
            auto type = json_string_member(*object, "type");
            if (type && *type == "event_msg")
                record = parse_codex_token_count(*object, session_id, "", "", no_tools, no_commands);
        }
        if (record)
            records.push_back(std::move(*record));
    });
    return records;
}

// A record is erased when its dedupe key is among the file's last 64 keys; otherwise the key is
// remembered, and the oldest key goes once there are more than 64. Records without a key are
// always kept. Example: three lines that repeat one call's key: the first is kept and the next two
// are erased.
void TokenAccounting::drop_repeated_calls(FileState& state, std::vector<UsageRecord>& records)
{
    std::erase_if(records, [&](const UsageRecord& record) {
        if (!record.dedupe_key)
            return false;
        auto& keys = state.recent_keys;
        if (std::find(keys.begin(), keys.end(), *record.dedupe_key) != keys.end())
            return true;
        keys.push_back(*record.dedupe_key);
        if (keys.size() > token_recent_keys_per_file)
            keys.pop_front();
        return false;
    });
}

// Claude roots are checked first, so a path under both kinds of root counts as Claude. A path
// under neither root is ignored.
void TokenAccounting::handle_path(const fs::path& path)
{
    LogKind kind;
    auto under = [&](const std::vector<fs::path>& roots) {
        return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return path_is_under(path, root); });
    };
    if (under(m_roots.claude))
        kind = LogKind::Claude;
    else if (under(m_roots.codex))
        kind = LogKind::Codex;
    else
        return;

    auto info = file_info(path);
    if (!info)
        return;
    auto found = m_files.find(path.native());
    const bool first_sight = found == m_files.end();
    uint64_t start;
    if (first_sight) {
        // A first read covers only the last 98304 bytes: a 200000-byte file starts at 101696, and
        // a smaller file starts at 0.
        start = info->size > token_first_read_tail ? info->size - token_first_read_tail : 0;
    } else {
        // An equal offset means nothing is new. A smaller size pulls the offset down to that size,
        // so later growth is read from there.
        if (found->second.offset >= info->size) {
            found->second.offset = info->size; // a file that shrank is not read again from its start
            return;
        }
        start = found->second.offset;
    }

    std::optional<uint64_t> end_offset;
    std::vector<UsageRecord> records = read_new_records(path, kind, start, end_offset);
    if (!end_offset)
        return; // unreadable: try again later from the same place
    // The entry is created only after a successful read, so offset_of stays empty until then. Each
    // kept key goes into the state before record_samples runs.
    FileState& state = m_files[path.native()];
    state.offset = *end_offset;
    drop_repeated_calls(state, records);
    if (!records.empty())
        record_samples(path, kind, records);
}

void TokenAccounting::record_samples(const fs::path& path, LogKind kind, const std::vector<UsageRecord>& records)
{
    std::string key;
    std::string cwd;
    if (kind == LogKind::Codex) {
        if (auto meta = read_codex_session_meta(path)) {
            key = std::move(meta->id);
            cwd = std::move(meta->cwd);
        }
    } else {
        key = claude_transcript_session_key(path);
    }
    // Without a session key the records are dropped, and m_named makes the diagnostic appear once
    // per log path.
    if (key.empty()) {
        if (!m_named.insert(path.string()).second)
            return;
        log_diag("tokens unmatched (" + std::to_string(records.size()) + " entries, no session uuid for "
            + path.string() + ")");
        return;
    }
    if (kind == LogKind::Claude)
        cwd = read_claude_transcript_cwd(path).value_or("");

    // records is never empty here. The session is registered as active at the batch's latest
    // timestamp.
    UtcTime latest = records.front().timestamp;
    for (const UsageRecord& record : records)
        latest = std::max(latest, record.timestamp);
    apply_scanned_sessions(m_store, { ScannedSession { key, cwd, latest, kind == LogKind::Codex, true } });

    std::size_t recorded = 0;
    int64_t effective_sum = 0, input = 0, output = 0, cache_creation = 0, cache_read = 0;
    for (const UsageRecord& record : records) {
        // Records that round below 1 are not stored. Example: 4 cache-read tokens give 0.4, which
        // rounds to 0 and is skipped; 5 give 0.5, which rounds to 1 and is recorded.
        int64_t effective = effective_token_count(record);
        if (effective < 1)
            continue;
        m_store.record_token_sample(key, record.timestamp, effective);
        ++recorded;
        effective_sum = saturating_add(effective_sum, effective);
        input = saturating_add(input, record.input_tokens);
        output = saturating_add(output, record.output_tokens);
        cache_creation = saturating_add(cache_creation, record.cache_creation_tokens);
        cache_read = saturating_add(cache_read, record.cache_read_tokens);
    }
    // The summary line is written once per session key, at its first batch with a recorded sample.
    if (recorded == 0 || !m_named.insert(key).second)
        return;
    log_diag("tokens sid=" + std::string(short_id(key)) + " matched entries=" + std::to_string(recorded)
        + " eff=" + std::to_string(effective_sum) + " (in=" + std::to_string(input) + " out=" + std::to_string(output)
        + " cw=" + std::to_string(cache_creation) + " cr=" + std::to_string(cache_read) + ")");
}

void run_token_accounting(TokenAccounting& accounting, const DemoFlag& demo, std::stop_token stop)
{
    while (sleep_unless_stopped(token_pass_period, stop))
        accounting.run_pass(demo);
}

void token_accounting_thread(std::shared_ptr<const DemoFlag> demo, std::shared_ptr<SessionStore> store)
{
    // start_watching's result is ignored: without a watcher, the 1.5 s rescans still find recently
    // modified logs.
    TokenAccounting accounting(*store, RootsProvider(&TranscriptRoots::from_environment), system_clock());
    accounting.start_watching();
    run_token_accounting(accounting, *demo, std::stop_token {});
    std::terminate(); // a loop without a stop source never ends
}

} // namespace havrel
