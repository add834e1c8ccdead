// Demo mode's invented content: sessions, token histories, browser tabs, the usage snapshot and
// the planning model. Every builder returns a fresh copy built around the time it is given; no
// set names a real repository, host or person.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time.h"
#include "intake/http_bodies.h"
#include "integration/planning/planning_loader.h"
#include "integration/usage/usage_snapshot.h"
#include "session/store.h"

namespace havrel {

// The workspace folder every demo project lives in.
inline constexpr std::string_view demo_workspace = "/Users/demo/workspace/";
inline constexpr std::string_view demo_planning_root = "/Users/demo/workspace/planning";

enum class DemoAgent : std::uint8_t { Claude, Codex };

// The terminal set: eight sessions "DEMO-ITERM-000n-000n-000n-00000000000n". The first four
// (waiting for approval, processing, waiting for input, compacting) are unread and were updated
// within the last minute; the last four are idle and read.
SessionList demo_iterm_sessions(UtcTime now);

// One idle, read background session, updated `minutes_ago` and created 30 minutes before that,
// with the agent's session id "demo-claude-" or "demo-codex-" followed by the id.
SessionState demo_background_session(std::string id, std::string_view project, std::string_view subtitle,
    std::string last_tool, int minutes_ago, DemoAgent agent, UtcTime now);

// The background set: seven idle sessions "DEMO-BG-000n-000n-000n-00000000000n".
SessionList demo_background_sessions(UtcTime now);

// The single sessions the streaming, approval and compaction scenes put first.
SessionState demo_streaming_session(UtcTime now);
SessionState demo_approval_session(UtcTime now);
SessionState demo_compaction_session(UtcTime now);

// The low 32 bits of the 64-bit FNV-1a hash of the bytes.
std::uint32_t demo_hash(std::string_view bytes);

// The synthetic token count of a session in bucket r (d buckets before the newest) by its
// phase's rule; 0 when the rule records nothing there.
std::int64_t demo_token_value(const SessionState& session, std::int64_t r, std::int64_t d);

// Synthetic histories over the 60 five-second buckets ending at now, by session id; a session
// whose rule records nothing gets no entry.
std::unordered_map<std::string, TokenHistory> demo_token_histories(const SessionList& sessions, UtcTime now);

// Two browsers: "chrome" with tabs 101 (active) and 102 in window 10, "safari" with tab 201
// (active) in window 20.
std::map<std::string, std::vector<BrowserTab>> demo_browser_tabs();

// One demo tab of a documentation or review page.
BrowserTab demo_browser_tab(std::int64_t id, std::int64_t window_id, std::string url, std::string title, bool active);

// The day scales of the usage set's 19 days, oldest first (today last).
inline constexpr int demo_usage_day_scales[19]
    = { 78, 32, 48, 72, 96, 132, 168, 244, 286, 364, 220, 196, 172, 148, 116, 92, 84, 64, 38 };

// "Last 30 days": 19 daily entries for today - 18 to today (local calendar dates), the
// breakdowns, the counted lists and both limit meters filled.
UsageSnapshot demo_usage_snapshot(UtcTime now);

// Three projects under the demo planning root, each with its plan file TODO.toml.
PlanningState demo_planning_state();

} // namespace havrel
