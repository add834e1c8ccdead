// Selector candidates: texts that may find an element again, built only from its
// accessibility fields (role, title, description, identifier, label).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "accessibility/tree_client.h"

namespace havrel::axtree {

// "path:<path>", then the identifier and role forms; never empty, neither sorted nor
// cleared of duplicates.
std::vector<std::string> ax_selector_candidates(const AXNode& node, std::string_view path);
// DOM-like CSS selectors guessed from the same fields, sorted by byte order without
// repeats; may be empty.
std::vector<std::string> dom_selector_candidates(const AXNode& node);
// A value for a double-quoted selector: backslashes doubled, then double quotes escaped.
std::string escape_selector_value(std::string_view value);

} // namespace havrel::axtree
