// The Codex hooks feature: finding `codex`, choosing the key, and a TOML-aware line edit.
#include "integration/install/codex_feature.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/home.h"
#include "common/process.h"
#include "common/unicode.h"
#include "integration/install/toml_reader.h"

namespace havrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view legacy_key = "codex_hooks";
constexpr unsigned config_mode = 0600;
constexpr unsigned folder_mode = 0755;

std::string key_line(std::string_view key)
{
    return std::string(key) + " = true";
}

std::string_view trim_ascii(std::string_view text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// One line of the file: its text and its own ending ("\n", "\r\n", or "" for a last
// line without one), so untouched lines are written back byte for byte.
struct Line {
    std::string text;
    std::string end;
};

std::vector<Line> split_lines(std::string_view text)
{
    std::vector<Line> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back({ std::string(text), "" });
            break;
        }
        bool crlf = lf > 0 && text[lf - 1] == '\r';
        lines.push_back({ std::string(text.substr(0, crlf ? lf - 1 : lf)), crlf ? "\r\n" : "\n" });
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::string join_lines(const std::vector<Line>& lines)
{
    std::string out;
    for (const auto& line : lines)
        out += line.text + line.end;
    return out;
}

// The ending for lines the edit adds: the file's own, else a line feed.
std::string file_line_end(const std::vector<Line>& lines)
{
    for (const auto& line : lines) {
        if (!line.end.empty())
            return line.end;
    }
    return "\n";
}

// toml++ counts columns in scalar values from 1.
std::size_t byte_offset(std::string_view line, uint32_t column)
{
    std::size_t pos = 0;
    for (uint32_t c = 1; c < column && pos < line.size(); ++c)
        (void)decode_utf8(line, pos);
    return std::min(pos, line.size());
}

std::size_t line_index(const toml::source_position& position)
{
    return position.line == 0 ? 0 : position.line - 1;
}

// Whether a header line names exactly the table "features" ([features], [ features ],
// ["features"], a comment after it).
bool is_features_header(std::string_view line)
{
    std::string_view text = trim_ascii(line);
    if (text.size() < 2 || text[0] != '[' || text[1] == '[')
        return false;
    auto close = text.find(']');
    if (close == std::string_view::npos)
        return false;
    std::string_view name = trim_ascii(text.substr(1, close - 1));
    std::string_view rest = trim_ascii(text.substr(close + 1));
    if (!rest.empty() && rest[0] != '#')
        return false;
    return name == "features" || name == "\"features\"" || name == "'features'";
}

bool is_header_line(std::string_view line)
{
    std::string_view text = trim_ascii(line);
    return !text.empty() && text[0] == '[';
}

// One line range replaced by new lines (count 0: an insertion before `first`).
struct Edit {
    std::size_t first;
    std::size_t count;
    std::vector<Line> with;
};

// The last line that a node defined by dotted keys reaches, its inner values included.
std::size_t last_line_of(const toml::node& node)
{
    std::size_t last = line_index(node.source().end);
    if (auto* table = node.as_table(); table && !table->is_inline()) {
        for (auto&& [key, value] : *table)
            last = std::max({ last, line_index(key.source().end), last_line_of(value) });
    }
    return last;
}

struct Member {
    const toml::key* key = nullptr;
    const toml::node* value = nullptr;
};

Member find_member(const toml::table& table, std::string_view name)
{
    auto it = table.find(name);
    if (it == table.end())
        return {};
    return { &it->first, &it->second };
}

// A key-value pair of a table that is not inline owns its lines, from the key to
// the end of the value.
struct Span {
    std::size_t first;
    std::size_t last;
};

Span lines_of(const Member& member)
{
    return { line_index(member.key->source().begin), line_index(member.value->source().end) };
}

// The member's line with its key renamed to `key` (when given) and its value made
// true; the plain form "key = value" becomes the bare key line.
Line rewritten(const std::vector<Line>& lines, const Member& member, std::string_view name, std::string_view key)
{
    Span span = lines_of(member);
    const Line& first = lines[span.first];
    const Line& last = lines[span.last];
    if (line_sets_key(first.text, name))
        return { key_line(key), last.end };
    std::size_t key_begin = byte_offset(first.text, member.key->source().begin.column);
    std::size_t key_end = byte_offset(first.text, member.key->source().end.column);
    std::size_t value_begin = byte_offset(first.text, member.value->source().begin.column);
    std::size_t value_end = byte_offset(last.text, member.value->source().end.column);
    std::string text = first.text.substr(0, key_begin);
    text += name == key ? first.text.substr(key_begin, key_end - key_begin) : std::string(key);
    text += first.text.substr(key_end, value_begin - key_end);
    text += "true";
    text += last.text.substr(value_end);
    return { text, last.end };
}

bool is_true(const toml::node* node)
{
    return node && node->is_boolean() && node->value<bool>() == true;
}

// The lines after which the key goes when features has no such member yet; none
// when features should be appended as a [features] table at the end.
std::optional<Edit> insertion(const std::vector<Line>& lines, const toml::table& features, std::string_view key)
{
    std::size_t defined_at = line_index(features.source().begin);
    if (defined_at < lines.size() && is_header_line(lines[defined_at].text)) {
        if (!is_features_header(lines[defined_at].text))
            return std::nullopt; // only sub-tables such as [features.x] made it
        return Edit { defined_at + 1, 0, { { key_line(key), "" } } };
    }
    // Dotted keys at the top level: add one more after the last of them.
    std::size_t last = defined_at;
    for (auto&& [name, value] : features) {
        std::size_t at = line_index(name.source().begin);
        if (at < lines.size() && !is_header_line(lines[at].text))
            last = std::max(last, last_line_of(value));
    }
    return Edit { last + 1, 0, { { "features." + key_line(key), "" } } };
}

void apply(std::vector<Line>& lines, std::vector<Edit> edits)
{
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.first > b.first; });
    std::string end = file_line_end(lines);
    for (auto& edit : edits) {
        for (auto& line : edit.with) {
            if (line.end.empty())
                line.end = end;
        }
        // A line the insertion follows gets the ending it lacked at the end of the file.
        if (edit.count == 0 && edit.first > 0 && edit.first == lines.size() && lines.back().end.empty())
            lines.back().end = end;
        auto at = lines.begin() + static_cast<std::ptrdiff_t>(edit.first);
        at = lines.erase(at, at + static_cast<std::ptrdiff_t>(edit.count));
        lines.insert(at, edit.with.begin(), edit.with.end());
    }
}

} // namespace

