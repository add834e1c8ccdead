// Tool-use-id cache files: fingerprints, locked load-prune-change-write cycles.
#include "intake/tool_id_cache.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/runtime_dir.h"
#include "common/siphash.h"
#include "common/unique_fd.h"

namespace havrel {

namespace {

// A real cache holds at most 513 short entries; anything far larger is not ours.
constexpr std::size_t max_cache_file_bytes = 4u << 20;
// The file opened for the cycle, or nothing. A symbolic link, a non-regular file or
// another user's file is refused rather than read or written.
UniqueFd open_cache_file(const std::filesystem::path& path)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_CREAT lets the first cycle create
    // the file with owner-only permissions. O_NONBLOCK keeps the open from waiting on a special
    // file such as a FIFO before fstat can refuse it.
    UniqueFd fd = open_fd(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd)
        return {};
    struct stat info;
    // The checks run on the opened descriptor rather than the path, so the file that was checked
    // is the one that will be read and written.
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())
        return {};
    return fd;
}

bool try_lock(int fd)
{
    // With LOCK_NB, flock returns at once instead of queueing. A call cut short by a signal is
    // retried. Any result other than 0 leaves errno for the caller to inspect.
    return retry_interrupted([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0;
}

// Takes the exclusive lock, waiting in the kernel's queue behind the cycles before this
// one for at most `wait`. The blocking call runs on a helper thread, since nothing else
// can end it; one that outlives the wait lets the lock go as soon as it gets it.
bool lock_cache_file(int fd, std::chrono::milliseconds wait)
{
    if (try_lock(fd))
        return true;
    // Only a lock held by someone else is worth waiting for; any other flock error gives up at
    // once.
    if (errno != EWOULDBLOCK)
        return false;
    // The caller and the helper thread share this through the shared_ptr, so it lives until the
    // later of the two is done. The mutex guards done, locked and abandoned.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable done_changed;
        UniqueFd fd; // the same open file, so its lock is the caller's
        bool done = false;
        bool locked = false;
        bool abandoned = false;
    };
    auto waiter = std::make_shared<Waiter>();
    // flock locks belong to the open file description, so a lock taken through this duplicate is
    // held by the caller's descriptor as well. Closing the duplicate alone does not drop the lock.
    waiter->fd = UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!waiter->fd)
        return false;
    try {
        std::thread([waiter] {
            // Blocks in the kernel's queue with no time-out; only a signal interrupts it, and that
            // case is retried.
            int result = retry_interrupted([&] { return flock(waiter->fd.get(), LOCK_EX); });
            std::lock_guard lock(waiter->mutex);
            // The caller has already given up and returned false. A lock the helper gets this late
            // is released at once, so it does not hold up the cycles queued behind it.
            if (waiter->abandoned) {
                if (result == 0)
                    flock(waiter->fd.get(), LOCK_UN);
                return;
            }
            waiter->done = true;
            waiter->locked = result == 0;
            // Closing the duplicate leaves the lock with the caller, because both descriptors
            // share one open file description.
            waiter->fd.reset(); // the caller's descriptor holds the lock from here
            waiter->done_changed.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        return false; // no thread to wait with
    }
    std::unique_lock lock(waiter->mutex);
    // The predicate is read under the mutex, so a notify sent before the wait began is still seen
    // through done. The result is false only when the wait ran out with done still unset.
    if (waiter->done_changed.wait_for(lock, wait, [&] { return waiter->done; }))
        return waiter->locked;
    // The mutex is still held from the wait, so the helper cannot have set done in between. It
    // will see abandoned and release whatever it gets.
    waiter->abandoned = true;
    return false;
}

// Opens and locks the file; closing the descriptor releases the lock.
UniqueFd open_locked(const std::filesystem::path& path, std::chrono::milliseconds wait)
{
    UniqueFd fd = open_cache_file(path);
    if (!fd || !lock_cache_file(fd.get(), wait))
        return {};
    return fd;
}

std::optional<ToolIdEntry> parse_entry(const Json& value)
{
    // An entry must be exactly [id string, number]. Anything else makes parse_tool_id_cache treat
    // the whole file as invalid.
    if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_number())
        return std::nullopt;
    double seconds = value[1].get<double>();
    // A NaN time would never compare as old enough to be pruned by age, so it is refused here.
    if (!std::isfinite(seconds))
        return std::nullopt;
    return ToolIdEntry { value[0].get<std::string>(), seconds };
}

} // namespace

