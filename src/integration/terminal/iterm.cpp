// iTerm2 through osascript, its probes and poll_iterm, and the git remote lookup.
#include "integration/terminal/iterm.h"

#include "common/unicode.h"

namespace havrel {

// Asks iTerm2 for the unique id of the session shown in the current tab of its current window; any
// scripting error answers an empty string, which current_iterm_session_id sends as no current
// session.
const std::string_view current_session_script
    = "tell application \"iTerm2\"\n"
      "  try\n"
      "    return unique id of current session of current tab of current window as string\n"
      "  on error\n"
      "    return \"\"\n"
      "  end try\n"
      "end tell";

// Gathers the unique id of every session in every tab of every window, joined by linefeeds, and
// restores the text item delimiters before returning. An error inside the script answers an empty
// string, which parse_session_list turns into an empty set rather than a failed probe.
const std::string_view session_list_script = "tell application \"iTerm2\"\n"
                                             "  try\n"
                                             "    set ids to {}\n"
                                             "    repeat with w in windows\n"
                                             "      repeat with t in tabs of w\n"
                                             "        repeat with s in sessions of t\n"
                                             "          copy (unique id of s as string) to end of ids\n"
                                             "        end repeat\n"
                                             "      end repeat\n"
                                             "    end repeat\n"
                                             "    set oldDelimiters to AppleScript's text item delimiters\n"
                                             "    set AppleScript's text item delimiters to linefeed\n"
                                             "    set joinedIds to ids as text\n"
                                             "    set AppleScript's text item delimiters to oldDelimiters\n"
                                             "    return joinedIds\n"
                                             "  on error\n"
                                             "    return \"\"\n"
                                             "  end try\n"
                                             "end tell";

// Used by activate_iterm only when opening iTerm2 by its bundle id does not succeed.
const std::string_view activation_script = "tell application \"iTerm2\" to activate";

namespace {

// select_head and select_tail enclose a session id inside a quoted literal; the script selects the
// window, tab and session whose unique id equals it and answers "found", or "not found" when none
// does.
constexpr std::string_view select_head = "tell application \"iTerm2\"\n"
                                         "  repeat with w in windows\n"
                                         "    repeat with t in tabs of w\n"
                                         "      repeat with s in sessions of t\n"
                                         "        if (unique id of s as string) is \"";
constexpr std::string_view select_tail = "\" then\n"
                                         "          select w\n"
                                         "          select t\n"
                                         "          select s\n"
                                         "          return \"found\"\n"
                                         "        end if\n"
                                         "      end repeat\n"
                                         "    end repeat\n"
                                         "  end repeat\n"
                                         "  return \"not found\"\n"
                                         "end tell";

// The longest id, in bytes, that is_safe_iterm_session_id accepts.
constexpr std::size_t max_session_id_bytes = 128;

// With the sizes equal, finding each id of `a` in `b` means both hold the same ids.
bool same_members(const IdSet& a, const IdSet& b)
{
    if (a.size() != b.size())
        return false;
    for (const auto& id : a) {
        if (!b.contains(id))
            return false;
    }
    return true;
}

} // namespace

// Accepts 1 to 128 bytes drawn only from ASCII letters, digits and '-', '_', '.', ':'. A quote or
// backslash, which could end or change the literal select_head opens, is refused, as is an empty
// id.
bool is_safe_iterm_session_id(std::string_view id)
{
    if (id.empty() || id.size() > max_session_id_bytes)
        return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

// For an id such as "w0t1p0:AB" the script is select_head, then the id, then select_tail; reserve
// sizes the buffer once. None when the id is refused.
std::optional<std::string> select_script(std::string_view id)
{
    if (!is_safe_iterm_session_id(id))
        return std::nullopt;
    std::string script;
    script.reserve(select_head.size() + id.size() + select_tail.size());
    script.append(select_head).append(id).append(select_tail);
    return script;
}

// Runs "osascript -e <script>" with input from the null device and both outputs captured. None
// when the program cannot run or exits unsuccessfully; otherwise its standard output, passed
// through utf8_replacing and trimmed of Unicode whitespace.
std::optional<std::string> run_osascript(ProgramRunner& runner, std::string_view script)
{
    Command command;
    command.program = std::string(osascript_program);
    command.args = { "-e", std::string(script) };
    command.input = ProcessInput::null_device();
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    auto result = runner.run(command);
    if (!result.ok() || !result.value().status.success())
        return std::nullopt;
    return std::string(trim_unicode_whitespace(utf8_replacing(result.value().out)));
}

// Brings iTerm2 forward with "open -b <bundle id>", sharing this process's input and outputs; only
// if that cannot run or fails is the activation script tried, its answer ignored.
void activate_iterm(ProgramRunner& runner)
{
    Command command;
    command.program = std::string(open_program);
    command.args = { "-b", std::string(iterm_bundle_id) };
    command.input = ProcessInput::inherit();
    command.output = ProcessOutput::inherit();
    command.error_output = ProcessOutput::inherit();
    auto result = runner.run(command);
    if (!result.ok() || !result.value().status.success())
        (void)run_osascript(runner, activation_script);
}

// Each request is handled after its quiet period until wait_quiet yields none. The session is
// selected before iTerm2 is brought forward, and settle receives that request's generation once
// both steps have run.
void iterm_focus_worker(std::shared_ptr<FocusRequest> request, std::shared_ptr<ProgramRunner> runner)
{
    while (auto next = request->wait_quiet()) {
        // An id that may not be spliced into a script selects nothing; iTerm2 still
        // comes forward, as after "not found".
        if (auto script = select_script(next->id))
            (void)run_osascript(*runner, *script);
        activate_iterm(*runner);
        request->settle(next->generation);
    }
}

// Splits on '\n', trims each line, skips blank ones and uppercases the rest; "ab-1\n\n  cd-2 "
// gives {"AB-1", "CD-2"}. The last line needs no trailing feed: npos ends the loop after it.
IdSet parse_session_list(std::string_view answer)
{
    IdSet ids;
    while (!answer.empty()) {
        auto feed = answer.find('\n');
        auto line = trim_unicode_whitespace(answer.substr(0, feed));
        if (!line.empty())
            ids.insert(unicode_uppercase(line));
        if (feed == std::string_view::npos)
            break;
        answer.remove_prefix(feed + 1);
    }
    return ids;
}

// A failed run and an empty answer both send none; any other id is sent uppercased, the same form
// parse_session_list gives.
void current_iterm_session_id(ProgramRunner& runner, CurrentIdSender sender)
{
    std::string answer = run_osascript(runner, current_session_script).value_or("");
    auto trimmed = trim_unicode_whitespace(answer);
    if (trimmed.empty())
        sender.send(std::nullopt);
    else
        sender.send(unicode_uppercase(trimmed));
}

// Only a failed run sends none, which take_list_answer treats as no news; a successful run sends
// the parsed set, even an empty one.
void list_iterm_session_ids(ProgramRunner& runner, IdListSender sender)
{
    auto answer = run_osascript(runner, session_list_script);
    if (!answer)
        sender.send(std::nullopt);
    else
        sender.send(parse_session_list(*answer));
}

// Both start times lie one interval in the past, so `now >= start + interval` already holds on the
// first poll_iterm.
ItermPoll::ItermPoll(const Clock& clock, const TerminalParts& parts, std::shared_ptr<SessionStore> store)
    : m_clock(clock)
    , m_parts(parts)
    , m_store(std::move(store))
    , m_last_current_start(clock.mono_now() - current_probe_interval)
    , m_last_list_start(clock.mono_now() - list_probe_interval)
{
}

void ItermPoll::set_probe_starts(MonoTime current, MonoTime list)
{
    m_last_current_start = current;
    m_last_list_start = list;
}

// Empty leaves the probe outstanding for a later poll; Closed and Value both forget it, so a new
// probe may start.
void ItermPoll::take_current_answer(ItermPollOutcome& outcome)
{
    std::optional<std::optional<std::string>> message;
    switch (m_current_probe->try_receive(message)) {
    case OneShotPoll::Empty:
        return;
    case OneShotPoll::Closed:
        // A probe that ended without an answer is forgotten, so the next one can start.
        m_current_probe.reset();
        return;
    case OneShotPoll::Value:
        break;
    }
    m_current_probe.reset();
    std::optional<std::string>& m = *message;
    // A changed answer, including a change to or from none, is stored and asks for a redraw.
    if (m != m_current_id) {
        m_current_id = m;
        outcome.redraw = true;
    }
    // The pending focus is confirmed only by an answer naming that same session: the marker move
    // starts now and the pending id is cleared.
    if (m_pending_focus_id && m && *m == *m_pending_focus_id) {
        outcome.focus_move = ConfirmedFocusMove { *m_pending_focus_id, *m, m_clock.mono_now(), focus_move_duration };
        m_pending_focus_id.reset();
        outcome.redraw = true;
    }
    // With no current session and nothing pending, every answer asks for a redraw, even an
    // unchanged one.
    if (!m && !m_pending_focus_id)
        outcome.redraw = true;
}

// An answer with the same members as the known set changes nothing. A new set goes to the store
// uppercased as its keep-alive set, while m_live_ids keeps the ids as received.
void ItermPoll::take_list_answer(ItermPollOutcome& outcome)
{
    std::optional<std::optional<IdSet>> message;
    switch (m_list_probe->try_receive(message)) {
    case OneShotPoll::Empty:
        return;
    case OneShotPoll::Closed:
        m_list_probe.reset();
        return;
    case OneShotPoll::Value:
        break;
    }
    m_list_probe.reset();
    // A failed probe says nothing about which sessions exist: keep what we know.
    if (!*message)
        return;
    IdSet& list = **message;
    if (m_live_ids && same_members(list, *m_live_ids))
        return;
    IdSet upper;
    for (const auto& id : list)
        upper.insert(unicode_uppercase(id));
    if (m_store)
        m_store->set_keep_alive(std::move(upper));
    m_live_ids = std::move(list);
    outcome.redraw = true;
}

// Records `now` as the probe's start and creates its channel before answering. With havrel-term's
// own backend the answer is sent at once: the focused pane's id in decimal, or none without a pane
// cache or focused pane. Otherwise the sender, held in a shared_ptr the task captures, is moved
// out when the thread runs current_iterm_session_id.
void ItermPoll::start_current_probe(MonoTime now)
{
    m_last_current_start = now;
    auto [sender, receiver] = make_oneshot<std::optional<std::string>>();
    m_current_probe.emplace(std::move(receiver));
    if (m_parts.backend->uses_own_terminal_backend()) {
        std::optional<std::string> answer;
        if (auto panes = m_parts.panes ? m_parts.panes->terminal_panes() : std::nullopt;
            panes && panes->focused_pane_id)
            answer = std::to_string(*panes->focused_pane_id);
        sender.send(std::move(answer));
        return;
    }
    auto box = std::make_shared<CurrentIdSender>(std::move(sender));
    (void)m_parts.start_thread(
        [box, runner = m_parts.runner]() { current_iterm_session_id(*runner, std::move(*box)); });
}

// As for the current probe; with havrel-term's backend each pane id becomes its decimal string,
// and a missing pane cache sends an empty set, not none.
void ItermPoll::start_list_probe(MonoTime now)
{
    m_last_list_start = now;
    auto [sender, receiver] = make_oneshot<std::optional<IdSet>>();
    m_list_probe.emplace(std::move(receiver));
    if (m_parts.backend->uses_own_terminal_backend()) {
        IdSet ids;
        if (auto panes = m_parts.panes ? m_parts.panes->terminal_panes() : std::nullopt) {
            for (int64_t pane : panes->pane_ids)
                ids.insert(std::to_string(pane));
        }
        sender.send(std::move(ids));
        return;
    }
    auto box = std::make_shared<IdListSender>(std::move(sender));
    (void)m_parts.start_thread([box, runner = m_parts.runner]() { list_iterm_session_ids(*runner, std::move(*box)); });
}

// Answers are taken before probes start, so a probe answered in this poll may be replaced in the
// same poll. The current probe runs only while a focus is pending or the Sessions tab shows; the
// list probe runs on its own interval regardless. With a 250 ms interval and a start at t, the
// next current probe starts on the first poll at or after t + 250 ms with no probe outstanding.
ItermPollOutcome ItermPoll::poll_iterm(SessionsTab tab)
{
    ItermPollOutcome outcome;
    if (m_current_probe)
        take_current_answer(outcome);
    if (m_list_probe)
        take_list_answer(outcome);

    MonoTime now = m_clock.mono_now();
    bool wanted = m_pending_focus_id.has_value() || tab == SessionsTab::Shown;
    if (!m_current_probe && wanted && now >= m_last_current_start + current_probe_interval)
        start_current_probe(now);
    if (!m_list_probe && now >= m_last_list_start + list_probe_interval)
        start_list_probe(now);
    return outcome;
}

// "git@host:owner/repo.git" loses ".git"; the last separator stands before "repo" and the one
// before it, ':', before "owner", giving "owner/repo". "owner/repo" has no earlier separator and
// is returned whole. A leading separator ("/repo") or an empty owner ("a//b") gives none.
std::optional<std::string> repo_slug_from_remote(std::string_view u)
{
    if (u.empty())
        return std::nullopt;
    if (u.size() >= 4 && u.ends_with(".git"))
        u.remove_suffix(4);
    auto last = u.find_last_of(":/");
    if (last == std::string_view::npos)
        return std::nullopt;
    if (last == 0)
        return std::nullopt;
    // Searches only the text before the last separator.
    auto earlier = u.find_last_of(":/", last - 1);
    if (earlier == std::string_view::npos)
        return std::string(u);
    if (last - earlier < 2)
        return std::nullopt;
    return std::string(u.substr(earlier + 1));
}

bool RepoSlugCache::contains(std::string_view folder) const
{
    std::lock_guard lock(m_mutex);
    return m_slugs.contains(std::string(folder));
}

// The outer optional tells whether the folder was ever looked up; the inner one holds the slug or
// none for a failed lookup.
std::optional<std::optional<std::string>> RepoSlugCache::slug(std::string_view folder) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_slugs.find(std::string(folder));
    if (found == m_slugs.end())
        return std::nullopt;
    return found->second;
}

// insert_or_assign replaces an earlier entry for the same folder.
void RepoSlugCache::insert(std::string folder, std::optional<std::string> slug)
{
    std::lock_guard lock(m_mutex);
    m_slugs.insert_or_assign(std::move(folder), std::move(slug));
}

// A lookup that cannot run, times out after repo_lookup_timeout or fails is recorded as none, so
// contains keeps that folder from being looked up again.
void resolve_repo_slug(RepoSlugCache& cache, ProgramRunner& runner, std::string_view folder)
{
    if (folder.empty() || cache.contains(folder))
        return;
    Command command;
    command.program = "git";
    command.args = { "-C", path_operand(folder), "remote", "get-url", "origin" };
    command.input = ProcessInput::null_device();
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::capture();
    command.timeout = repo_lookup_timeout;
    std::optional<std::string> slug;
    auto result = runner.run(command);
    if (result.ok() && !result.value().timed_out && result.value().status.success())
        slug = repo_slug_from_remote(trim_unicode_whitespace(utf8_replacing(result.value().out)));
    cache.insert(std::string(folder), std::move(slug));
}

} // namespace havrel
