// The JSON request bodies of the local HTTP interface: records, strict readers and the notify writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "session/notify_request.h"

namespace havrel {

// Rules shared by every reader below:
// - The body must be at most max_request_body_bytes long and hold exactly one JSON
//   value (JSON white space around it only); an empty body is refused.
// - The top level and every nested record must be an object. Keys are compared
//   byte for byte; unknown keys are skipped whatever their value or count; a known
//   key given twice in one object refuses the body.
// - null is accepted only for the optional fields; elsewhere it is a wrong type.
// - Integers must be written without fraction or exponent ("1.0" and "1e3" are
//   refused) and lie in the range of their field's type.
// A refusal refuses the whole body; its message names the failing path, e.g.
// "tabs[1]: missing field `active`".

inline constexpr std::size_t max_request_body_bytes = 2'097'152;

// The media type the notify command sends its body with.
inline constexpr std::string_view json_content_type = "application/json";

// One open browser tab; every key but "browser" is required.
struct BrowserTab {
    int64_t id = 0;
    int64_t window_id = 0; // "windowId"
    std::string url;
    std::string title;
    bool active = false;
    std::optional<std::string> browser; // null reads as none

    bool operator==(const BrowserTab&) const = default;
};

// POST "/tabs": both keys required; an empty tab list is valid.
struct TabsPayload {
    std::string browser;
    std::vector<BrowserTab> tabs; // in the order given

    bool operator==(const TabsPayload&) const = default;
};

enum class HtProgressKind : uint8_t {
    None,
    Percentage,
    Error,
    Indeterminate,
};

// A pane's progress indicator. value is meaningful for Percentage and Error only
// and is 0 for the other kinds.
struct HtProgress {
    HtProgressKind kind = HtProgressKind::None;
    uint8_t value = 0;

    static HtProgress none() { return {}; }
    static HtProgress percentage(uint8_t percent) { return { HtProgressKind::Percentage, percent }; }
    static HtProgress error(uint8_t value) { return { HtProgressKind::Error, value }; }
    static HtProgress indeterminate() { return { HtProgressKind::Indeterminate, 0 }; }

    bool operator==(const HtProgress&) const = default;
};

// The "kind" word of a progress: "none", "percentage", "error", "indeterminate".
std::string_view ht_progress_kind_name(HtProgressKind kind);

// One terminal pane; only "pane_id" is required.
struct HtPane {
    int64_t pane_id = 0;
    std::string title;
    std::string working_dir;
    std::string foreground_process;
    bool is_active = false;
    bool has_unseen_output = false;
    bool is_dead = false;
    HtProgress progress; // absent: None; null or a non-object is refused

    bool operator==(const HtPane&) const = default;
};

// POST "/terminal/state": the terminal program's whole pane state. No key is required.
struct HtSnapshot {
    uint64_t seq = 0;
    std::optional<int64_t> focused_pane_id; // null reads as none
    std::vector<HtPane> panes; // in the order given

    bool operator==(const HtSnapshot&) const = default;
};

// POST "/terminal/bell": both keys required.
struct HtBell {
    int64_t pane_id = 0;
    int64_t at_ms = 0; // the sender's clock

    bool operator==(const HtBell&) const = default;
};

// Readers: pure, no header check (the notify command also reads its stdin body here).
Result<NotifyRequest> parse_notify_request(std::string_view body);
Result<TabsPayload> parse_tabs_payload(std::string_view body);
Result<HtSnapshot> parse_ht_snapshot(std::string_view body);
Result<HtBell> parse_ht_bell(std::string_view body);

// The Content-Type check that precedes every body read: the header value must parse
// as a media type (RFC 9110, parameters allowed) of type "application" whose subtype
// is "json" or ends in the "+json" suffix, compared without regard to case. None
// (no header) is refused.
Result<void> check_json_content_type(std::optional<std::string_view> content_type);

// The notify command's body: one compact object, keys in field order, the six texts
// always present, each id only when it holds a value (never null).
std::string write_notify_request(const NotifyRequest& request);

} // namespace havrel
