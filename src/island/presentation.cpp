// Session selection, labels, text cutting and number labels shared by the island's builders.
#include "island/presentation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "common/unicode.h"

namespace havrel {

namespace {

// The one-character mark that fit_text_middle, fit_session_label and truncate_with_ellipsis
// append. fit_text_middle also searches its input for it to find where an earlier cut left text
// out.
constexpr std::string_view ellipsis_text = "…";

// The phases that keep a session visible on their own. An Idle session is shown only when it is
// unread or live, and an Ended one never is.
bool is_busy_or_waiting(PhaseKind kind)
{
    return kind == PhaseKind::Processing || kind == PhaseKind::WaitingForInput || kind == PhaseKind::WaitingForApproval
        || kind == PhaseKind::Compacting;
}

// The two waiting phases that make a session a notification even after it has been read.
bool is_waiting(PhaseKind kind)
{
    return kind == PhaseKind::WaitingForInput || kind == PhaseKind::WaitingForApproval;
}

// Byte offsets of the character boundaries of `text`, the end included: n + 1 entries for n
// characters. An invalid byte counts as one character.
std::vector<std::size_t> char_boundaries(std::string_view text)
{
    std::vector<std::size_t> bounds;
    std::size_t pos = 0;
    while (pos < text.size()) {
        bounds.push_back(pos);
        (void)decode_utf8(text, pos);
    }
    // The closing entry lets bounds[n] stand for the whole text, so callers take bounds.size() - 1
    // as the character count; "aé" gives {0, 1, 3}.
    bounds.push_back(text.size());
    return bounds;
}

// A Frozen marker without a move contains no id. With one, the search goes on through that move's
// own from and to markers.
bool marker_contains(const FocusMarker& marker, std::string_view id)
{
    if (const auto* focused = std::get_if<FocusMarker::Focused>(&marker.value))
        return focused->session_id == id;
    if (const auto* target = std::get_if<FocusMarker::Target>(&marker.value))
        return target->session_id == id;
    if (const auto* frozen = std::get_if<FocusMarker::Frozen>(&marker.value))
        return frozen->move && focus_move_contains(*frozen->move, id);
    return false;
}

bool is_path_separator(char c)
{
    return c == '/' || c == '\\';
}

// One step of a number label's scale: what the value is divided by, the text after the figure, and
// the digits after the point.
struct Unit {
    double divisor;
    const char* suffix;
    int decimals;
};

// value / divisor printed with the unit's decimals and suffix, starting at `unit` and moving
// to the next one while the printed figure reaches 1000 (so rounding never prints "1000.0K").
std::string scaled_label(double value, std::size_t unit, std::span<const Unit> units)
{
    char buffer[64];
    for (;;) {
        std::snprintf(buffer, sizeof buffer, "%.*f", units[unit].decimals, value / units[unit].divisor);
        // The test reads back the printed figure, not the raw quotient, so rounding counts:
        // 999,999 in K prints "1000.0", which moves to M and gives "1.0M". The last unit never
        // moves on.
        if (unit + 1 >= units.size() || std::fabs(std::strtod(buffer, nullptr)) < 1000)
            break;
        ++unit;
    }
    return std::string(buffer) + units[unit].suffix;
}

} // namespace

SessionRefs visible_sessions(const SessionList& sessions, const IdSet* live, std::optional<std::size_t> limit)
{
    SessionRefs result;
    // Reserves for the worst case: every session kept, capped by the limit.
    result.reserve(limit ? std::min(*limit, sessions.size()) : sessions.size());
    for (const SessionState& session : sessions) {
        // The limit counts sessions kept, not sessions scanned; a limit of 0 gives an empty list.
        if (limit && result.size() >= *limit)
            break;
        const PhaseKind kind = session.phase.kind();
        // An ended session is skipped even when it is unread or listed in `live`.
        if (kind == PhaseKind::Ended)
            continue;
        if (is_busy_or_waiting(kind) || session.is_unread || (live && live->contains(session.id)))
            result.push_back(&session);
    }
    return result;
}

SessionRefs notification_sessions(const SessionList& sessions)
{
    SessionRefs result;
    for (const SessionState& session : sessions) {
        const PhaseKind kind = session.phase.kind();
        if (kind != PhaseKind::Ended && (session.is_unread || is_waiting(kind)))
            result.push_back(&session);
    }
    return result;
}

const SessionState* current_notification(const SessionList& sessions)
{
    const SessionState* best = nullptr;
    // Scans the full notification list, so the result is null exactly when that list is empty.
    for (const SessionState* session : notification_sessions(sessions)) {
        if (!best || session->last_update >= best->last_update)
            best = session;
    }
    return best;
}

const SessionState* mini_card_session(const SessionList& sessions)
{
    // A session awaiting approval wins over a more recent notification.
    if (const SessionState* waiting = first_awaiting_approval(sessions))
        return waiting;
    return current_notification(sessions);
}

// Groups are found by a linear search over the labels built so far, and they come out in the order
// their first session appears.
std::vector<ProjectGroup> group_sessions_by_project(const SessionRefs& sessions)
{
    std::vector<ProjectGroup> groups;
    for (const SessionState* session : sessions) {
        std::string label = project_label(*session);
        ProjectGroup* group = nullptr;
        for (ProjectGroup& g : groups) {
            if (g.label == label) {
                group = &g;
                break;
            }
        }
        if (!group)
            group = &groups.emplace_back(ProjectGroup { std::move(label), {} });
        group->sessions.push_back(session);
    }
    return groups;
}

SessionRefs collect_display_sessions(const SessionList& sessions, const IdSet* live, bool grouped)
{
    SessionRefs visible = visible_sessions(sessions, live);
    if (!grouped)
        return visible;
    SessionRefs ordered;
    // The flattened list keeps each group's sessions together: A1, B1, A2 becomes A1, A2, B1.
    ordered.reserve(visible.size());
    for (const ProjectGroup& group : group_sessions_by_project(visible))
        ordered.insert(ordered.end(), group.sessions.begin(), group.sessions.end());
    return ordered;
}

bool focus_move_contains(const FocusMove& move, std::string_view id)
{
    return marker_contains(move.from, id) || marker_contains(move.to, id);
}

std::string phase_label(const SessionPhase& phase)
{
    switch (phase.kind()) {
    case PhaseKind::Idle:
        return "idle";
    case PhaseKind::Processing:
        return "working";
    case PhaseKind::WaitingForInput:
        return "waiting";
    case PhaseKind::WaitingForApproval:
        // The tool's name follows the word, e.g. "approve Bash".
        return "approve " + phase.approval()->tool_name;
    case PhaseKind::Compacting:
        return "compacting";
    case PhaseKind::Ended:
        return "ended";
    }
    // Reached only for a kind outside the listed enumerators; every listed case returns above.
    return "idle";
}

std::string phase_title(const SessionPhase& phase)
{
    // The short word with its first letter raised; every word starts with an ASCII letter.
    std::string title = phase_label(phase);
    // A plain ASCII shift to upper case. It works only because every label from phase_label begins
    // with a lowercase letter.
    title[0] = char(title[0] - 'a' + 'A');
    return title;
}

std::string tilde_path(std::string_view path, std::string_view home)
{
    // An empty path stays empty instead of turning into "~" when home is empty too.
    if (path.empty())
        return {};
    if (!home.empty() && path.starts_with(home))
        return "~" + std::string(path.substr(home.size()));
    return std::string(path);
}

std::string last_path_component(std::string_view path)
{
    // The components after dropping empty ones and "." (as a path walk does); the last one
    // counts when it is a name.
    std::string_view last;
    std::size_t start = 0;
    // `<=` also visits the empty part after a trailing '/'. For "/work/app/" the parts are "",
    // "work", "app" and "", so last is "app". Only '/' separates parts.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            last = part;
        start = end + 1;
    }
    // Nothing named is left, or the last name is "..". The path is then returned as given, not
    // passed through utf8_lossy.
    if (last.empty() || last == "..")
        return std::string(path);
    return utf8_lossy(last);
}

