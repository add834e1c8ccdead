// The renderer's kept rectangles: the pixels of small redrawn rectangles, kept with the exact
// bytes they were drawn from, for a target that shows regions.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "gfx/renderer.h"
#include "gfx/word_runs.h"

namespace havrel {

// Kept rectangles: all of them (pixels and keys) within the bytes below. When full, the least
// recently shown one gives its place only after it went unshown for the idle frames (3 s at 30
// frames a second): a cycle of more rectangles than fit keeps those it holds.
constexpr std::uint64_t rect_cache_idle_frames = 90;
// Hashes of the keys of rectangles drawn once, the older ones replaced by newer ones.
constexpr std::size_t seen_hash_count = 512;

template<class T> static void append_bytes(std::vector<std::uint8_t>& out, const T* data, std::size_t count)
{
    if (count == 0)
        return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + count * sizeof(T));
}

template<class T> static void append_value(std::vector<std::uint8_t>& out, const T& value)
{
    append_bytes(out, &value, 1);
}

static std::uint64_t key_hash(std::span<const std::uint8_t> bytes)
{
    std::uint64_t hash = 0x9e3779b97f4a7c15ull ^ bytes.size();
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, 8);
        hash = (hash ^ word) * 0x100000001b3ull;
        hash ^= hash >> 29;
    }
    for (; at < bytes.size(); ++at)
        hash = (hash ^ bytes[at]) * 0x100000001b3ull;
    return hash;
}

void Renderer::make_rect_key(std::size_t r, const std::optional<ShellClip>& clip)
{
    std::vector<std::uint8_t>& key = m_keys[r];
    key.clear();
    const RedrawPlan& plan = m_plans[r];
    append_value(key, m_redraws[r]);
    append_value(key, m_drawable);
    append_value(key, m_viewport_width);
    append_value(key, m_viewport_height);
    append_value(key, m_scale);
    append_value(key,
        std::array<std::uint8_t, 4> { std::uint8_t(m_green_screen), std::uint8_t(plan.covered),
            std::uint8_t(m_first_list), std::uint8_t(clip.has_value()) });
    for (std::size_t list = 0; list < 2; ++list) {
        const GatheredRange range = plan.lists[list];
        const Gathered& gathered = m_gathered[list];
        append_value(key, std::uint64_t(range.end - range.begin));
        append_bytes(key, gathered.instances.data() + range.begin, range.end - range.begin);
        append_bytes(key, gathered.areas.data() + range.begin, range.end - range.begin);
        if (list == 1 && range.begin < range.end) {
            if (clip)
                append_value(key, *clip);
            const std::vector<std::uint8_t>& inside = m_areas[1].inside_clip;
            for (std::size_t at = range.begin; at < range.end; ++at) {
                const std::size_t k = gathered.index[at];
                key.push_back(k < inside.size() ? inside[k] : 0);
            }
        }
    }
    m_key_hashes[r] = key_hash(key);
}

Renderer::CachedRect* Renderer::find_cached(std::size_t r)
{
    bool packed = false;
    for (CachedRect& cached : m_rect_cache) {
        if (cached.hash != m_key_hashes[r] || cached.key_size != m_keys[r].size())
            continue;
        if (!packed) {
            pack_runs(m_keys[r], m_packed_key);
            packed = true;
        }
        if (cached.key == m_packed_key)
            return &cached;
    }
    return nullptr;
}

void Renderer::cache_rect(std::size_t r, std::span<const std::uint8_t> pixels)
{
    if (find_cached(r))
        return;
    // A rectangle is kept once drawn a second time: those of an animation that never repeats
    // cost a hash each.
    const std::uint64_t hash = m_key_hashes[r];
    if (std::find(m_seen_hashes.begin(), m_seen_hashes.end(), hash) == m_seen_hashes.end()) {
        if (m_seen_hashes.size() < seen_hash_count)
            m_seen_hashes.push_back(hash);
        else
            m_seen_hashes[m_next_seen++ % seen_hash_count] = hash;
        return;
    }
    pack_runs(m_keys[r], m_packed_key);
    pack_runs(pixels, m_packed_pixels);
    const std::size_t bytes = m_packed_key.size() + m_packed_pixels.size();
    if (bytes > rect_cache_limit_bytes / 8)
        return;
    while (m_rect_cache_bytes + bytes > rect_cache_limit_bytes) {
        const auto oldest = std::min_element(m_rect_cache.begin(), m_rect_cache.end(),
            [](const CachedRect& a, const CachedRect& b) { return a.last_used < b.last_used; });
        if (oldest == m_rect_cache.end() || m_frames_drawn - oldest->last_used < rect_cache_idle_frames)
            return;
        m_rect_cache_bytes -= oldest->key.size() + oldest->pixels.size();
        std::swap(*oldest, m_rect_cache.back());
        m_rect_cache.pop_back();
    }
    m_rect_cache.push_back({ m_key_hashes[r], m_keys[r].size(), m_packed_key, m_packed_pixels, m_frames_drawn });
    m_rect_cache_bytes += bytes;
}

} // namespace havrel
