// Accessibility and DOM-like selector candidates.
#include "accessibility/selector_candidates.h"

#include <algorithm>
#include <optional>

#include "common/unicode.h"

namespace havrel::axtree {

namespace {

// A field counts when present and not empty once trimmed of Unicode white space.
std::optional<std::string> counted(const std::optional<std::string>& field)
{
    // Returns the trimmed text, not the original, so "  OK " counts as "OK" and a field of only
    // white space counts as absent.
    if (!field)
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(*field);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::string in_quotes(std::string_view value)
{
    return "\"" + escape_selector_value(value) + "\"";
}

} // namespace

// Escapes one byte at a time, so the value a"b\c becomes a\"b\\c; the reserve covers two escapes
// and the string grows past that when needed.
std::string escape_selector_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// The path form comes first and is always present. Title, label and description forms are added
// only when the role counts, since each is written as role[...]; with role AXButton and title
// "Save" the list ends AXButton, AXButton[title="Save"].
std::vector<std::string> ax_selector_candidates(const AXNode& node, std::string_view path)
{
    std::vector<std::string> candidates;
    candidates.push_back("path:" + std::string(path));
    if (auto identifier = counted(node.identifier))
        candidates.push_back("*[identifier=" + in_quotes(*identifier) + "]");
    if (auto role = counted(node.role)) {
        candidates.push_back(*role);
        if (auto title = counted(node.title))
            candidates.push_back(*role + "[title=" + in_quotes(*title) + "]");
        if (auto label = counted(node.label))
            candidates.push_back(*role + "[label=" + in_quotes(*label) + "]");
        if (auto description = counted(node.description))
            candidates.push_back(*role + "[description=" + in_quotes(*description) + "]");
    }
    return candidates;
}

std::vector<std::string> dom_selector_candidates(const AXNode& node)
{
    std::vector<std::string> candidates;
    if (auto identifier = counted(node.identifier)) {
        candidates.push_back("#" + *identifier);
        candidates.push_back("[id=" + in_quotes(*identifier) + "]");
    }
    if (auto label = counted(node.label))
        candidates.push_back("[aria-label=" + in_quotes(*label) + "]");
    // A title also yields an aria-label form, which repeats the label's form when both are equal;
    // the sort and unique below keep only one.
    if (auto title = counted(node.title)) {
        candidates.push_back("[aria-label=" + in_quotes(*title) + "]");
        candidates.push_back("[title=" + in_quotes(*title) + "]");
    }
    if (auto description = counted(node.description))
        candidates.push_back("[aria-description=" + in_quotes(*description) + "]");
    // std::unique drops only neighbouring repeats, so the sort must come first.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

} // namespace havrel::axtree
