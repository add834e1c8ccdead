// The store dump written to the diagnostics: what the store holds, and what changed since it was last written.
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

// A line of the dump, what it is about and what it says as far as it matters for writing
// it again.
struct DumpLine {
    std::string about;
    std::string said;
    std::string text;
};

const TokenHistory* history_of(const StoreFields& fields, const std::optional<std::string>& key)
{
    if (!key)
        return nullptr;
    auto found = fields.token_histories.find(*key);
    return found == fields.token_histories.end() ? nullptr : &found->second;
}

std::string bucket_count_text(const TokenHistory* history)
{
    return history ? "Some(" + std::to_string(history->size()) + ")" : "None";
}

std::string short_or_dash(const std::optional<std::string>& id)
{
    return id ? std::string(short_id(*id)) : std::string("-");
}

std::vector<DumpLine> dump(const StoreFields& fields)
{
    std::vector<DumpLine> lines;
    std::string heading = "store dump  sessions=" + std::to_string(fields.sessions.size())
        + " histories=" + std::to_string(fields.token_histories.size());
    lines.push_back({ "store dump", heading, heading });
    for (const auto& [key, session] : fields.sessions) {
        const TokenHistory* by_claude = history_of(fields, session.claude_session_id);
        const TokenHistory* by_codex = history_of(fields, session.codex_session_id);
        const TokenHistory* by_id = history_of(fields, session.id);
        std::string ids = "  session id=" + std::string(short_id(session.id)) + " claude="
            + short_or_dash(session.claude_session_id) + " codex=" + short_or_dash(session.codex_session_id);
        // The full ids and which keys have a history: bucket counts alone do not count as news.
        std::string said = session.id + " " + session.claude_session_id.value_or("-") + " "
            + session.codex_session_id.value_or("-") + " " + (by_claude ? "1" : "0") + (by_codex ? "1" : "0")
            + (by_id ? "1" : "0");
        lines.push_back({ "session " + session.id, std::move(said),
            ids + " h_by_claude=" + bucket_count_text(by_claude) + " h_by_codex=" + bucket_count_text(by_codex)
                + " h_by_id=" + bucket_count_text(by_id) });
    }
    for (const auto& [key, history] : fields.token_histories) {
        auto nonzero = std::count_if(history.begin(), history.end(), [](const TokenBucket& b) { return b.tokens > 0; });
        lines.push_back({ "history " + key, "",
            "  history key=" + std::string(short_id(key)) + " buckets=" + std::to_string(history.size())
                + " nonzero=" + std::to_string(nonzero) });
    }
    return lines;
}

} // namespace

std::vector<std::string> store_dump_lines(const StoreFields& fields)
{
    std::vector<std::string> lines;
    for (DumpLine& line : dump(fields))
        lines.push_back(std::move(line.text));
    return lines;
}

std::vector<std::string> StoreDumpLog::new_lines(const StoreFields& fields)
{
    std::vector<DumpLine> lines = dump(fields);
    std::vector<std::string> written;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto [said, added] = m_said.try_emplace(lines[i].about, lines[i].said);
        if (!added && said->second == lines[i].said)
            continue;
        said->second = lines[i].said;
        written.push_back(std::move(lines[i].text));
    }
    auto heading = m_said.find(lines[0].about);
    if (written.empty() && heading != m_said.end() && heading->second == lines[0].said)
        return {};
    written.insert(written.begin(), lines[0].text);
    m_said[lines[0].about] = lines[0].said;
    if (m_said.size() > lines.size()) {
        // Something went away: what it said is forgotten, so that it is news should it come back.
        std::unordered_map<std::string, std::string> kept;
        for (DumpLine& line : lines) {
            std::string said = std::move(m_said[line.about]);
            kept.emplace(std::move(line.about), std::move(said));
        }
        m_said = std::move(kept);
    }
    return written;
}

} // namespace havrel