std::filesystem::path tool_id_cache_path(HookSource source, const std::filesystem::path& runtime_folder)
{
    return runtime_folder / (source == HookSource::Claude ? claude_tool_id_cache_file : codex_tool_id_cache_file);
}

std::filesystem::path tool_id_cache_path(HookSource source)
{
    return tool_id_cache_path(source, private_runtime_folder());
}

std::string canonical_json(const Json& value)
{
    return to_compact(value);
}

std::string tool_fingerprint(
    HookSource source, std::string_view session_key, std::string_view tool_name, const Json& tool_input)
{
    // Codex sends a permission request's input as {command, description} while the
    // "PreToolUse" before it carried only {command}; the command is what both share.
    const Json* hashed = &tool_input;
    // Filled only when the input is reduced; hashed then points here instead of at the caller's
    // input.
    Json command_only;
    if (source == HookSource::Codex && tool_input.is_object()) {
        auto command = tool_input.find("command");
        if (command != tool_input.end()) {
            // For example, {"command":"ls","description":"list"} and {"command":"ls"} both hash as
            // {"command":"ls"}, so both hooks of one call get the same fingerprint.
            command_only = Json::object({ { "command", *command } });
            hashed = &command_only;
        }
    }
    SipHasher13 hasher;
    hasher.write(canonical_json(*hashed));
    hasher.write_u8(0xFF);
    // 16 hex digits cover a 64-bit value, plus one byte for the terminator. PRIx64 prints no
    // leading zeros, so the hash part can be shorter than 16 digits.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%" PRIx64, hasher.finish());

    std::string fingerprint;
    // Two separators plus at most 16 hex digits.
    fingerprint.reserve(session_key.size() + tool_name.size() + 18);
    fingerprint.append(session_key).append(":").append(tool_name).append(":").append(hex);
    return fingerprint;
}

ToolIdCache parse_tool_id_cache(std::string_view text)
{
    auto parsed = parse_json(text);
    // Text that is not JSON, or not a JSON object, gives an empty cache, which the cycle's write
    // then replaces.
    if (!parsed.ok() || !parsed.value().is_object())
        return {};
    ToolIdCache cache;
    for (const auto& [fingerprint, list] : parsed.value().items()) {
        // One malformed list or entry discards the whole file rather than keeping the valid part.
        if (!list.is_array())
            return {};
        // operator[] creates the fingerprint even when its list turns out empty; pruning later
        // drops such lists.
        auto& entries = cache[fingerprint];
        for (const auto& value : list) {
            auto entry = parse_entry(value);
            if (!entry)
                return {};
            entries.push_back(std::move(*entry));
        }
    }
    return cache;
}

ToolIdCache load_tool_id_cache(int fd)
{
    // The offset may have moved in an earlier step, so reading always starts from the beginning.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return {};
    // A file larger than 4 MiB yields an empty cache, so the cycle's write shrinks it back to what
    // it keeps.
    auto text = read_to_end(fd, max_cache_file_bytes);
    if (!text || text->size() > max_cache_file_bytes)
        return {};
    return parse_tool_id_cache(*text);
}

void prune_tool_id_cache(ToolIdCache& cache, double now)
{
    std::size_t total = 0;
    for (auto& [fingerprint, entries] : cache) {
        // Entries dated in the future stay.
        std::erase_if(
            entries, [&](const ToolIdEntry& entry) { return now - entry.seconds >= tool_id_max_age_seconds; });
        // Only the entries that survived the age check are counted toward the limit.
        total += entries.size();
    }
    // Example: 515 survivors give an excess of 3, so the 3 entries with the smallest times are
    // removed and 512 remain.
    if (total > tool_id_max_entries) {
        struct Victim {
            double seconds;
            // Points at the map's key; std::map nodes do not move while entries are erased from
            // their vectors.
            const std::string* fingerprint;
            std::string id;
        };
        std::vector<Victim> all;
        all.reserve(total);
        for (const auto& [fingerprint, entries] : cache) {
            for (const auto& entry : entries)
                all.push_back({ entry.seconds, &fingerprint, entry.id });
        }
        std::size_t excess = total - tool_id_max_entries;
        // Only the first excess positions need to be ordered. partial_sort puts the excess oldest
        // entries there, and the rest stay unsorted.
        std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(excess), all.end(),
            [](const Victim& a, const Victim& b) { return a.seconds < b.seconds; });
        for (std::size_t i = 0; i < excess; ++i) {
            // The key already exists, so operator[] only finds it. The first entry in that list
            // with the same id is removed.
            auto& entries = cache[*all[i].fingerprint];
            auto match = std::find_if(
                entries.begin(), entries.end(), [&](const ToolIdEntry& entry) { return entry.id == all[i].id; });
            if (match != entries.end())
                entries.erase(match);
        }
    }
    // Fingerprints emptied by age, by count or by an empty parsed list are dropped, so they are
    // not written out.
    std::erase_if(cache, [](const auto& item) { return item.second.empty(); });
}

