// What the tests read back from the sessions file an agent saved.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "common/json.h"

namespace havrel::testing {

// The ids of the saved sessions, of those that `which` takes where it is given; empty when the
// file does not parse.
inline std::set<std::string> saved_session_ids(
    const std::filesystem::path& file, const std::function<bool(const Json&)>& which = {})
{
    std::ifstream in(file, std::ios::binary);
    const std::string text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    std::set<std::string> ids;
    auto parsed = parse_json(text);
    if (!parsed.ok() || !parsed.value().is_array())
        return ids;
    for (const Json& session : parsed.value()) {
        if (!which || which(session))
            ids.insert(session["id"].get<std::string>());
    }
    return ids;
}

} // namespace havrel::testing
