// The usage scan on its reading threads: a job opens its file, reads its records into the
// thread's batch and gives them the cache's names.
#include <utility>

#include <fcntl.h>

#include "common/fd_io.h"
#include "integration/logs/transcripts.h"
#include "integration/usage_scan/usage_scan_run.h"

namespace havrel {

namespace fs = std::filesystem;

// Copies the cached records that come before the tail into the scratch store. It then moves
// `fresh` past them, because those ids already belong to the cache's table and must not be mapped
// by to_cache_names again.
void UsageScan::copy_before(const TailStart& tail, RecordBatch& store, JobRead& read)
{
    const Records& before = tail.before;
    if (before.count > 0)
        append_entries(store, *before.store, before.begin, before.count);
    read.fresh = BatchMark(store);
}

// A tail job copies the earlier records and reads on from `job.offset`, keeping the saved project.
// When read_claude gives no end, the tail read is dropped and the whole file is read from 0 with
// no project. In both cases the result carries the start and fresh marks, the end and whether the
// tail held.
UsageScan::JobRead UsageScan::read_transcript(const ReadJob& job, PoolWorker& worker, int fd)
{
    RecordBatch& store = worker.scratch;
    JobRead read { BatchMark(store), BatchMark(store), std::nullopt, false };
    std::string_view path = job.path;
    std::string_view session = claude_session_key_of(path);
    if (job.kind == JobKind::TranscriptTail) {
        copy_before(*job.tail, store, read);
        std::optional<std::string_view> project;
        if (job.tail->project)
            project = *job.tail->project;
        read.end = worker.reader.read_claude(path, fd, job.size, job.offset, session, project, store, worker.names);
        if (read.end) {
            read.tail = true;
            return read;
        }
        // Restoring to `start` drops the copied records and whatever the failed tail read added,
        // so the full read starts from an empty scratch.
        read.start.restore(store);
        read.fresh = read.start;
    }
    read.end = worker.reader.read_claude(path, fd, job.size, 0, session, std::nullopt, store, worker.names);
    return read;
}

// Copies every field of `from`; `assign` refills the worker's own tool and command vectors, which
// stay with the worker from job to job.
void UsageScan::start_state(CodexState& state, const CodexState& from)
{
    state.session = from.session;
    state.project = from.project;
    state.model = from.model;
    state.tools.assign(from.tools.begin(), from.tools.end());
    state.shell_commands.assign(from.shell_commands.begin(), from.shell_commands.end());
}

UsageScan::JobRead UsageScan::read_rollout(
    const ReadJob& job, PoolWorker& worker, int fd, CodexState& state, std::optional<RateLimitWindow>* window)
{
    RecordBatch& store = worker.scratch;
    JobRead read { BatchMark(store), BatchMark(store), std::nullopt, false };
    NameTable& names = worker.names;
    if (job.kind == JobKind::RolloutTail) {
        copy_before(*job.tail, store, read);
        // The state saved where the last read ended, taken through CodexNameState::of with the
        // worker's table, lets the lines after `job.offset` continue from it.
        start_state(state, CodexNameState::of(job.tail->state, names));
        read.end = worker.reader.read_codex(fd, job.size, job.offset, state, store, names, window);
        if (read.end) {
            read.tail = true;
            return read;
        }
        read.start.restore(store);
        read.fresh = read.start;
    }
    // A full read starts with the session named after the file's stem and with "Codex" as both
    // project and model.
    start_state(state,
        CodexState { names.intern(file_stem_of(job.path)), names.intern("Codex"), names.intern("Codex"), {}, {} });
    read.end = worker.reader.read_codex(fd, job.size, 0, state, store, names, window);
    return read;
}

// Returns false only when a job walked without info finds no log through open_walked_log. A plain
// open that fails still returns true with no descriptor, and the job reads as empty.
bool UsageScan::open_job(ReadJob& job, UniqueFd& fd)
{
    if (!job.walked_without_info) {
        constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
        fd = job.folder ? open_fd_at(job.folder->fd.get(), job.name, flags) : open_fd(job.path.data(), flags);
        if (fd)
            ++thread_read_stats().opens;
        return true;
    }
    auto log = job.folder ? open_walked_log(job.folder->fd.get(), job.name) : open_walked_log(fs::path(job.path));
    if (!log)
        return false;
    fd = std::move(log->fd); // none for a file that cannot be opened: it reads as empty
    // Without info from the walk, size and modification time come from the open. For a rollout,
    // records are wanted only when it was modified at or after `m_cutoff`.
    job.size = log->info.size;
    job.mtime = cache_mtime(log->info.modified);
    if (job.rollout) {
        job.want_window = true;
        job.want_records = log->info.modified >= m_cutoff;
    }
    return true;
}

void UsageScan::run_job(ReadJob& job, PoolWorker& worker)
{
    UniqueFd fd;
    bool opened = open_job(job, fd);
    // The last job of a folder closes it here rather than on the scanning thread.
    job.folder.reset();
    if (!opened) {
        job.skipped = true;
        return;
    }
    // Cleared per job, so the count in take_run covers only this job's entries.
    worker.scratch.clear();
    if (job.rollout)
        read_into(job.rollout, job, worker, fd.get());
    else
        read_into(job.transcript, job, worker, fd.get());
}

// Maps the names read in this job, then adds the whole scratch, copied earlier records included,
// as one run of the pass store. An empty scratch gives a Records with no store.
UsageScan::Records UsageScan::take_run(const JobRead& read, PoolWorker& worker)
{
    RecordBatch& scratch = worker.scratch;
    to_cache_names(scratch, read.fresh, worker);
    auto count = static_cast<uint32_t>(scratch.entries.size());
    if (count == 0)
        return {};
    return Records { m_store->batch(), m_store->add(scratch, count), count };
}

void UsageScan::read_into(Transcript* entry, const ReadJob& job, PoolWorker& worker, int fd)
{
    JobRead read = read_transcript(job, worker, fd);
    entry->records = take_run(read, worker);
    // A full read forgets the old project; it is then taken from the first record, if any.
    if (!read.tail)
        entry->project.reset();
    if (!entry->project && entry->records.count > 0)
        entry->project = entry->records.store->entries[entry->records.begin].project;
    entry->size = job.size;
    entry->mtime = job.mtime;
    // A read that gave no end leaves the offset at 0.
    entry->offset = read.end.value_or(0);
}

void UsageScan::read_into(Rollout* entry, const ReadJob& job, PoolWorker& worker, int fd)
{
    entry->size = job.size;
    entry->mtime = job.mtime;
    std::optional<RateLimitWindow> window;
    // Without records, only the tail's window is read; the records, offset and state from before
    // stay as they are.
    if (!job.want_records) {
        if (job.want_window)
            entry->window = worker.reader.read_codex_window(fd, job.size);
        return;
    }
    CodexState& state = worker.codex_state;
    JobRead read = read_rollout(job, worker, fd, state, job.want_window ? &window : nullptr);
    if (job.want_window)
        entry->window = window;
    entry->records = take_run(read, worker);
    entry->has_records = true;
    entry->offset = read.end.value_or(0);
    // The state is kept in cache ids, since the worker's ids mean nothing outside its own table.
    entry->state = CodexState { cache_id(worker, state.session), cache_id(worker, state.project),
        cache_id(worker, state.model), {}, {} };
    for (NameId tool : state.tools)
        entry->state.tools.push_back(cache_id(worker, tool));
    for (NameId command : state.shell_commands)
        entry->state.shell_commands.push_back(cache_id(worker, command));
}

// Memoises, per worker, the cache id of each worker id in a vector indexed by that id, grown with
// unknown_name as the worker's table grows. Only a miss takes `m_names_mutex` to intern the text.
// For example, worker id 5 is interned once, and every later lookup of 5 returns the stored cache
// id without locking.
NameId UsageScan::cache_id(PoolWorker& worker, NameId id)
{
    if (worker.cache_ids.size() < worker.names.size())
        worker.cache_ids.resize(worker.names.size(), unknown_name);
    NameId& known = worker.cache_ids[id];
    if (known == unknown_name) {
        std::lock_guard lock(m_names_mutex);
        known = m_cache.m_names.intern(worker.names.text(id));
    }
    return known;
}

// Rewrites, from the marks on, the session, project and model of each entry and every tool and
// shell command id into cache ids.
void UsageScan::to_cache_names(RecordBatch& store, const BatchMark& from, PoolWorker& worker)
{
    for (std::size_t i = from.entries; i < store.entries.size(); ++i) {
        UsageEntry& entry = store.entries[i];
        entry.session = cache_id(worker, entry.session);
        entry.project = cache_id(worker, entry.project);
        entry.model = cache_id(worker, entry.model);
    }
    for (std::size_t i = from.tools; i < store.tools.size(); ++i)
        store.tools[i] = cache_id(worker, store.tools[i]);
    for (std::size_t i = from.shells; i < store.shell_commands.size(); ++i)
        store.shell_commands[i] = cache_id(worker, store.shell_commands[i]);
}

} // namespace havrel