std::string tool_id_cache_text(const ToolIdCache& cache)
{
    Json object = Json::object();
    for (const auto& [fingerprint, entries] : cache) {
        Json list = Json::array();
        for (const auto& entry : entries) {
            // JSON has no NaN or infinity, so a non-finite time is written as null.
            Json seconds = std::isfinite(entry.seconds) ? Json(entry.seconds) : Json(nullptr);
            list.push_back(Json::array({ entry.id, std::move(seconds) }));
        }
        object[fingerprint] = std::move(list);
    }
    return to_compact(object);
}

void write_tool_id_cache(int fd, const ToolIdCache& cache)
{
    std::string text = tool_id_cache_text(cache);
    // Truncating first means a shorter text leaves none of the old one behind. The lock is still
    // held, so no other cycle reads the file between the truncate and the write.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return;
    (void)write_all(fd, text);
}

void push_tool_id(ToolIdCache& cache, const std::string& fingerprint, std::string_view tool_use_id, double now)
{
    // Appending at the back keeps each list oldest first, which take_tool_id relies on.
    cache[fingerprint].push_back({ std::string(tool_use_id), now });
}

std::optional<std::string> take_tool_id(ToolIdCache& cache, const std::string& fingerprint)
{
    auto found = cache.find(fingerprint);
    if (found == cache.end())
        return std::nullopt;
    auto& entries = found->second;
    std::optional<std::string> id;
    if (!entries.empty()) {
        // The front entry is the oldest id under this fingerprint.
        id = std::move(entries.front().id);
        entries.erase(entries.begin());
    }
    // Drops the fingerprint once its list is empty, including a list that was empty before the
    // take.
    if (entries.empty())
        cache.erase(found);
    return id;
}

void remember_tool_id_at(const std::filesystem::path& file, double now, HookSource source, std::string_view session_key,
    std::string_view tool_name, const Json& tool_input, std::string_view tool_use_id,
    std::chrono::milliseconds lock_wait)
{
    // Hashing is done before locking, so it adds nothing to the time the lock is held.
    std::string fingerprint = tool_fingerprint(source, session_key, tool_name, tool_input);
    // When the open or the lock fails, the cycle returns with the file untouched.
    UniqueFd fd = open_locked(file, lock_wait);
    if (!fd)
        return;
    ToolIdCache cache = load_tool_id_cache(fd.get());
    // Pruning happens before the push, so the file can hold 513 entries: the 512 kept plus this
    // one.
    prune_tool_id_cache(cache, now);
    push_tool_id(cache, fingerprint, tool_use_id, now);
    // The descriptor closes on return, which releases the lock only after the write.
    write_tool_id_cache(fd.get(), cache);
}

std::optional<std::string> take_cached_tool_id_at(const std::filesystem::path& file, double now, HookSource source,
    std::string_view session_key, std::string_view tool_name, const Json& tool_input,
    std::chrono::milliseconds lock_wait)
{
    std::string fingerprint = tool_fingerprint(source, session_key, tool_name, tool_input);
    UniqueFd fd = open_locked(file, lock_wait);
    if (!fd)
        return std::nullopt;
    ToolIdCache cache = load_tool_id_cache(fd.get());
    // Pruning before the take means an id older than the maximum age is never returned.
    prune_tool_id_cache(cache, now);
    auto id = take_tool_id(cache, fingerprint);
    // The file is written even when nothing was taken, so that the pruning is saved.
    write_tool_id_cache(fd.get(), cache);
    return id;
}

} // namespace havrel
