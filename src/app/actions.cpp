// Click, key and hot-key actions: the effect of every action id, the shortcut slots, the
// approval answers, cycling the selection and bringing a session's terminal forward.
#include "app/actions.h"

#include <algorithm>

#include "app/app.h"
#include "app/desktop_accessibility.h"
#include "app/frame_application.h"
#include "app/island_interaction.h"
#include "app/reading_time.h"
#include "app/shell_hooks.h"
#include "app/tray.h"
#include "intake/socket_server.h"
#include "island/presentation.h"
#include "island/view_modes.h"
#include "ui/action_ids.h"

namespace havrel {

namespace {

constexpr std::uint32_t space_key_code = 49;
constexpr std::chrono::milliseconds flash_lifetime { 1400 };
constexpr std::chrono::milliseconds focus_move_to_focused { 180 };
constexpr std::chrono::milliseconds focus_move_to_target { 280 };
constexpr const char* accessibility_failed_text = "Desktop accessibility could not be switched on";

PermissionDecision decision_of(ApprovalAnswer answer)
{
    return answer == ApprovalAnswer::Allow ? PermissionDecision::Allow : PermissionDecision::Deny;
}

PanelTab tab_of_button(std::uint32_t action)
{
    switch (action) {
    case action_tab_plan:
        return PanelTab::Plan;
    case action_tab_usage:
        return PanelTab::Usage;
    default:
        return PanelTab::Sessions;
    }
}

// Opens the panel, or keeps it open, on the Sessions tab.
void show_sessions_tab(IslandState& island)
{
    if (island.tab != PanelTab::Sessions)
        island.scroll_offset = 0;
    island.tab = PanelTab::Sessions;
    island.plan_attention = false;
}

void open_expanded(IslandState& island)
{
    island.view = IslandView::expanded();
    island.flash_deadline.reset();
    island.mini_deadline.reset();
}

// Action 1, and the close of muting.
void close_from_ui(App& app)
{
    refresh_geometry(app);
    close_island(app.island);
    app.island.auto_opened = false;
    app.island.auto_close_deadline.reset();
    relayout_expanded(app);
}

void toggle_mute(App& app)
{
    IslandState& island = app.island;
    island.muted = !island.muted;
    if (island.muted) {
        if (island.pointer_inside || island.hold_open)
            app.island_needs_redraw = true;
        else
            close_from_ui(app);
        return;
    }
    if (app.store->unread_sessions()->empty()) {
        app.island_needs_redraw = true;
        return;
    }
    const bool was_open = island.view.is_open();
    const bool tab_changed = island.tab != PanelTab::Sessions;
    show_sessions_tab(island);
    open_expanded(island);
    island.auto_opened = false;
    if (was_open && tab_changed)
        relayout_and_render(app);
    else
        app.island_needs_redraw = true;
}

void enter_highlight_mode(App& app)
{
    IslandState& island = app.island;
    island.highlight_mode = true;
    if (!app.space_hotkey_id && app.hotkeys) {
        if (const std::uint32_t id = app.hotkeys->register_hotkey(space_key_code, 0))
            app.space_hotkey_id = id;
    }
    app.highlight_throttle.reset();
    app.island_needs_redraw = true;
}

void toggle_highlight(App& app)
{
    IslandState& island = app.island;
    if (island.highlight_mode) {
        leave_highlight_mode(app);
        return;
    }
    if (app.accessibility_trusted()) {
        enter_highlight_mode(app);
        return;
    }
    // The desktop's accessibility is off: the panel asks first, and nothing changes before the
    // user answers.
    island.accessibility_consent = !island.accessibility_consent;
    relayout_expanded(app);
}

void answer_accessibility_consent(App& app, std::uint32_t action, MonoTime now)
{
    IslandState& island = app.island;
    if (!island.accessibility_consent)
        return;
    island.accessibility_consent = false;
    if (action == action_accessibility_not_now) {
        relayout_expanded(app);
        return;
    }
    const AccessibilityChoice choice = action == action_accessibility_while_highlighting
        ? AccessibilityChoice::WhileHighlighting
        : AccessibilityChoice::KeepOn;
    if (!switch_desktop_accessibility_on(app, choice)) {
        island.view = IslandView::flash(accessibility_failed_text);
        island.flash_deadline = now + flash_lifetime;
        island.mini_deadline.reset();
        relayout_expanded(app);
        return;
    }
    relayout_expanded(app);
    enter_highlight_mode(app);
}

void toggle_grouping(App& app)
{
    IslandState& island = app.island;
    island.grouped = !island.grouped;
    const std::size_t n = app.store->focusable_sessions(app.live_terminal_ids()).size();
    island.selected_row = std::min(island.selected_row, n > 0 ? n - 1 : 0);
    relayout_and_render(app);
}

void choose_tab(App& app, PanelTab tab)
{
    IslandState& island = app.island;
    if (island.tab == tab)
        return;
    island.scroll_offset = 0;
    island.tab = tab;
    if (tab == PanelTab::Sessions)
        island.plan_attention = false;
    relayout_and_render(app);
}

// A session card or its status dot. The small island's card has only row 0, the session it
// shows; the rows of the open panel need the Sessions tab; the open panel's approval card's dot
// names the session of that card on every tab.
void click_session_row(App& app, std::uint32_t action, const ActionTarget* target)
{
    const IslandState& island = app.island;
    const SessionListPtr sessions = app.store->all_sessions();
    // Rows are drawn with at most 24 bits of index.
    const std::uint32_t row = action & max_action_index;
    std::optional<std::string> id;
    if (action == action_approval_card_dot) {
        // The session of the card drawn, when it is still there.
        const auto drawn = std::ranges::find_if(
            *sessions, [&](const SessionState& s) { return target && s.id == target->session_id; });
        if (drawn != sessions->end())
            id = drawn->id;
    } else if (island.view.is_mini()) {
        if (const SessionState* shown = row == 0 ? mini_card_session(*sessions) : nullptr)
            id = shown->id;
    } else if (island.tab == PanelTab::Sessions) {
        const SessionRefs rows = collect_display_sessions(*sessions, app.live_terminal_ids(), island.grouped);
        if (row < rows.size())
            id = rows[row]->id;
    }
    if (!id)
        return;
    app.store->mark_session_read(*id);
    focus_session_from_ui(app, *id);
    app.island_needs_redraw = true;
}

void choose_planning_page(App& app, std::size_t page)
{
    IslandState& island = app.island;
    if (page >= island.planning_page_count || page == island.planning_page)
        return;
    island.planning_page = page;
    relayout_and_render(app);
}

void choose_usage_section(App& app, std::uint8_t section)
{
    if (app.island.usage_section == section)
        return;
    app.island.usage_section = section;
    relayout_and_render(app);
}

// The Allow and Deny buttons (Allow is "Open" on a request that cannot be answered from the
// island): they answer the request their card was drawn for once it is live, or nothing once it
// has gone.
void answer_from_card(App& app, ApprovalAnswer answer, const ActionTarget* request)
{
    if (!request || !answer_is_live(app.shown_requests, *request, app.clock.mono_now(), app.reading_pace()))
        return;
    if (answer_request(app, *request, answer, ApprovalSource::Card))
        app.island_needs_redraw = true;
}

// A request waits that the island does not show: the card is shown (a hidden island is shown
// again; a closed island, or one showing a message, opens small on it) and the key answers
// nothing. The user pressed the key to answer a request: the card it would answer is what
// they need to see first.
void show_waiting_request(App& app)
{
    if (app.hidden)
        toggle_hidden(app);
    IslandState& island = app.island;
    if (island.view.is_closed() || island.view.kind == IslandView::Kind::Flash) {
        island.tab = PanelTab::Sessions;
        island.view = IslandView::mini_expanded();
        island.mini_deadline = app.clock.mono_now() + mini_island_lifetime;
        island.flash_deadline.reset();
        island.auto_close_deadline.reset();
        island.measurement.invalidate();
    }
    app.island_needs_redraw = true;
}

void run_approval_slot(App& app, ApprovalAnswer answer, CycleDirection direction)
{
    IslandState& island = app.island;
    if (decide_pending_approval(app, answer)) {
        on_attention_cleared(island, *app.store->all_sessions());
        app.island_needs_redraw = true;
        return;
    }
    const bool was_open = island.view.is_open();
    const PanelTab tab_before = island.tab;
    const SessionList focusable = app.store->focusable_sessions(app.live_terminal_ids());
    const OpenExpanded open = island.view.is_mini() ? OpenExpanded::No : OpenExpanded::Yes;
    if (auto session = cycle_selected_session(island, focusable, direction, open))
        focus_session_from_ui(app, session->id);
    if (was_open && island.tab != tab_before)
        relayout_and_render(app);
    else
        app.island_needs_redraw = true;
}

void run_plan_slot(App& app)
{
    IslandState& island = app.island;
    if (island.view.is_open() && island.tab == PanelTab::Plan) {
        const std::size_t pages = island.planning_page_count;
        if (pages < 2) {
            app.island_needs_redraw = true;
            return;
        }
        island.planning_page = (island.planning_page + 1) % pages;
        relayout_and_render(app);
        return;
    }
    island.hold_open = false;
    if (!island.view.is_open()) {
        if (island.tab != PanelTab::Plan)
            island.scroll_offset = 0;
        island.tab = PanelTab::Plan;
        open_expanded(island);
        relayout_expanded(app);
        app.island_needs_redraw = true;
        return;
    }
    island.scroll_offset = 0;
    island.tab = PanelTab::Plan;
    relayout_and_render(app);
}

} // namespace

void handle_click(App& app)
{
    if (const HitRegion* region = hit_region_under(app.hit_regions, app.island.pointer))
        perform_action(app, region->action, region->target ? &*region->target : nullptr);
}

void perform_action(App& app, std::uint32_t action, const ActionTarget* target)
{
    const MonoTime now = app.clock.mono_now();
    IslandState& island = app.island;
    switch (action) {
    case action_collapse:
        close_from_ui(app);
        return;
    case action_open_settings:
        open_settings_app(app);
        app.island_needs_redraw = true;
        return;
    case action_toggle_mute:
        toggle_mute(app);
        return;
    case action_toggle_pin:
        island.pinned = !island.pinned;
        app.island_needs_redraw = true;
        return;
    case action_toggle_highlight:
        toggle_highlight(app);
        return;
    case action_accessibility_keep_on:
    case action_accessibility_while_highlighting:
    case action_accessibility_not_now:
        answer_accessibility_consent(app, action, now);
        return;
    case action_toggle_grouping:
        toggle_grouping(app);
        return;
    case action_tab_sessions:
    case action_tab_plan:
    case action_tab_usage:
        choose_tab(app, tab_of_button(action));
        return;
    case action_new_terminal:
        launch_terminal(app);
        app.island_needs_redraw = true;
        return;
    case action_approval_allow:
        answer_from_card(app, ApprovalAnswer::Allow, target);
        return;
    case action_approval_deny:
        answer_from_card(app, ApprovalAnswer::Deny, target);
        return;
    default:
        break;
    }
    if (action_in_family(action, ActionFamily::SessionRow) || action_in_family(action, ActionFamily::SessionDot)) {
        click_session_row(app, action, target);
    } else if (action_in_family(action, ActionFamily::PlanningPage)) {
        choose_planning_page(app, action_index(action));
    } else if (action >= usage_section_action(0) && action <= usage_section_action(3)) {
        choose_usage_section(app, std::uint8_t(action - usage_section_action(0)));
    }
    // Everything else (the drag handle, the hover areas, the resize grip, the meters, unknown
    // ids) does nothing on a click.
}

void handle_hotkey(App& app, std::uint8_t slot)
{
    app.island.auto_close_deadline.reset();
    app.island.auto_opened = false;
    switch (slot) {
    case slot_focus_last:
        run_approval_slot(app, ApprovalAnswer::Allow, CycleDirection::Forward);
        return;
    case slot_focus_previous:
        run_approval_slot(app, ApprovalAnswer::Deny, CycleDirection::Backward);
        return;
    default:
        run_plan_slot(app);
        return;
    }
}

bool answer_request(App& app, const ActionTarget& request, ApprovalAnswer answer, ApprovalSource source)
{
    SessionStore& store = *app.store;
    const auto session = store.find_session_awaiting_tool(request.request_id);
    if (!session || session->id != request.session_id)
        return false;
    const PermissionContext context = *session->phase.approval();
    if (source == ApprovalSource::Card && app.demo_mode()) {
        // Demo sessions hold no connection and no terminal: only the phase moves on.
        store.mark_approval_answered(session->id, context.tool_use_id);
        return true;
    }
    if (session->codex_session_id)
        focus_session_from_ui(app, session->id);
    // The card's Deny answers a request drawn without the button too; one with no connection
    // held under its id (the Codex log's requests) is simply not written.
    const bool write = context.resolvable || (source == ApprovalSource::Card && answer == ApprovalAnswer::Deny);
    if (write) {
        if (app.approvals)
            reply_permission_decision(*app.approvals, context.tool_use_id, decision_of(answer));
        store.mark_approval_answered(session->id, context.tool_use_id);
    } else if (answer == ApprovalAnswer::Allow) {
        // Only the terminal can answer it: Open moves the session on, a key only brings the
        // terminal forward and leaves the request waiting until the logs show its answer.
        focus_session_from_ui(app, session->id);
        if (source == ApprovalSource::Card)
            store.mark_approval_answered(session->id, context.tool_use_id);
    }
    if (app.island_window.window)
        app.island_window.window->release_focus();
    return true;
}

bool decide_pending_approval(App& app, ApprovalAnswer answer)
{
    if (!app.store->pending_approval_snapshot())
        return false;
    const MonoTime now = app.clock.mono_now();
    ShownRequests& shown = app.shown_requests;
    // A window the screen no longer shows (another client unmapped it) shows no card, whatever
    // its last frame drew.
    if (!app.island_window.window || !app.island_window.window->viewable())
        forget_shown(shown);
    if (const auto& drawn = shown.drawn) {
        // The card on screen decides: a key answers it once it is live, and nothing before.
        if (!answer_is_live(shown, drawn->request, now, app.reading_pace()))
            app.island_needs_redraw = true;
        else if (!answer_request(app, drawn->request, answer, ApprovalSource::Keyboard))
            show_waiting_request(app);
        return true;
    }
    const SessionListPtr sessions = app.store->all_sessions();
    const SessionState* waiting = first_awaiting_approval(*sessions);
    if (!waiting || !was_read(shown, waiting->phase.approval()->tool_use_id)
        || !answer_request(
            app, { waiting->id, waiting->phase.approval()->tool_use_id }, answer, ApprovalSource::Keyboard))
        show_waiting_request(app);
    return true;
}

std::optional<SessionState> cycle_selected_session(
    IslandState& island, const SessionList& focusable, CycleDirection direction, OpenExpanded open)
{
    const std::size_t n = focusable.size();
    auto index_of = [&](const std::optional<std::string>& id) -> std::optional<std::size_t> {
        if (!id)
            return std::nullopt;
        for (std::size_t i = 0; i < n; ++i) {
            if (focusable[i].id == *id)
                return i;
        }
        return std::nullopt;
    };
    const bool on_sessions = island.view.is_open() && island.tab == PanelTab::Sessions;
    std::optional<std::size_t> current = index_of(island.focus_target_id);
    if (!current)
        current = index_of(island.focused_session_id);
    if (!current && on_sessions && island.selected_row < n)
        current = island.selected_row;

    if (!on_sessions) {
        island.hold_open = false;
        show_sessions_tab(island);
        if (open == OpenExpanded::Yes)
            open_expanded(island);
    }
    if (n == 0)
        return std::nullopt;
    const bool forward = direction == CycleDirection::Forward;
    std::size_t next = forward ? 0 : n - 1;
    if (current)
        next = forward ? (*current + 1) % n : (*current + n - 1) % n;
    island.selected_row = next;
    return focusable[next];
}

void focus_session_from_ui(App& app, const std::string& session_id)
{
    if (app.demo_mode()) {
        app.store->mark_session_read(session_id);
        return;
    }
    IslandState& island = app.island;
    const MonoTime now = app.clock.mono_now();
    if (island.focused_session_id == session_id) {
        // Its terminal has the focus already: the marker settles on it.
        island.focus_target_id.reset();
        if (app.terminal_poll)
            app.terminal_poll->set_pending_focus_id(std::nullopt);
        FocusMarker from = focus_marker(island, now);
        const auto* focused = std::get_if<FocusMarker::Focused>(&from.value);
        if (focused && focused->session_id == session_id)
            island.focus_move.reset();
        else
            island.focus_move
                = FocusMove { std::move(from), { FocusMarker::Focused { session_id } }, now, focus_move_to_focused };
        if (app.terminal)
            app.terminal->focus_session(session_id);
    } else {
        FocusMarker from = focus_marker(island, now);
        if (std::holds_alternative<FocusMarker::None>(from.value))
            from = { FocusMarker::Target { session_id } };
        island.focus_target_id = session_id;
        island.focus_move
            = FocusMove { std::move(from), { FocusMarker::Target { session_id } }, now, focus_move_to_target };
        if (app.terminal_poll) {
            app.terminal_poll->set_pending_focus_id(session_id);
            // The current-session probe counts as idle, so both probes may start at the next
            // poll and confirm the new focus soon.
            app.terminal_poll->drop_current_probe();
        }
        if (app.terminal)
            app.terminal->focus_session(session_id);
        if (app.terminal_poll)
            app.terminal_poll->set_probe_starts(now - current_probe_interval, now - list_probe_interval);
    }
    app.island_needs_redraw = true;
}

void leave_highlight_mode(App& app)
{
    // Escape on the island, the highlight button, the highlight window's Escape and close: one
    // way out, which gives up the Space hot key.
    end_note_input(app);
}

} // namespace havrel