std::string session_title(const SessionState& session)
{
    return session.subtitle.empty() ? last_path_component(session.cwd) : session.subtitle;
}

std::string project_label(const SessionState& session)
{
    std::string source = session_title(session);
    // `label` views into `source`, which lives to the end of the function. "/alpha/web · main"
    // becomes "/alpha/web", then "alpha/web", then "alpha".
    std::string_view label = source;
    if (std::size_t dot = label.find(" · "); dot != std::string_view::npos)
        label = label.substr(0, dot);
    while (!label.empty() && is_path_separator(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_path_separator(label.back()))
        label.remove_suffix(1);
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (is_path_separator(label[i])) {
            label = label.substr(0, i);
            break;
        }
    }
    return std::string(trim_unicode_whitespace(label));
}

namespace {

// The largest k in 0..n for which fits(k) holds, fits being monotonic and fits(0) true.
template<typename Fits> std::size_t largest_fitting(std::size_t n, Fits fits)
{
    std::size_t lo = 0;
    std::size_t hi = n;
    while (lo < hi) {
        // mid rounds up, so the loop ends even when hi is lo + 1. With n = 5 and fits(k) true for
        // k ≤ 3: mid 3 fits (lo 3), mid 4 fails (hi 3), and the result is 3, using about log2(n)
        // calls.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

} // namespace

std::string fit_text(TextSource& text, std::string_view value, bool bold, std::optional<std::string_view> ellipsis,
    float size, float max_width)
{
    const FontWeight weight = bold ? FontWeight::SemiBold : FontWeight::Regular;
    const std::string_view trimmed = trim_unicode_whitespace(value);
    // The common case: one measurement, and the text is returned uncut.
    if (text.measure_text_width(trimmed, weight, size, 0) <= max_width)
        return std::string(trimmed);

    const std::vector<std::size_t> bounds = char_boundaries(trimmed);
    const std::size_t n = bounds.size() - 1;
    const float e = ellipsis ? text.measure_text_width(*ellipsis, weight, size, 0) : 0.0f;
    // Clamped, so an ellipsis wider than max_width leaves a room of 0 and an empty prefix.
    const float room = std::max(max_width - e, 0.0f);
    const std::size_t lo = largest_fitting(n,
        [&](std::size_t k) { return text.measure_text_width(trimmed.substr(0, bounds[k]), weight, size, 0) <= room; });
    if (!ellipsis)
        return std::string(trimmed.substr(0, bounds[std::max<std::size_t>(lo, std::min<std::size_t>(n, 1))]));
    return std::string(trimmed.substr(0, bounds[lo])) + std::string(*ellipsis);
}

std::string fit_text_middle(
    TextSource& text, std::string_view value, FontWeight weight, float size, float max_width, float end_share)
{
    const std::string_view trimmed = trim_unicode_whitespace(value);
    auto width = [&](std::string_view s) { return text.measure_text_width(s, weight, size, 0); };
    if (width(trimmed) <= max_width)
        return std::string(trimmed);
    const std::vector<std::size_t> bounds = char_boundaries(trimmed);
    const std::size_t n = bounds.size() - 1;
    const float room = std::max(max_width - width(ellipsis_text), 0.0f);
    auto suffix = [&](std::size_t k) { return trimmed.substr(bounds[n - k]); };
    auto prefix = [&](std::size_t k) { return trimmed.substr(0, bounds[k]); };
    // A text cut before (a long command's summary keeps its start and end around "…") is cut
    // again around that mark, so one mark shows where text is missing.
    std::size_t head_limit = n;
    std::size_t tail_limit = n;
    if (const std::size_t mark = trimmed.find(ellipsis_text); mark != std::string_view::npos) {
        // head_limit is the index of the character at the mark, so the start stops before it.
        // tail_limit counts the characters after the mark, taking the mark as one character. For
        // "ab…cd": bounds are 0, 1, 2, 5, 6, 7; n is 5, head_limit is 2 and tail_limit is 2.
        head_limit = std::size_t(std::lower_bound(bounds.begin(), bounds.end(), mark) - bounds.begin());
        tail_limit = n - std::min(n, head_limit + 1);
    }
    // The end is sized first, from its share of the room alone. The start then gets what is left
    // once the end's actual width is taken off.
    std::size_t tail = largest_fitting(std::min(n, tail_limit),
        [&](std::size_t k) { return width(suffix(k)) <= room * std::clamp(end_share, 0.0f, 1.0f); });
    std::size_t head = largest_fitting(
        std::min(n - tail, head_limit), [&](std::size_t k) { return width(prefix(k)) <= room - width(suffix(tail)); });
    // A cut between words or path parts reads better than one inside a word: the start ends
    // before a space or '/' in its last 40 %, and the end, given the room that frees, begins at
    // one in its first 40 %.
    auto is_break = [&](std::size_t i) { return trimmed[bounds[i]] == ' ' || trimmed[bounds[i]] == '/'; };
    // j * 5 ≥ head * 3 keeps j within the last 40 % of the start: for head 10, j runs from 10 down
    // to 6. is_break(j) looks at the first dropped character, so the cut falls just before a space
    // or '/'.
    for (std::size_t j = head; j > 0 && j * 5 >= head * 3; --j) {
        if (is_break(j)) {
            head = j;
            break;
        }
    }
    // Shortening the start may have freed room, so the end is sized again and can grow past its
    // first share.
    tail = largest_fitting(
        std::min(n - head, tail_limit), [&](std::size_t k) { return width(suffix(k)) <= room - width(prefix(head)); });
    // is_break(n - k) looks at the end's first character, so the end may begin with the space or
    // '/'. A leading space is removed when the pieces are joined.
    for (std::size_t k = tail; k > 0 && k * 5 >= tail * 3; --k) {
        if (is_break(n - k)) {
            tail = k;
            break;
        }
    }
    // Widths of the pieces need not add up to the width of the whole: shorten the start until
    // the joined text fits.
    std::string joined;
    for (;;) {
        joined = std::string(trim_unicode_whitespace(prefix(head))) + std::string(ellipsis_text)
            + std::string(trim_unicode_whitespace(suffix(tail)));
        // At head 0 the text is returned even if it is still too wide, so the loop always ends.
        if (head == 0 || width(joined) <= max_width)
            return joined;
        --head;
    }
}

std::vector<std::string> wrap_text(
    TextSource& text, std::string_view value, FontWeight weight, float size, float max_width)
{
    auto width = [&](std::string_view s) { return text.measure_text_width(s, weight, size, 0); };
    std::vector<std::string> lines;
    std::string line;
    std::string_view rest = trim_unicode_whitespace(value);
    while (!rest.empty()) {
        // Only ' ' separates words. Runs of spaces give empty words, which are skipped, so the
        // output has single spaces.
        const std::size_t space = rest.find(' ');
        std::string_view word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (word.empty())
            continue;
        std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
        if (width(joined) <= max_width) {
            line = std::move(joined);
            continue;
        }
        if (!line.empty())
            lines.push_back(std::move(line));
        line.clear();
        while (width(word) > max_width) {
            const std::vector<std::size_t> bounds = char_boundaries(word);
            const std::size_t n = bounds.size() - 1;
            std::size_t k = std::max<std::size_t>(
                largest_fitting(n, [&](std::size_t i) { return width(word.substr(0, bounds[i])) <= max_width; }), 1);
            // j * 2 ≥ k limits the search to the last half of what fits. The '/' is the last byte
            // of the piece, so it stays at the end of its line, and j > 1 keeps a piece from being
            // only "/".
            for (std::size_t j = k; j > 1 && j * 2 >= k; --j) {
                if (word[bounds[j] - 1] == '/') {
                    k = j;
                    break;
                }
            }
            lines.emplace_back(word.substr(0, bounds[k]));
            word = word.substr(bounds[k]);
        }
        // What remains of a broken word fits, and it starts the next line so later words can join
        // it.
        line = std::string(word);
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

std::string fit_session_label(TextSource& text, std::string_view label, FontWeight weight, float size, float max_width)
{
    const std::string_view trimmed = trim_unicode_whitespace(label);
    auto width = [&](std::string_view s) { return text.measure_text_width(s, weight, size, 0); };
    if (width(trimmed) <= max_width)
        return std::string(trimmed);
    const std::size_t dot = trimmed.find(" · ");
    const std::string_view folder = trimmed.substr(0, dot);
    const std::string_view branch = dot == std::string_view::npos ? std::string_view() : trimmed.substr(dot);
    // The folder whole, then without its leading folders one at a time: the last ones tell
    // sessions in sibling folders apart.
    std::vector<std::string> folders { std::string(folder) };
    // The search starts at index 1, so a leading '/' is not a cut point. slash + 1 < size skips a
    // trailing '/'. "/home/a/projects/alpha" yields "…/a/projects/alpha", then "…/projects/alpha",
    // then "…/alpha".
    for (std::size_t slash = folder.find('/', 1); slash != std::string_view::npos && slash + 1 < folder.size();
         slash = folder.find('/', slash + 1))
        folders.push_back(std::string(ellipsis_text) + std::string(folder.substr(slash)));
    for (const std::string& f : folders) {
        if (width(f + std::string(branch)) <= max_width)
            return f + std::string(branch);
    }
    // A repository's folder with a long branch: the folder stays and the branch is cut at its end.
    if (!branch.empty()) {
        for (const std::string& f : folders) {
            // The check that the folder plus " · …" fits makes sure fit_text's end cut eats only
            // branch characters. Any weight but Regular is passed on as bold, so fit_text measures
            // it in SemiBold.
            if (width(f + " · " + std::string(ellipsis_text)) <= max_width)
                return fit_text(
                    text, f + std::string(branch), weight != FontWeight::Regular, ellipsis_text, size, max_width);
        }
    }
    // The last resort drops the branch and cuts the whole folder in its middle.
    return fit_text_middle(text, folder, weight, size, max_width);
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t n)
{
    const std::vector<std::size_t> bounds = char_boundaries(text);
    if (bounds.size() - 1 <= n)
        return std::string(text);
    // "abcdef" with n 4 gives "abc…"; with n 0 any non-empty text becomes "…" alone.
    return std::string(text.substr(0, bounds[n > 0 ? n - 1 : 0])) + std::string(ellipsis_text);
}

std::string short_date(std::string_view text)
{
    const std::size_t first = text.find('-');
    if (first == std::string_view::npos)
        return std::string(text);
    const std::size_t second = text.find('-', first + 1);
    // Exactly two '-' are required. "2025-01-15" gives "01/15", and a text with a third '-' is
    // returned as it is.
    if (second == std::string_view::npos || text.find('-', second + 1) != std::string_view::npos)
        return std::string(text);
    return std::string(text.substr(first + 1, second - first - 1)) + "/" + std::string(text.substr(second + 1));
}

std::string compact_count(std::uint64_t n)
{
    static constexpr Unit units[] = { { 1e3, "K", 1 }, { 1e6, "M", 1 }, { 1e9, "B", 1 } };
    if (n < 1000)
        return std::to_string(n);
    // The unit is picked from the raw size. scaled_label may still move it on after rounding, and
    // B is the last unit, so 5×10^12 prints "5000.0B".
    const std::size_t unit = n < 1'000'000 ? 0 : n < 1'000'000'000 ? 1 : 2;
    return scaled_label(double(n), unit, units);
}

std::string token_count_label(double x)
{
    static constexpr Unit units[] = { { 1, " tok", 0 }, { 1e3, "K tok", 0 }, { 1e6, "M tok", 1 }, { 1e9, "B tok", 1 } };
    // K has no decimals, so 999,800 prints "1000", which moves to M and gives "1.0M tok".
    const std::size_t unit = x >= 1e9 ? 3 : x >= 1e6 ? 2 : x >= 1e3 ? 1 : 0;
    return scaled_label(x, unit, units);
}

} // namespace havrel
