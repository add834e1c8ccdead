// The planning files: ~/.havrel/planning.json, the project list "projects.toml" and
// the plan files, read by line scanners for the small subset these files use.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace havrel {

inline constexpr std::string_view planning_config_file_name = "planning.json";
inline constexpr std::string_view projects_file_name = "projects.toml";
inline constexpr std::string_view unnamed_project = "(unnamed)";

struct PlanItem {
    std::string title;
    std::vector<std::string> details;

    bool operator==(const PlanItem&) const = default;
};

struct PlanPhase {
    std::string name;
    std::vector<PlanItem> items;

    bool operator==(const PlanPhase&) const = default;
};

// What parse_plan_file reads of a plan file.
struct PlanFile {
    std::optional<std::string> title;
    std::optional<std::string> current_direction;
    std::vector<PlanPhase> phases; // file order

    bool operator==(const PlanFile&) const = default;
};

// One "[[projects]]" table: key to cleaned value, a later key replacing an earlier one.
using ProjectTable = std::map<std::string, std::string, std::less<>>;

// The project that holds a working folder; every text exactly as written.
struct ProjectEntry {
    std::string name; // "(unnamed)" when the table has no "name"
    std::string path; // not normalised, "~" not expanded
    std::string todo_path; // empty: the project has no plan file

    bool operator==(const ProjectEntry&) const = default;
};

ProjectEntry project_entry(const ProjectTable& table);

enum class ArrayEnd {
    Closed, // the closing "]" was read
    Open, // the text (or a comment) ended first
};

struct ArrayItems {
    std::vector<std::string> items;
    ArrayEnd end = ArrayEnd::Open;

    bool operator==(const ArrayItems&) const = default;
};

// Every scanner below cuts its text into lines at line feeds (a carriage return
// before the line feed dropped; no empty last line after a final line feed) and
// trims each line of Unicode white space. None of them reports an error: a line it
// cannot read is skipped.

// The tables of "projects.toml" in file order. Only exact "[[projects]]" lines open a
// table; any other "[" line closes the open one. In a table, a line splits at its
// first "=" (quoted or not); the key is trimmed (not unquoted), the value trimmed,
// cut at the first "#" outside quotes and stripped of one pair of matching quotes.
// Arrays stay text.
std::vector<ProjectTable> parse_projects_toml(std::string_view text);

// Title, current direction and the "[[phase]]" / "[[phase.item]]" tables with their
// "name", "title" and "details" (an array of quoted texts, possibly over several
// lines). Top-level keys count only before the first header.
PlanFile parse_plan_file(std::string_view text);

// Reads an array's items from the text after its opening "[": quoted texts only
// (a backslash in a double-quoted text makes the next character literal), bare
// values dropped, "#" ends the text as a comment.
ArrayItems parse_array_items(std::string_view text);

// A leading "~" replaced by the home folder (no separator added), runs of "/"
// collapsed, one trailing "/" dropped unless the text is "/". Without a home folder
// the "~" stays. Nothing is resolved on disk.
std::string normalize_path(std::string_view path, const std::optional<std::filesystem::path>& home);
std::string normalize_path(std::string_view path); // with home_dir()

// The "root" of ~/.havrel/planning.json exactly as written; none without a home
// folder, for a missing or invalid file (not one JSON object, "root" neither a
// string nor null, "root" given twice) and for an absent, null or empty root.
std::optional<std::string> load_planning_config();

// "<root>/projects.toml" with the root used unchanged ("~" not expanded).
std::string projects_file_path(std::string_view root);

// A whole file as UTF-8 text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path);

// Whether path, exactly as written, names an existing folder (symbolic links
// followed). False for the empty text.
bool is_existing_folder(std::string_view path);

// The project of the root's "projects.toml" whose normalised "path" is the
// normalised folder or one of its ancestors; the longest path wins, the later table
// between equal lengths. None when the file cannot be read, the folder is empty or
// nothing matches.
std::optional<ProjectEntry> project_for_dir(std::string_view root, std::string_view dir);

// Whether the normalised folder d lies in the normalised project folder p: d is p or
// begins with p followed by "/".
bool folder_within(std::string_view d, std::string_view p);

} // namespace havrel
