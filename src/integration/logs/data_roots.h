// Where the coding agents keep their logs, which files count as logs, and a sorted walk over them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/time.h"
#include "common/unique_fd.h"

namespace havrel {

// The log folders of both coding agents, each list ordered, every entry an
// existing folder, no two with the same real path.
struct TranscriptRoots {
    std::vector<std::filesystem::path> claude;
    std::vector<std::filesystem::path> codex;

    // claude_project_roots() and codex_session_roots().
    static TranscriptRoots from_environment();
};

// CLAUDE_CONFIG_DIR's "projects" folders when one of them exists; otherwise the
// "claude/projects" folder of XDG_CONFIG_HOME (or ~/.config) and ~/.claude/projects.
std::vector<std::filesystem::path> claude_project_roots();

// $CODEX_HOME/sessions (an empty value counts, as the relative "sessions"), then
// ~/.codex/sessions.
std::vector<std::filesystem::path> codex_session_roots();

// "~" alone is the home folder, "~/x" is home/x; any other text, and any text when
// there is no home folder, is taken unchanged.
std::filesystem::path expand_tilde(std::string_view text);

// Appends candidate when it is an existing folder (links followed) whose real path
// is not yet in keys; the candidate's own path is kept, not the resolved one.
void add_root(
    std::vector<std::filesystem::path>& roots, std::vector<std::string>& keys, const std::filesystem::path& candidate);

// The text after the last '.' of the last path component; a '.' in first position
// does not count and ".." has none.
std::optional<std::string_view> file_extension(const std::filesystem::path& path);
// The last component without its extension; empty when it is not valid UTF-8.
std::string file_stem_text(const std::filesystem::path& path);
bool has_jsonl_extension(const std::filesystem::path& path);

// Whether path lies below root, compared component by component.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// A Claude Code transcript's session: its file stem, except for a subagent
// transcript (<session>/subagents/agent-<id>.jsonl), whose token use and activity
// belong to the session of the folder above "subagents". Empty when the name gives
// none.
std::string claude_transcript_session_key(const std::filesystem::path& transcript);
// The project folder that holds a transcript: its own folder, or for a subagent
// transcript the folder that holds its session's folder.
std::filesystem::path claude_transcript_project_dir(const std::filesystem::path& transcript);

// The same three over a path's text, as the walk gives it (no trailing '/'): views
// into it, or empty.
std::string_view file_stem_of(std::string_view path);
std::string_view claude_session_key_of(std::string_view transcript);
// The name of claude_transcript_project_dir's folder.
std::string_view claude_project_dir_name_of(std::string_view transcript);

struct FileInfo {
    uint64_t size = 0;
    UtcTime modified {};
};

struct JsonlEntry {
    std::filesystem::path path;
    FileInfo info;
};

// What a walk does with a link below its root: a link to a folder is never followed.
enum class WalkLinks : uint8_t {
    Skip, // neither followed nor listed
    FollowFiles, // a link named "*.jsonl" to a regular file is listed, with the file's metadata
};

// A folder a walk opened, with its listing. Shared by reference count with whoever
// still opens files in it after the walk has gone on, relative to fd (openat), so
// that a file is reached without looking its whole path up again.
struct WalkFolder {
    UniqueFd fd;
    std::string path; // the folder's path as the walk reached it
    std::vector<char> names; // the entries' names, each ended by a NUL
    std::vector<std::pair<uint32_t, unsigned char>> entries; // (offset into names, d_type), in byte order of names
};

// A depth-first walk below one root, each folder's entries in byte order of their
// names, so that the order never depends on the file system. The root is followed
// when it is a link; below it links are taken as `links` says. Entries whose
// metadata cannot be read and folders that cannot be read are skipped.
class JsonlWalk {
public:
    explicit JsonlWalk(std::filesystem::path root, WalkLinks links = WalkLinks::Skip);

    // The next regular file whose extension is exactly "jsonl", of any age, with its
    // metadata. Names are looked up relative to their open folder, and metadata is
    // read only for files named "*.jsonl".
    std::optional<JsonlEntry> next_file();

    // The same walk in two steps: the path of the next file named "*.jsonl" that is
    // no folder, link or special file by the folder's listing, without reading its
    // metadata; then, when wanted, info() reads it as next_file does, and is none for
    // a file next_file would pass over. A file taken without info() is opened with
    // open_walked_log, which takes it as the walk would have.
    std::optional<std::filesystem::path> next_path();
    // next_path as text, valid until the walk goes on: the folder's path, a '/' (as
    // std::filesystem::path joins them) and the file's name.
    std::optional<std::string_view> next_log();
    std::optional<FileInfo> info();
    // Where the file last given lies: its folder and its name there (for a link
    // listed by WalkLinks::FollowFiles, the link's).
    const std::shared_ptr<const WalkFolder>& folder() const { return m_folder; }
    const char* name() const { return m_name; }

private:
    struct Level {
        std::shared_ptr<const WalkFolder> folder;
        std::size_t next = 0;
    };
    void enter(UniqueFd fd, std::string path);

    // The metadata of the regular file a listed link leads to, when links to files are followed.
    bool linked_file(int folder, const char* name);
    std::string_view current_path(const WalkFolder& folder, const char* name);

    std::filesystem::path m_root;
    WalkLinks m_links;
    bool m_started = false;
    std::vector<Level> m_stack;
    // The entry next_log gave last: its folder and name, its path, and its metadata
    // when it had to be read already (a listing without a type, a followed link).
    std::shared_ptr<const WalkFolder> m_folder;
    const char* m_name = nullptr;
    std::string m_path;
    std::optional<FileInfo> m_info;
};

// A log opened for one read, with its length and modification time at that moment.
struct OpenedLog {
    UniqueFd fd; // empty when the regular file could not be opened
    FileInfo info;
};

// Opens a log that JsonlWalk::next_path gave without metadata, as the walk takes a
// file: a regular file, not followed when it has become a link, never opened when it
// has become a pipe or device. None when it is no regular file or its metadata
// cannot be read; without a descriptor when it is a regular file that cannot be
// opened. Opens are counted in thread_read_stats.
std::optional<OpenedLog> open_walked_log(const std::filesystem::path& path);
// The same for a file of an open folder, opened relative to it.
std::optional<OpenedLog> open_walked_log(int folder, const char* name);

// The next file of the walk that next_file gives and whose modification time is
// at or after cutoff.
std::optional<JsonlEntry> next_jsonl_entry(JsonlWalk& walk, UtcTime cutoff);

// Transcripts worth tailing: every regular file below the roots, at any depth,
// whose extension is "jsonl" and whose modification time is at most 600 whole
// seconds before now or after it. Unreadable folders are skipped; links to folders
// are not followed (a link to a regular file counts). A root that is the same folder
// as an earlier one is walked once. Sorted by path, without duplicates.
std::vector<std::filesystem::path> recent_transcript_files(
    const std::vector<std::filesystem::path>& roots, UtcTime now = system_clock().utc_now());

// Metadata of a file, links followed; none when it cannot be read.
std::optional<FileInfo> file_info(const std::filesystem::path& path);

} // namespace havrel
