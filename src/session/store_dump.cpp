// The store dump written to the diagnostics every few seconds.
#include <algorithm>
#include <string>

#include "session/store_fields.h"

namespace havrel {

std::string_view short_id(std::string_view id)
{
    if (id.size() <= 8)
        return id;
    bool splits_character = (static_cast<unsigned char>(id[8]) & 0xC0) == 0x80;
    return splits_character ? id : id.substr(0, 8);
}

namespace {

std::string bucket_count_text(const StoreFields& fields, const std::optional<std::string>& key)
{
    if (!key)
        return "None";
    auto found = fields.token_histories.find(*key);
    if (found == fields.token_histories.end())
        return "None";
    return "Some(" + std::to_string(found->second.size()) + ")";
}

std::string short_or_dash(const std::optional<std::string>& id)
{
    return id ? std::string(short_id(*id)) : std::string("-");
}

} // namespace

std::vector<std::string> store_dump_lines(const StoreFields& fields)
{
    std::vector<std::string> lines;
    lines.push_back("store dump  sessions=" + std::to_string(fields.sessions.size())
        + " histories=" + std::to_string(fields.token_histories.size()));
    for (const auto& [key, session] : fields.sessions) {
        lines.push_back("  session id=" + std::string(short_id(session.id)) + " claude="
            + short_or_dash(session.claude_session_id) + " codex=" + short_or_dash(session.codex_session_id)
            + " h_by_claude=" + bucket_count_text(fields, session.claude_session_id)
            + " h_by_codex=" + bucket_count_text(fields, session.codex_session_id)
            + " h_by_id=" + bucket_count_text(fields, session.id));
    }
    for (const auto& [key, history] : fields.token_histories) {
        auto nonzero = std::count_if(history.begin(), history.end(), [](const TokenBucket& b) { return b.tokens > 0; });
        lines.push_back("  history key=" + std::string(short_id(key)) + " buckets=" + std::to_string(history.size())
            + " nonzero=" + std::to_string(nonzero));
    }
    return lines;
}

} // namespace havrel