bool line_sets_key(std::string_view line, std::string_view key)
{
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t next = pos;
        auto c = decode_utf8(line, next);
        if (!c || !is_unicode_whitespace(*c))
            break;
        pos = next;
    }
    std::string_view rest = line.substr(pos);
    if (key.empty() || rest.substr(0, key.size()) != key)
        return false;
    rest.remove_prefix(key.size());
    if (rest.empty() || rest[0] == '=')
        return true;
    std::size_t next = 0;
    auto c = decode_utf8(rest, next);
    return c && is_unicode_whitespace(*c);
}

std::optional<std::string> find_codex_program(const std::optional<fs::path>& home)
{
    if (const char* path = std::getenv("PATH"); path && is_valid_utf8(path)) {
        auto found = find_program("codex", path);
        if (found.ok())
            return found.release_value();
    }
    std::vector<fs::path> places = { "/opt/homebrew/bin/codex", "/usr/local/bin/codex" };
    if (home) {
        places.push_back(*home / ".local/bin/codex");
        places.push_back(*home / ".cargo/bin/codex");
        places.push_back(*home / ".volta/bin/codex");
    }
    for (const auto& place : places) {
        struct stat st { };
        if (::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(place.c_str(), X_OK) == 0)
            return place.string();
    }
    return std::nullopt;
}

std::string codex_feature_key(const std::optional<std::string>& program)
{
    if (!program)
        return std::string(legacy_key);
    Command command;
    command.program = *program;
    command.args = { "features", "list" };
    command.output = ProcessOutput::capture();
    command.timeout = std::chrono::seconds(codex_features_timeout_seconds);
    auto ran = run_process(command);
    if (!ran.ok() || ran.value().timed_out || !ran.value().status.success())
        return std::string(legacy_key);
    std::string_view out = ran.value().out;
    while (!out.empty()) {
        auto lf = out.find('\n');
        std::string_view line = out.substr(0, lf);
        out.remove_prefix(lf == std::string_view::npos ? out.size() : lf + 1);
        std::string_view word = trim_unicode_whitespace(line);
        std::size_t pos = 0;
        while (pos < word.size()) {
            std::size_t next = pos;
            auto c = decode_utf8(word, next);
            if (c && is_unicode_whitespace(*c))
                break;
            pos = next;
        }
        if (word.substr(0, pos) == "hooks")
            return "hooks";
    }
    return std::string(legacy_key);
}

