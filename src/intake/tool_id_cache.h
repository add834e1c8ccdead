// The tool-use-id cache: ids seen at "PreToolUse", found again by the permission
// request of the same call, in one locked JSON file per source.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace havrel {

enum class HookSource : uint8_t { Claude, Codex };

// The files' names, in the user's private runtime folder beside the hook socket
// (private_runtime_folder): never in a place another user could take first.
inline constexpr std::string_view claude_tool_id_cache_file = "toolid-cache.json";
inline constexpr std::string_view codex_tool_id_cache_file = "codex-toolid-cache.json";

// An entry lives for less than this many seconds after it was added.
inline constexpr double tool_id_max_age_seconds = 3600.0;
// Entries left in all by the pruning that precedes every change.
inline constexpr std::size_t tool_id_max_entries = 512;
// How long a cycle waits for the file's lock: the hook command's own time-out. A cycle
// that gives up changes nothing, and a lost id is a permission request that can never be
// answered from the island, so only a holder stuck for that long may cost one.
inline constexpr std::chrono::seconds tool_id_lock_wait { 300 };

struct ToolIdEntry {
    std::string id;
    double seconds = 0; // when it was added, seconds since the Unix epoch
};

// Fingerprint -> entries, oldest first.
using ToolIdCache = std::map<std::string, std::vector<ToolIdEntry>>;

// The source's file in the given runtime folder, or in the user's own.
std::filesystem::path tool_id_cache_path(HookSource source, const std::filesystem::path& runtime_folder);
std::filesystem::path tool_id_cache_path(HookSource source);

// Compact JSON with object keys in ascending byte order.
std::string canonical_json(const Json& value);

// "<session key>:<tool name>:<hash in lower-case hex>", the hash being SipHash-1-3
// (zero keys) of the hashed input's canonical JSON followed by the byte 0xFF.
// Claude hashes the whole tool input. Codex hashes only {"command": ...} when the
// input is an object with a "command" member, else the whole input.
std::string tool_fingerprint(
    HookSource source, std::string_view session_key, std::string_view tool_name, const Json& tool_input);

// The two operations on a cache file, at a given time (seconds since the epoch), waiting
// at most lock_wait for the file's lock. The file's folder must exist (the hook command
// makes the runtime folder first).
//
// Adds one entry to the file. Never fails visibly: a file that cannot be opened, is not
// ours or stays locked past the wait leaves everything as it was.
void remember_tool_id_at(const std::filesystem::path& file, double now, HookSource source, std::string_view session_key,
    std::string_view tool_name, const Json& tool_input, std::string_view tool_use_id,
    std::chrono::milliseconds lock_wait = tool_id_lock_wait);
// Removes and returns the oldest id under the fingerprint; the file is rewritten even
// when there is none.
std::optional<std::string> take_cached_tool_id_at(const std::filesystem::path& file, double now, HookSource source,
    std::string_view session_key, std::string_view tool_name, const Json& tool_input,
    std::chrono::milliseconds lock_wait = tool_id_lock_wait);

// The steps of one cycle.
// The file's content; empty for an empty, unreadable or invalid file.
ToolIdCache load_tool_id_cache(int fd);
ToolIdCache parse_tool_id_cache(std::string_view text);
// Drops entries aged max_age or more, then the oldest beyond max_entries.
void prune_tool_id_cache(ToolIdCache& cache, double now);
// Replaces the file's content; errors are ignored.
void write_tool_id_cache(int fd, const ToolIdCache& cache);
std::string tool_id_cache_text(const ToolIdCache& cache);
void push_tool_id(ToolIdCache& cache, const std::string& fingerprint, std::string_view tool_use_id, double now);
std::optional<std::string> take_tool_id(ToolIdCache& cache, const std::string& fingerprint);

} // namespace havrel
