// Reads Claude transcripts and Codex rollout logs for the usage scan: in bounded blocks, from any line start on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/logs/data_roots.h"
#include "integration/logs/jsonl.h"
#include "integration/logs/rollouts.h"
#include "integration/usage/usage_records.h"
#include "integration/usage_lines/usage_line_fields.h"

namespace havrel {

inline constexpr std::size_t usage_read_block = 256 * 1024;

// The first position at or after `from` where text holds "\"usage\"" or a
// backslash-u escape of one of the letters u, s, a, g, e; npos when there is none.
// A line without either cannot hold a "usage" key, however it is spelt.
std::size_t next_usage_candidate(std::string_view text, std::size_t from);

// The same for Codex rollout lines: the first position at or after `from` holding one
// of the quoted values "session_meta", "turn_context", "token_count", "function_call",
// "patch_apply_end", or any backslash-u escape. A line without either cannot change
// what the rollout reader makes of the log.
std::size_t next_codex_candidate(std::string_view text, std::size_t from);

// CodexLogState with its texts as ids of a NameTable: what a reading thread carries
// from line to line without a text of its own.
struct CodexNameState {
    NameId session = 0;
    NameId project = 0;
    NameId model = 0;
    std::vector<NameId> tools;
    std::vector<NameId> shell_commands;

    static CodexNameState of(const CodexLogState& state, NameTable& names);
    CodexLogState text(const NameTable& names) const;
};

// Reads logs through one block buffer and one line parser, kept across files and
// taken once: the buffer holds one block plus the longest line met, its pages made
// present when it is first used. Every read takes the complete lines from an offset
// up to a length (the file's length when it was opened or its metadata read), in one
// read when they fit the buffer, and answers the offset just past the last line feed
// read: an unfinished last line is left for the next read. Lines are read as
// read_lines_from reads them: a line longer than the cap is passed over, its bytes
// dropped as they come, so the buffer never holds more than the cap and a block of
// one line; while a read ends inside such a line it answers the end of the bytes
// read, and a read from an offset inside a line (the byte before it is no line feed)
// passes over the rest of that line first. None, with batch unchanged, when the file
// cannot be read or its length is at or before the offset. Reads are counted in
// thread_read_stats; the forms taking a path open the file and take its length first.
class UsageLogReader {
public:
    // `room`, when given, serves as the buffer while it is large enough.
    explicit UsageLogReader(
        std::size_t block = usage_read_block, MappedBytes room = {}, std::size_t max_line = max_log_line_bytes);

    // The records read_claude_transcript_from gives for those lines, appended to
    // batch with adjacent lines of one request merged. Only lines that can hold a
    // "usage" key are parsed. Without a project, the records get the transcript's
    // (claude_project_name), taken from the first block when reading from the start;
    // `path` is the transcript's path as text.
    std::optional<uint64_t> read_claude(std::string_view path, int fd, uint64_t length, uint64_t offset,
        std::string_view session_id, std::optional<std::string_view> project, RecordBatch& batch, NameTable& names);
    std::optional<uint64_t> read_claude(const std::filesystem::path& path, uint64_t offset, std::string_view session_id,
        std::optional<std::string_view> project, RecordBatch& batch, NameTable& names);

    // The records the rollout reader gives for those lines when it reaches them with
    // `state`, which is carried on to the end of the lines read. With `window`, also
    // what read_codex_rate_limits gives for a log of that length, into *window: from
    // the lines read when they cover the log's tail, else from a read of the tail.
    std::optional<uint64_t> read_codex(int fd, uint64_t length, uint64_t offset, CodexNameState& state,
        RecordBatch& batch, NameTable& names, std::optional<RateLimitWindow>* window = nullptr);
    // The same with the state as texts.
    std::optional<uint64_t> read_codex(const std::filesystem::path& path, int fd, uint64_t length, uint64_t offset,
        CodexLogState& state, RecordBatch& batch, NameTable& names, std::optional<RateLimitWindow>* window = nullptr);
    std::optional<uint64_t> read_codex(
        const std::filesystem::path& path, uint64_t offset, CodexLogState& state, RecordBatch& batch, NameTable& names);

    // The buffer's pages, for other use once the reader is done.
    MappedBytes take_buffer() &&;

    // What read_codex_rate_limits gives for a log of that length, read into this reader's buffer.
    std::optional<RateLimitWindow> read_codex_window(int fd, uint64_t length);
    std::optional<RateLimitWindow> read_codex_window(const std::filesystem::path& path);

private:
    // Calls f(lines, at) with the complete lines of each block and their file offset;
    // the unfinished rest is left at the front of the buffer.
    template<typename F> std::optional<uint64_t> read_lines(int fd, uint64_t length, uint64_t offset, F&& f);
    // The project of the transcript whose first block the buffer holds.
    std::string_view head_project(std::string_view path);
    // Appends the record m_fields make, if any.
    void claude_record(NameId session, NameId project, RecordBatch& batch, NameTable& names);
    // Takes m_codex, the fields of the Codex line at hand.
    void codex_line(CodexNameState& state, RecordBatch& batch, NameTable& names);
    // The shell commands of m_codex's arguments.
    void shell_commands_of(std::vector<NameId>& into, NameTable& names);
    // Takes `piece` of a log's tail as read_codex_rate_limits takes a line of it.
    void window_piece(std::string_view piece, std::optional<RateLimitWindow>& window);
    // Room for `capacity` bytes and the parser's padding, keeping the content.
    void reserve(std::size_t capacity);
    // Makes the pages a read of `bytes` fills present in one call, before the read
    // (a page fault each costs tens of microseconds on some virtual machines), as far
    // as the room goes.
    void make_present(uint64_t bytes);
    void set_size(std::size_t size);
    char* buffer() { return static_cast<char*>(m_data.data()); }

    std::size_t m_block;
    std::size_t m_max_line;
    // The file offset just past the last byte the last read passed over inside a line
    // longer than the cap; 0 when it passed over none.
    uint64_t m_passed_over = 0;
    MappedBytes m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::size_t m_present = 0; // bytes of the buffer made present
    JsonLineParser m_parser;
    ClaudeUsageFields m_fields; // of the Claude line at hand
    CodexLineFields m_codex;
    // Kept from line to line: a Claude line's dedupe key, tools and commands, the head's cwd, a function call's
    // arguments.
    std::string m_key;
    std::vector<NameId> m_tools;
    std::vector<NameId> m_shells;
    std::string m_cwd;
    std::string m_arguments;
};

} // namespace havrel