Result<std::optional<std::string>> set_codex_feature(std::string_view text, std::string_view key)
{
    const toml::table root = TRY(parse_toml(text));
    std::vector<Line> lines = split_lines(text);
    std::vector<Edit> edits;
    bool drop_legacy = false;

    const toml::node* features_node = root.get("features");
    const toml::table* features = features_node ? features_node->as_table() : nullptr;
    if (features_node && !features)
        return make_error("features is not a table");
    if (features && features->is_inline())
        return make_error("features is an inline table");

    auto append_table = [&] {
        std::vector<Line> block;
        if (!lines.empty())
            block.push_back({ "", "" });
        block.push_back({ "[features]", "" });
        block.push_back({ key_line(key), "" });
        edits.push_back({ lines.size(), 0, std::move(block) });
    };

    if (!features) {
        append_table();
    } else {
        Member current = find_member(*features, key);
        Member legacy = key == "hooks" ? find_member(*features, legacy_key) : Member {};
        // A legacy key that is a table of its own is none of ours to move.
        if (legacy.value && legacy.value->is_table() && !legacy.value->as_table()->is_inline())
            legacy = {};
        if (current.value && current.value->is_table() && !current.value->as_table()->is_inline())
            return make_error("features." + std::string(key) + " is a table");
        if (current.value) {
            if (!is_true(current.value)) {
                Span span = lines_of(current);
                edits.push_back({ span.first, span.last - span.first + 1, { rewritten(lines, current, key, key) } });
            }
            if (legacy.value) {
                Span span = lines_of(legacy);
                edits.push_back({ span.first, span.last - span.first + 1, {} });
                drop_legacy = true;
            }
        } else if (legacy.value) {
            // The legacy key becomes the current one where it stands.
            Span span = lines_of(legacy);
            edits.push_back({ span.first, span.last - span.first + 1, { rewritten(lines, legacy, legacy_key, key) } });
            drop_legacy = true;
        } else if (auto insert = insertion(lines, *features, key)) {
            edits.push_back(std::move(*insert));
        } else {
            append_table();
        }
    }
    if (edits.empty())
        return std::optional<std::string> {};

    apply(lines, std::move(edits));
    std::string edited = join_lines(lines);

    // The edit must change that one key and nothing else.
    toml::table expected = root;
    if (!expected.contains("features"))
        expected.insert("features", toml::table {});
    toml::table& expected_features = *expected.get_as<toml::table>("features");
    if (drop_legacy)
        expected_features.erase(legacy_key);
    expected_features.insert_or_assign(key, true);
    auto reparsed = parse_toml(edited);
    if (!reparsed.ok() || reparsed.value() != expected)
        return make_error("setting features." + std::string(key) + " would change other settings");
    return std::optional<std::string>(std::move(edited));
}

Result<void> enable_codex_hooks_feature(const fs::path& home)
{
    fs::path path = home / ".codex" / "config.toml";
    auto made = create_dirs(path.parent_path(), folder_mode);
    if (!made.ok())
        return make_error("mkdir: " + made.error());
    std::string text;
    struct stat st { };
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
        auto read = read_file(path);
        if (!read.ok())
            return make_error("read: " + read.error());
        text = read.release_value();
        if (!is_valid_utf8(text))
            return make_error("read: stream did not contain valid UTF-8");
    }
    // A file that does not parse is reported before anything else runs.
    TRY(parse_toml(text));
    std::string key = codex_feature_key(find_codex_program(home));
    auto edited = TRY(set_codex_feature(text, key));
    if (!edited)
        return {};
    auto written = write_file_atomic(path, *edited, config_mode, ExistingMode::Keep);
    if (!written.ok())
        return make_error("write: " + written.error());
    return {};
}

} // namespace havrel
