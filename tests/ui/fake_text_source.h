// A text source for scene tests: fixed entries per text, call counts and a settable generation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ui/text_source.h"

namespace havrel::testing {

class FakeTextSource final : public TextSource {
public:
    struct Call {
        std::string text;
        FontWeight weight = FontWeight::Regular;
        float size = 0;
        float kerning = 0;
        float scale = 0;
    };

    // Texts without an entry of their own rasterise to the zero entry.
    void set_entry(const std::string& text, GlyphEntry entry) { m_entries[text] = entry; }
    void set_generation(std::uint64_t generation) { m_generation = generation; }
    const std::vector<Call>& calls() const { return m_calls; }

    GlyphEntry rasterize_text_line(
        std::string_view text, FontWeight weight, float size, float kerning, float scale) override
    {
        m_calls.push_back({ std::string(text), weight, size, kerning, scale });
        auto it = m_entries.find(std::string(text));
        return it == m_entries.end() ? GlyphEntry {} : it->second;
    }
    // Icons are looked up as "svg:" + name.
    GlyphEntry rasterize_path_icon(const PathIcon& icon, float) override
    {
        auto it = m_entries.find("svg:" + icon.name);
        return it == m_entries.end() ? GlyphEntry {} : it->second;
    }
    float measure_text_width(std::string_view text, FontWeight, float, float) override
    {
        auto it = m_entries.find(std::string(text));
        return it == m_entries.end() ? 0.0f : it->second.width;
    }
    std::uint64_t generation() const override { return m_generation; }

private:
    std::map<std::string, GlyphEntry> m_entries;
    std::vector<Call> m_calls;
    std::uint64_t m_generation = 0;
};

} // namespace havrel::testing
