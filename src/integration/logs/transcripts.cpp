// Usage records and the readers of Claude Code transcripts, with the helpers both log formats share.
#include "integration/logs/transcripts.h"

#include "common/unicode.h"
#include "integration/logs/data_roots.h"

namespace havrel {

namespace fs = std::filesystem;

// Any provider other than Claude is named "Codex".
std::string_view usage_provider_name(UsageProvider provider)
{
    return provider == UsageProvider::Claude ? "Claude" : "Codex";
}

namespace {

// A record list read from text is reserved at one record per 512 bytes of it.
constexpr std::size_t bytes_per_reserved_record = 512;

// Records are appended to `records`. Lines that fail to parse, or carry no usable usage, are
// skipped.
void parse_claude_lines(
    std::string_view text, std::string_view session_id, std::string_view project, std::vector<UsageRecord>& records)
{
    records.reserve(text.size() / bytes_per_reserved_record);
    JsonLineParser parser;
    for_each_line(text, [&](std::string_view line) {
        if (auto object = parser.parse_object(line)) {
            if (auto record = claude_usage_record(*object, session_id, project))
                records.push_back(std::move(*record));
        }
    });
}

// The last component of a path text, Rust-style: trailing separators and "."
// components are ignored; none for a root, "." or "..".
std::optional<std::string_view> last_path_component(std::string_view text)
{
    // Examples: "/a/b/" gives "b", "/a/b/." gives "b", while "/", "." and "a/.." give none. Only
    // '/' is treated as a separator, and repeated slashes collapse because trailing ones are
    // stripped first.
    while (true) {
        while (!text.empty() && text.back() == '/')
            text.remove_suffix(1);
        if (text.empty())
            return std::nullopt;
        std::size_t slash = text.rfind('/');
        std::string_view component = slash == std::string_view::npos ? text : text.substr(slash + 1);
        if (component == "." && slash != std::string_view::npos) {
            text = text.substr(0, slash);
            continue;
        }
        if (component == "." || component == "..")
            return std::nullopt;
        return component;
    }
}

// Words separated by Unicode white space.
template<typename F> void for_each_word(std::string_view text, F&& f)
{
    // Words are split on ASCII space and \t through \r without decoding. Other bytes go through
    // decode_utf8, which the loop relies on to move pos forward. A byte sequence that fails to
    // decode counts as part of a word.
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t at = pos;
        auto byte = static_cast<unsigned char>(text[pos]);
        bool space;
        if (byte < 0x80) { // ASCII: the white space of its range, without decoding
            space = byte == ' ' || (byte >= '\t' && byte <= '\r');
            ++pos;
        } else {
            auto c = decode_utf8(text, pos);
            space = c && is_unicode_whitespace(*c);
        }
        if (space && word_start != std::string_view::npos) {
            // A callback returning false stops the scan, but the return value for a final word
            // reached at end of text is ignored.
            if (!f(text.substr(word_start, at - word_start)))
                return;
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos)
        f(text.substr(word_start));
}

template<typename F> void segment_command(std::string_view segment, F&& f)
{
    std::optional<std::string_view> command;
    for_each_word(segment, [&](std::string_view word) {
        // Leading NAME=value words are skipped; a word with '=' that starts with "/" or "./" is
        // taken as the command. For example, "A=1 B=2 /usr/bin/git status" gives "git".
        bool assignment = word.find('=') != std::string_view::npos && !word.starts_with("/") && !word.starts_with("./");
        if (assignment)
            return true;
        command = word;
        return false;
    });
    if (!command)
        return;
    // A word with no last component, such as "./", is kept whole.
    std::string_view name = trim_unicode_whitespace(last_path_component(*command).value_or(*command));
    // cd, true and false are never reported.
    if (name.empty() || name == "cd" || name == "true" || name == "false")
        return;
    f(name);
}

} // namespace

// The line is split on ';' and '|', then each piece on "&&". For example, "cd src && make; ls |
// grep x" reports make, ls and grep. "||" leaves an empty piece, which reports nothing.
void for_each_shell_command(std::string_view command_line, const std::function<void(std::string_view)>& f)
{
    std::size_t start = 0;
    while (true) {
        std::size_t end = command_line.find_first_of(";|", start);
        std::string_view piece = command_line.substr(start, end == std::string_view::npos ? end : end - start);
        while (true) {
            std::size_t and_and = piece.find("&&");
            segment_command(piece.substr(0, and_and), f);
            if (and_and == std::string_view::npos)
                break;
            piece.remove_prefix(and_and + 2);
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
}

std::vector<std::string> split_shell_commands(std::string_view command_line)
{
    std::vector<std::string> out;
    // Names are kept in order, duplicates included.
    for_each_shell_command(command_line, [&](std::string_view name) { out.emplace_back(name); });
    return out;
}

// The result is a view into cwd or a literal. Whitespace-only gives "Unknown", "/home/u/proj/"
// gives "proj", and "/" or ".." fall back to the trimmed text itself.
std::string_view project_name_view(std::string_view cwd)
{
    std::string_view trimmed = trim_unicode_whitespace(cwd);
    if (trimmed.empty())
        return "Unknown";
    auto last = last_path_component(trimmed);
    if (last && !last->empty())
        return *last;
    return trimmed;
}

std::string project_name_from_cwd(std::string_view cwd)
{
    return std::string(project_name_view(cwd));
}

std::string_view claude_dir_project_name(std::string_view transcript)
{
    // A path ending in '/' has no file name and gives "Unknown". When there is no '/', rfind's
    // npos + 1 wraps to 0, so the whole text is checked.
    if (transcript.substr(transcript.rfind('/') + 1).empty())
        return "Unknown";
    std::string_view folder = claude_project_dir_name_of(transcript);
    if (folder.empty() || folder == "." || folder == ".." || !is_valid_utf8(folder))
        return "Unknown";
    // Folder names such as "-home-u-proj" lose the leading dash and, having no '/', become
    // "home-u-proj".
    if (folder.starts_with('-'))
        folder.remove_prefix(1);
    std::string_view name = project_name_view(folder);
    return name.empty() ? "Unknown" : name;
}

std::string project_name_from_claude_dir(const fs::path& transcript)
{
    if (transcript.filename().empty())
        return "Unknown";
    // This is the path-based form of claude_dir_project_name, with the same checks and dash
    // stripping.
    std::string folder = claude_transcript_project_dir(transcript).filename().native();
    if (folder.empty() || folder == "." || folder == ".." || !is_valid_utf8(folder))
        return "Unknown";
    std::string_view rest = folder;
    if (rest.starts_with('-'))
        rest.remove_prefix(1);
    std::string name = project_name_from_cwd(rest);
    return name.empty() ? "Unknown" : name;
}

std::string claude_project_name(const fs::path& transcript)
{
    // The cwd recorded in the transcript head takes precedence; the folder name is only a
    // fallback.
    if (auto cwd = read_claude_transcript_cwd(transcript))
        return project_name_from_cwd(*cwd);
    return project_name_from_claude_dir(transcript);
}

bool is_shell_tool(std::string_view name)
{
    return name == "Bash" || name == "BashTool" || name == "PowerShellTool";
}

ToolUses extract_tool_uses(simdjson::dom::object message)
{
    ToolUses uses;
    simdjson::dom::array content;
    // Missing or non-array content gives empty lists. Non-object blocks are skipped, and every
    // tool_use name is recorded, while command names come only from shell tools whose
    // input.command is a string.
    if (message.at_key("content").get(content))
        return uses;
    for (simdjson::dom::element element : content) {
        simdjson::dom::object block;
        if (element.get(block))
            continue;
        auto type = json_string_member(block, "type");
        auto name = json_string_member(block, "name");
        if (!type || *type != "tool_use" || !name)
            continue;
        uses.tools.emplace_back(*name);
        if (!is_shell_tool(*name))
            continue;
        if (auto input = json_object_member(block, "input")) {
            if (auto command = json_string_member(*input, "command")) {
                auto names = split_shell_commands(*command);
                uses.shell_commands.insert(uses.shell_commands.end(), names.begin(), names.end());
            }
        }
    }
    return uses;
}

std::optional<UsageRecord> claude_usage_record(
    simdjson::dom::object line, std::string_view session_id, std::string_view project)
{
    bool api_error = false;
    // get returns an error code, so an absent or non-bool isApiErrorMessage passes; only an
    // explicit true drops the line.
    if (!line.at_key("isApiErrorMessage").get(api_error) && api_error)
        return std::nullopt;
    auto timestamp = json_time_member(line, "timestamp");
    if (!timestamp)
        return std::nullopt;
    auto message = json_object_member(line, "message");
    if (!message)
        return std::nullopt;
    auto usage = json_object_member(*message, "usage");
    if (!usage)
        return std::nullopt;

    UsageRecord record;
    record.input_tokens = json_int_or_zero(*usage, "input_tokens");
    record.output_tokens = json_int_or_zero(*usage, "output_tokens");
    record.cache_creation_tokens = json_int_or_zero(*usage, "cache_creation_input_tokens");
    record.cache_read_tokens = json_int_or_zero(*usage, "cache_read_input_tokens");
    // A usage object whose four counts are all 0 gives no record.
    if (record.input_tokens == 0 && record.output_tokens == 0 && record.cache_creation_tokens == 0
        && record.cache_read_tokens == 0)
        return std::nullopt;

    record.provider = UsageProvider::Claude;
    record.session_id = session_id;
    record.project = project;
    record.timestamp = *timestamp;
    record.model = std::string(json_string_member(*message, "model").value_or(""));
    record.cost_usd = json_number_member(line, "costUSD");
    auto message_id = json_string_member(*message, "id");
    auto request_id = json_string_member(line, "requestId");
    // The dedupe key is set only when both ids are present, for example "msg_1:req_9".
    if (message_id && request_id)
        record.dedupe_key = std::string(*message_id) + ":" + std::string(*request_id);
    ToolUses uses = extract_tool_uses(*message);
    record.tools = std::move(uses.tools);
    record.shell_commands = std::move(uses.shell_commands);
    return record;
}

std::optional<UsageRecord> parse_claude_usage_line(
    std::string_view line, std::string_view session_id, std::string_view project)
{
    JsonLineParser parser;
    // A single line gets its own parser, so nothing else is disturbed by this parse.
    auto object = parser.parse_object(line, LineStorage::Unpadded);
    if (!object)
        return std::nullopt;
    return claude_usage_record(*object, session_id, project);
}

std::vector<UsageRecord> read_claude_transcript(const fs::path& path)
{
    std::vector<UsageRecord> records;
    auto text = read_whole_file(path);
    if (!text)
        return records;
    // An unreadable file yields an empty list. The session key and project are computed once for
    // all lines, and claude_project_name reads the file head again.
    parse_claude_lines(text->view(), claude_transcript_session_key(path), claude_project_name(path), records);
    return records;
}

std::optional<TranscriptChunk> read_claude_transcript_from(const fs::path& path, uint64_t offset, ProjectLookup lookup)
{
    std::string session_id = claude_transcript_session_key(path);
    // With any lookup other than Read, the project is left empty and no head read happens.
    std::string project = lookup == ProjectLookup::Read ? claude_project_name(path) : std::string();
    auto read = read_lines_from(path, offset);
    // None is returned when the file cannot be read or has no bytes past offset, which includes a
    // file shorter than offset.
    if (!read || read->file_end <= offset)
        return std::nullopt;
    TranscriptChunk chunk;
    // end_offset is where the next incremental read should resume.
    chunk.end_offset = read->end_offset;
    parse_claude_lines(read->text.view(), session_id, project, chunk.records);
    return chunk;
}

std::optional<std::string> read_claude_transcript_cwd(const fs::path& path)
{
    // The first line within claude_head_window that parses and has a non-empty string "cwd" wins;
    // later lines are skipped.
    auto head = read_file_head(path, claude_head_window);
    if (!head)
        return std::nullopt;
    JsonLineParser parser;
    std::optional<std::string> cwd;
    for_each_line(head->view(), [&](std::string_view line) {
        if (cwd)
            return;
        if (auto object = parser.parse_object(line)) {
            if (auto text = json_string_member(*object, "cwd"); text && !text->empty())
                cwd = std::string(*text);
        }
    });
    return cwd;
}

} // namespace havrel
