// Usage records and the readers of Claude Code transcripts, with the helpers both log formats share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "integration/logs/jsonl.h"

namespace havrel {

enum class UsageProvider : uint8_t {
    Claude,
    Codex,
};

// "Claude" or "Codex".
std::string_view usage_provider_name(UsageProvider provider);

// One usage entry read from a Claude transcript line or a Codex token_count event.
struct UsageRecord {
    UsageProvider provider = UsageProvider::Claude;
    std::string session_id;
    std::string project;
    std::string model;
    UtcTime timestamp {};
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    int64_t cache_creation_tokens = 0; // always 0 for Codex
    int64_t cache_read_tokens = 0;
    std::optional<double> cost_usd; // Claude "costUSD"; never for Codex
    std::optional<std::string> dedupe_key; // Claude "<message id>:<requestId>"; never for Codex
    std::vector<std::string> tools;
    std::vector<std::string> shell_commands;

    bool operator==(const UsageRecord&) const = default;
};

// Bounds of the single reads at the head of a log.
inline constexpr std::size_t claude_head_window = 16384;

// Every usage record of a transcript in line order; empty when it cannot be read.
// The last line counts even without its line feed.
std::vector<UsageRecord> read_claude_transcript(const std::filesystem::path& path);

struct TranscriptChunk {
    std::vector<UsageRecord> records;
    // Where the next read starts: just past the last line feed read. A line still
    // being written is left for that read, so it is neither lost nor split (one that
    // has grown past the cap is passed over).
    uint64_t end_offset = 0;
};

enum class ProjectLookup : uint8_t {
    Read, // the records carry the transcript's project (one head read)
    Skip, // the records' project stays empty
};

// The records of the complete lines from `offset` on, read as read_lines_from reads
// them (a line cut by the offset, or longer than the cap, is passed over). None when
// the file cannot be opened or read, or ends at or before the offset; a chunk
// without records when no complete line followed.
std::optional<TranscriptChunk> read_claude_transcript_from(
    const std::filesystem::path& path, uint64_t offset, ProjectLookup project = ProjectLookup::Read);

// The first non-empty "cwd" string among the lines of one head read of at most
// 16,384 bytes; none when there is none or the file cannot be read.
std::optional<std::string> read_claude_transcript_cwd(const std::filesystem::path& path);

// One transcript line to a record: none for a line that is not an object, an API
// error, a line without a valid timestamp, message or usage object, or all four
// counts 0. Counts that are not integers within 64 bits read as 0.
std::optional<UsageRecord> parse_claude_usage_line(
    std::string_view line, std::string_view session_id, std::string_view project);
// The same over a line already parsed.
std::optional<UsageRecord> claude_usage_record(
    simdjson::dom::object line, std::string_view session_id, std::string_view project);

struct ToolUses {
    std::vector<std::string> tools;
    std::vector<std::string> shell_commands;
};

// Whether a tool of that name runs shell commands: Bash, BashTool and PowerShellTool.
bool is_shell_tool(std::string_view name);

// The tool_use elements of a message's "content": their names, and the command
// names of the shell tools' commands.
ToolUses extract_tool_uses(simdjson::dom::object message);

// The transcript's project: the last component of its head's cwd, else the name of
// its project folder without one leading '-'.
std::string claude_project_name(const std::filesystem::path& transcript);
std::string project_name_from_claude_dir(const std::filesystem::path& transcript);
// project_name_from_claude_dir over a path's text, as the walk gives it.
std::string_view claude_dir_project_name(std::string_view transcript);

// The last component of a trimmed working folder; "Unknown" for an empty one; the
// trimmed text itself when its last component is not an ordinary name ("/").
std::string project_name_from_cwd(std::string_view cwd);
// The same as a view into cwd (or of "Unknown").
std::string_view project_name_view(std::string_view cwd);

// Command names of a shell command line: split at ';', '|' and "&&", the first word
// of each segment that is not an assignment, its last path component, without
// "cd", "true" and "false". Order and repeats kept.
std::vector<std::string> split_shell_commands(std::string_view command_line);
// The same names, each given to f as a view into command_line.
void for_each_shell_command(std::string_view command_line, const std::function<void(std::string_view)>& f);

} // namespace havrel
