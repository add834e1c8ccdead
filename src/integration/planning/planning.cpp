// Line scanners for the planning files, the planning root and the project lookup.
#include "integration/planning/planning.h"

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/home.h"
#include "common/json.h"
#include "common/unicode.h"

namespace havrel {

namespace {

// Planning files are small; anything larger is not one of them.
constexpr std::size_t max_planning_file_bytes = 16u << 20;

// Calls f with each trimmed line of the text.
template<typename F> void for_each_line(std::string_view text, F&& f)
{
    // Each line is cut at the next line feed; after a final line feed the text is empty and the
    // loop stops, so no empty last line is produced.
    while (!text.empty()) {
        auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // A carriage return is dropped here only before a line feed: "a\r\nb" gives "a" and "b",
        // while a last line without a line feed keeps its carriage return at this step.
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        f(trim_unicode_whitespace(line));
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
}

// The first `target` that no quote encloses. A quote opened by ' or " closes only
// at the same character; there is no escape character.
std::size_t find_outside_quotes(std::string_view text, char target)
{
    // open holds the quote character now open, or 0; an unclosed quote hides every later target.
    // Example: in `"x#y" # c` the '#' found is the one after the closing quote.
    char open = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (open) {
            if (c == open)
                open = 0;
        } else if (c == '"' || c == '\'') {
            open = c;
        } else if (c == target) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::string clean_value(std::string_view value)
{
    // Cutting at a comment re-trims the rest; without a '#' the value is used as the caller
    // trimmed it.
    auto hash = find_outside_quotes(value, '#');
    if (hash != std::string_view::npos)
        value = trim_unicode_whitespace(value.substr(0, hash));
    // One pair of matching quotes is stripped: `"abc" # note` gives abc, while `'abc"` and a lone
    // `"` stay as written. No escape in the value is decoded.
    if (value.size() >= 2
        && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// equals must be an index within line; both the key and the value are trimmed, and the value may
// be empty.
KeyValue split_at(std::string_view line, std::size_t equals)
{
    return { trim_unicode_whitespace(line.substr(0, equals)), trim_unicode_whitespace(line.substr(equals + 1)) };
}

// A missing key and an empty value both give the empty view, which callers treat alike.
std::string_view table_value(const ProjectTable& table, std::string_view key)
{
    auto found = table.find(key);
    return found == table.end() ? std::string_view {} : std::string_view(found->second);
}

// Feeds trimmed lines through a small state machine: m_section says which table a key belongs to,
// and m_pending carries an array still open from line to line until a ']' or the end of the text
// closes it.
class PlanScanner {
public:
    void line(std::string_view line)
    {
        // While an array is open every line, blank or not, continues it, so headers and keys are
        // not looked at until the array closes.
        if (m_pending) {
            auto more = parse_array_items(line);
            for (auto& item : more.items)
                m_pending->items.push_back(std::move(item));
            if (more.end == ArrayEnd::Closed)
                finish_pending();
            return;
        }
        if (line.empty() || line.front() == '#')
            return;
        if (line == "[[phase]]") {
            m_plan.phases.emplace_back();
            m_section = Section::Phase;
            return;
        }
        // An item header before any phase switches to Other, so its keys are dropped and
        // phases.back() is only reached when a phase exists.
        if (line == "[[phase.item]]") {
            if (m_plan.phases.empty()) {
                m_section = Section::Other;
            } else {
                m_plan.phases.back().items.emplace_back();
                m_section = Section::Item;
            }
            return;
        }
        // Any other header, "[phase]" included, switches to Other, and its keys are ignored until
        // the next phase header; top-level keys therefore count only before the first header.
        if (line.front() == '[') {
            m_section = Section::Other;
            return;
        }
        auto equals = find_outside_quotes(line, '=');
        if (equals == std::string_view::npos)
            return;
        auto [key, value] = split_at(line, equals);
        // The opening '[' is skipped before scanning. Example: `details = ["a",` leaves {"a"}
        // pending, and a next line `"b"]` closes it as {"a", "b"}.
        if (value.starts_with('[')) {
            auto array = parse_array_items(value.substr(1));
            if (array.end == ArrayEnd::Closed)
                assign_array(key, std::move(array.items));
            else
                m_pending = Pending { std::string(key), std::move(array.items) };
            return;
        }
        assign_value(key, clean_value(value));
    }

    PlanFile finish()
    {
        // An array never closed by the end of the text is still assigned with the items read so
        // far.
        if (m_pending)
            finish_pending();
        return std::move(m_plan);
    }

private:
    enum class Section { Top, Phase, Item, Other };
    struct Pending {
        std::string key;
        std::vector<std::string> items;
    };

    void finish_pending()
    {
        // m_pending is emptied before assign_array runs, so the scanner is back in its normal
        // state whatever the assignment does.
        Pending pending = std::move(*m_pending);
        m_pending.reset();
        assign_array(pending.key, std::move(pending.items));
    }

    // m_section cannot change while an array is pending, so the section checked is the one in
    // force when the array began; arrays under any other key or section are dropped.
    void assign_array(std::string_view key, std::vector<std::string> items)
    {
        // Section::Item is entered only right after an item was appended to the last phase.
        if (m_section == Section::Item && key == "details")
            m_plan.phases.back().items.back().details = std::move(items);
    }

    void assign_value(std::string_view key, std::string value)
    {
        // Phase and Item rely on back() existing, which holds because those sections are entered
        // only after the matching emplace_back. A key given twice keeps the later value; unknown
        // keys are ignored.
        switch (m_section) {
        case Section::Top:
            if (key == "title")
                m_plan.title = std::move(value);
            else if (key == "current_direction")
                m_plan.current_direction = std::move(value);
            break;
        case Section::Phase:
            if (key == "name")
                m_plan.phases.back().name = std::move(value);
            break;
        case Section::Item:
            if (key == "title")
                m_plan.phases.back().items.back().title = std::move(value);
            break;
        case Section::Other:
            break;
        }
    }

    PlanFile m_plan;
    Section m_section = Section::Top;
    std::optional<Pending> m_pending;
};

} // namespace

ProjectEntry project_entry(const ProjectTable& table)
{
    auto name = table.find("name");
    return {
        name == table.end() ? std::string(unnamed_project) : name->second,
        std::string(table_value(table, "path")),
        std::string(table_value(table, "todo_path")),
    };
}

std::vector<ProjectTable> parse_projects_toml(std::string_view text)
{
    std::vector<ProjectTable> tables;
    std::optional<ProjectTable> open;
    // Keys before the first "[[projects]]" line, or after any other header, have no open table and
    // are dropped.
    for_each_line(text, [&](std::string_view line) {
        if (line.empty() || line.front() == '#')
            return;
        if (line.front() == '[') {
            if (open)
                tables.push_back(std::move(*open));
            open.reset();
            if (line == "[[projects]]")
                open.emplace();
            return;
        }
        if (!open)
            return;
        // Unlike the plan scanner, this split takes the first '=' even inside quotes, so a key
        // written as `"a=b"` is cut inside its quotes.
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            return;
        // A repeated key overwrites the earlier value through the map.
        auto [key, value] = split_at(line, equals);
        (*open)[std::string(key)] = clean_value(value);
    });
    if (open)
        tables.push_back(std::move(*open));
    return tables;
}

ArrayItems parse_array_items(std::string_view text)
{
    ArrayItems result;
    std::size_t i = 0;
    // i may step past the end after an unclosed quote; the loop condition ends the scan there with
    // end still Open.
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == ',') {
            ++i;
        } else if (c == '"') {
            std::string item;
            ++i;
            while (i < text.size() && text[i] != '"') {
                // A backslash makes the next character literal with no translation: `"a\"b"` gives
                // a"b and `"a\nb"` gives anb; a backslash as the last character ends the item.
                if (text[i] == '\\') {
                    ++i;
                    if (i == text.size())
                        break;
                }
                item += text[i++];
            }
            ++i; // past the closing quote, when there is one
            result.items.push_back(std::move(item));
        } else if (c == '\'') {
            // A single-quoted text has no escapes; without its closing quote it runs to the end of
            // the text.
            auto close = text.find('\'', i + 1);
            auto end = close == std::string_view::npos ? text.size() : close;
            result.items.emplace_back(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == ']') {
            result.end = ArrayEnd::Closed;
            return result;
        } else if (c == '#') {
            return result;
        } else {
            // A bare value (number, boolean, …) is not an item.
            auto stop = text.find_first_of("#,]", i);
            // Example: `1, "x"]` skips 1 to the comma, reads x and returns {"x"} as Closed.
            i = stop == std::string_view::npos ? text.size() : stop;
        }
    }
    return result;
}

PlanFile parse_plan_file(std::string_view text)
{
    PlanScanner scanner;
    for_each_line(text, [&](std::string_view line) { scanner.line(line); });
    return scanner.finish();
}

std::string normalize_path(std::string_view path, const std::optional<std::filesystem::path>& home)
{
    if (path.empty())
        return {};
    std::string expanded;
    // A "~" is replaced only when it is the first character and a home folder is known; "~user"
    // becomes the home folder followed by "user" with no separator.
    if (path.front() == '~' && home) {
        expanded = home->native();
        expanded.append(path.substr(1));
        // Only an empty home with the text "~" makes this empty, and that case returns the empty
        // text.
        if (expanded.empty())
            return {};
    } else {
        expanded = path;
    }
    std::string out;
    out.reserve(expanded.size());
    // Runs of '/' collapse and one trailing '/' goes, unless the result is "/". Example with home
    // /home/u: "~/p//q/" becomes "/home/u/p/q", and "//" becomes "/".
    for (char c : expanded) {
        if (c == '/' && out.ends_with('/'))
            continue;
        out += c;
    }
    if (out.size() >= 2 && out.ends_with('/'))
        out.pop_back();
    return out;
}

std::string normalize_path(std::string_view path)
{
    return normalize_path(path, home_dir());
}

std::optional<std::string> load_planning_config()
{
    auto dir = state_dir();
    if (!dir)
        return std::nullopt;
    // The file is read with the 16 MiB bound; a missing, oversized or unreadable file gives none.
    auto bytes = read_file(*dir / planning_config_file_name, max_planning_file_bytes);
    if (!bytes.ok())
        return std::nullopt;
    auto document = parse_json(bytes.value());
    if (!document.ok())
        return std::nullopt;
    auto object = JsonObject::from(document.value());
    if (!object.ok())
        return std::nullopt;
    // root must be a string; a failure reported by optional, an absent or null root and an empty
    // string all give none. The value is returned as written, not normalised.
    auto root = object.value().optional<std::string>("root");
    if (!root.ok() || !root.value() || root.value()->empty())
        return std::nullopt;
    return std::move(*root.value());
}

std::string projects_file_path(std::string_view root)
{
    // The root is joined as written; a root ending in '/' gives a doubled separator, which the
    // system reads as one.
    return std::string(root) + "/" + std::string(projects_file_name);
}

std::optional<std::string> read_utf8_file(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    auto bytes = read_file(path, max_planning_file_bytes);
    // Text that is not valid UTF-8 is refused, so the scanners only ever see valid UTF-8.
    if (!bytes.ok() || !is_valid_utf8(bytes.value()))
        return std::nullopt;
    return bytes.release_value();
}

bool is_existing_folder(std::string_view path)
{
    if (path.empty())
        return false;
    struct stat info { };
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool folder_within(std::string_view d, std::string_view p)
{
    // Example: d "/a/b/c" lies in p "/a/b", while "/a/bc" does not because the character after the
    // prefix is not '/'. After normalisation only "/" ends with '/', and it contains every
    // absolute folder.
    if (d == p)
        return true;
    if (p.ends_with('/'))
        return d.starts_with(p);
    return d.size() > p.size() && d.starts_with(p) && d[p.size()] == '/';
}

std::optional<ProjectEntry> project_for_dir(std::string_view root, std::string_view dir)
{
    // The projects file is read and parsed afresh on each call.
    auto text = read_utf8_file(projects_file_path(root));
    if (!text)
        return std::nullopt;
    auto home = home_dir();
    std::string d = normalize_path(dir, home);
    if (d.empty())
        return std::nullopt;
    const ProjectTable* best = nullptr;
    std::size_t best_length = 0;
    auto tables = parse_projects_toml(*text);
    for (const auto& table : tables) {
        auto path = table_value(table, "path");
        if (path.empty())
            continue;
        // Both sides are normalised with the same home, so "~/w" in the file matches a cwd given
        // as "/home/u/w".
        std::string p = normalize_path(path, home);
        if (!folder_within(d, p))
            continue;
        // >= lets a later table of equal length win. Example: with paths "/w" and "/w/app", the
        // folder "/w/app/src" picks "/w/app". best points into tables, which lives until the entry
        // is built.
        if (!best || p.size() >= best_length) {
            best = &table;
            best_length = p.size();
        }
    }
    if (!best)
        return std::nullopt;
    return project_entry(*best);
}

} // namespace havrel
