// The tray's menu, icon and handler, and the entry that hides the agent's windows.
#include "app/tray.h"

#include <cmath>

#include "app/app.h"
#include "app/hotkeys.h"
#include "app/reading_time.h"
#include "common/log.h"
#include "integration/terminal/terminal_focus.h"
#include "island/view_modes.h"

namespace havrel {

namespace {

// What an entry of the menu stands for.
struct EntryRole {
    // The action the entry queues when chosen; it is empty for separators and for the hide entry.
    std::optional<MenuAction> action;
    // Marks the entry that hides and shows the windows, which is not a MenuAction, so tray_ids
    // keeps its id apart from the eight action ids.
    bool hide = false;
};

TrayMenuEntry item(std::string label)
{
    TrayMenuEntry entry;
    entry.label = std::move(label);
    return entry;
}

TrayMenuEntry separator()
{
    TrayMenuEntry entry;
    entry.kind = TrayMenuEntry::Kind::Separator;
    return entry;
}

// The roles of the menu's entries in menu order, as the facility numbers them.
std::vector<EntryRole> entry_roles()
{
    using A = MenuAction;
    // This list must match tray_menu entry for entry, separators included, because tray_ids pairs
    // role i with entry_ids[i]. An entry added to one list and not the other shifts every id after
    // it onto the wrong action.
    return {
        { A::FocusNext },
        { A::Planning },
        { A::BrowserTabs },
        { A::LaunchTerminal },
        {}, // separator
        { A::SlowMotion },
        {},
        { A::DismissAll },
        { {}, true },
        {},
        { A::Settings },
        {},
        { A::Quit },
    };
}

} // namespace

// Only the alpha byte is written, so every opaque pixel stays black (RGB zero). For example, row i
// = 0 and column j = 5 gives 5 < 6 and is opaque, while the top-centre pixel (i = -8, j = 0) gives
// 8 and stays transparent.
std::array<std::uint8_t, 16 * 16 * 4> tray_image_rgba()
{
    std::array<std::uint8_t, 16 * 16 * 4> rgba {};
    for (int i = -8; i < 8; ++i) {
        for (int j = -8; j < 8; ++j) {
            if (std::sqrt(float(i * i + j * j)) < 6)
                rgba[std::size_t(((i + 8) * tray_icon_size + (j + 8)) * 4 + 3)] = 255;
        }
    }
    return rgba;
}

std::vector<TrayIcon> tray_icons()
{
    std::vector<TrayIcon> icons;
    for (const int size : tray_icon_sizes) {
        // The disc of the 16-pixel image (radius 6) and a ring 1.5 pixels wide around it,
        // scaled to the size, centred; each pixel covered by a 4 x 4 grid of samples.
        const float unit = float(size) / tray_icon_size;
        const float centre = float(size) / 2;
        const float disc = 6 * unit;
        const float ring = 7.5f * unit;
        TrayIcon icon { size, size, std::vector<std::uint8_t>(std::size_t(size) * std::size_t(size) * 4) };
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                int in_disc = 0;
                int in_ring = 0;
                for (int sy = 0; sy < 4; ++sy) {
                    for (int sx = 0; sx < 4; ++sx) {
                        // The samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel on each
                        // axis, so the 16 samples spread evenly over it.
                        const float dx = float(x) + (float(sx) + 0.5f) / 4 - centre;
                        const float dy = float(y) + (float(sy) + 0.5f) / 4 - centre;
                        const float d = std::sqrt(dx * dx + dy * dy);
                        in_disc += d < disc;
                        in_ring += d >= disc && d < ring;
                    }
                }
                const int covered = in_disc + in_ring;
                // The vector starts zero-filled, so a pixel with no sample inside the ring stays
                // fully transparent.
                if (covered == 0)
                    continue;
                // Straight colour: the white share of what is covered; alpha: the coverage.
                const std::size_t at = (std::size_t(y) * std::size_t(size) + std::size_t(x)) * 4;
                // For example, 4 ring samples and 12 disc samples give covered = 16, white =
                // round(255 * 4 / 16) = 64 and alpha = 255. A pixel wholly inside the disc gets
                // white 0, which is black.
                const auto white = std::uint8_t(std::lround(255.0f * float(in_ring) / float(covered)));
                icon.rgba[at] = icon.rgba[at + 1] = icon.rgba[at + 2] = white;
                icon.rgba[at + 3] = std::uint8_t(std::lround(255.0f * float(covered) / 16));
            }
        }
        icons.push_back(std::move(icon));
    }
    return icons;
}

std::string focus_next_label(const std::string& keys)
{
    return "Focus next (" + keys + ")";
}

std::string planning_label(const std::string& keys)
{
    return "Planning (" + keys + ")";
}

std::string hide_label(bool hidden)
{
    return hidden ? "Show Havrel" : "Hide Havrel";
}

std::vector<TrayMenuEntry> tray_menu(const std::array<std::string, 3>& keys)
{
    // Only this entry is a check item; every other entry keeps the kind that item() and
    // separator() set.
    TrayMenuEntry slow_motion = item("Slow-motion animations");
    slow_motion.kind = TrayMenuEntry::Kind::CheckItem;
    return {
        item(focus_next_label(keys[slot_focus_last])),
        item(planning_label(keys[slot_open_plan])),
        item("Browser tabs"),
        item("Launch Terminal"),
        separator(),
        slow_motion,
        separator(),
        item("Dismiss all panels"),
        item(hide_label(false)),
        separator(),
        item("Settings…"),
        separator(),
        item("Quit"),
    };
}

TrayIds tray_ids(const std::vector<TrayItemId>& entry_ids)
{
    TrayIds ids;
    // A value of -1 marks an action whose entry received no id.
    ids.actions.fill(-1);
    const std::vector<EntryRole> roles = entry_roles();
    // The loop stops at the shorter list, so when the facility returns fewer ids than there are
    // roles, the later actions stay at -1 and the hide id can stay -1.
    for (std::size_t i = 0; i < roles.size() && i < entry_ids.size(); ++i) {
        if (roles[i].action)
            ids.actions[std::size_t(*roles[i].action)] = entry_ids[i];
        if (roles[i].hide)
            ids.hide = entry_ids[i];
    }
    return ids;
}

std::optional<MenuAction> tray_action_for(const TrayIds& ids, TrayItemId id)
{
    for (std::size_t i = 0; i < ids.actions.size(); ++i) {
        // The index is the MenuAction value, because tray_ids files each id under its action's
        // number.
        if (ids.actions[i] == id)
            return MenuAction(i);
    }
    return std::nullopt;
}

void on_tray_menu_event(MpscQueue<MenuAction>& sender, const TrayIds& ids, TrayItemId id)
{
    // An id that belongs to no action, such as a separator's id, is dropped. The hide entry never
    // arrives here because build_tray's handler catches it first.
    if (auto action = tray_action_for(ids, id))
        sender.send(*action);
}

void open_settings_app(App& app)
{
    open_settings_app(app.settings_child, app.settings_launcher);
}

std::optional<std::filesystem::path> project_folder(const App& app)
{
    const SessionListPtr sessions = app.store->all_sessions();
    if (sessions->empty())
        return std::nullopt;
    // The first session is the fallback. A focused id that matches no listed session leaves the
    // fallback in place.
    const SessionState* chosen = &sessions->front();
    if (const auto& focused = app.island.focused_session_id) {
        for (const SessionState& session : *sessions) {
            if (session.id == *focused)
                chosen = &session;
        }
    }
    // An empty working folder yields no path, which means the home folder.
    if (chosen->cwd.empty())
        return std::nullopt;
    return std::filesystem::path(chosen->cwd);
}

void launch_terminal(App& app)
{
    if (app.terminal)
        app.terminal->launch_terminal_app(project_folder(app));
}

void launch_terminal_from_tray(App& app)
{
    if (!app.terminal)
        return;
    const SessionListPtr sessions = app.store->all_sessions();
    std::vector<SessionTerminal> candidates;
    for (const SessionState& session : *sessions) {
        // Only sessions with a known terminal can be matched with the active window; the others
        // are left out.
        if (session.terminal)
            candidates.push_back({ session.id, *session.terminal, session.cwd });
    }
    std::optional<std::filesystem::path> newest;
    // The first session's folder is passed as the fallback, just as project_folder uses it when no
    // session is focused.
    if (!sessions->empty() && !sessions->front().cwd.empty())
        newest = std::filesystem::path(sessions->front().cwd);
    app.terminal->launch_in_focused_session(std::move(candidates), std::move(newest));
}

void toggle_hidden(App& app)
{
    // `visible` is the state being entered. When the windows were shown, app.hidden was false, so
    // visible is false and every window is hidden.
    const bool visible = app.hidden;
    app.hidden = !visible;
    for (WindowSlot* slot : { &app.island_window, &app.diagnostics_window }) {
        if (slot->window)
            slot->window->set_visible(visible);
    }
    // The highlight window comes back with the next placement.
    if (!visible && app.highlight_window.window)
        app.highlight_window.window->set_visible(false);
    if (!visible) {
        // Clearing what the island showed means no card drawn while hidden counts as seen.
        forget_shown(app.shown_requests);
    } else {
        // A request that came while hidden was announced where no one saw it.
        if (app.store && app.store->pending_approval_snapshot())
            on_attention_needed(app.island, *app.store->all_sessions(), app.clock.mono_now());
        app.island_needs_redraw = true;
    }
    // The entry's label is updated to match the new state: "Show Havrel" while hidden.
    if (app.tray)
        app.tray->set_label(app.tray_ids.hide, hide_label(app.hidden));
}

void build_tray(App& app)
{
    // The flag is set before any step that can fail. A tray that is missing or fails to build is
    // therefore never retried, and the handler that holds the sender is discarded.
    if (app.menu_sender_taken)
        return;
    // The sender moves into the handler, or is dropped with a tray that cannot be made.
    app.menu_sender_taken = true;
    TraySpec spec;
    spec.id = "havrel";
    spec.title = "Havrel";
    spec.tooltip = tray_tooltip(shown_notices(app));
    spec.icons = tray_icons();
    spec.menu = tray_menu(app.shortcut_labels);

    // The ids are known once the menu exists; the handler reads them from here.
    auto ids = std::make_shared<TrayIds>();
    auto handler = [sender = app.menu_actions, ids, app = &app](TrayItemId id) {
        // The -1 check keeps an unset hide id from matching a chosen id of -1.
        if (id != -1 && id == ids->hide) {
            toggle_hidden(*app);
            return;
        }
        on_tray_menu_event(*sender, *ids, id);
    };
    if (!app.create_tray)
        return;
    auto tray = app.create_tray(spec, std::move(handler));
    if (!tray.ok()) {
        log_havrel("tray unavailable: " + tray.error());
        return;
    }
    app.tray = tray.release_value();
    *ids = tray_ids(app.tray->entry_ids());
    app.tray_ids = *ids;
    // The tray exists but is still waiting to register; it is kept, and only the log line reports
    // the wait.
    if (auto waiting = app.tray->unregistered_reason())
        log_havrel("tray unavailable: " + *waiting + " (the tray registers when one appears)");
}

void show_shortcut_labels(App& app)
{
    std::array<std::string, shortcut_slot_count> labels;
    for (std::uint8_t slot = 0; slot < shortcut_slot_count; ++slot) {
        // With no shortcut table the slot's default combination is named, and with no hotkey
        // service shortcut_label names it without the keyboard layout.
        const KeyCombo combo = app.shortcuts ? app.shortcuts->shortcut_for(slot) : default_shortcut(slot);
        labels[slot] = app.hotkeys ? app.hotkeys->key_label(combo) : shortcut_label(combo);
    }
    // When the labels are unchanged, the island is not redrawn and the tray is not touched.
    if (labels == app.shortcut_labels)
        return;
    app.shortcut_labels = labels;
    app.island_needs_redraw = true;
    if (app.tray) {
        // The tray shows keys only in the focus-next and planning entries, so those two are the
        // only entries relabelled.
        app.tray->set_label(
            app.tray_ids.actions[std::size_t(MenuAction::FocusNext)], focus_next_label(labels[slot_focus_last]));
        app.tray->set_label(
            app.tray_ids.actions[std::size_t(MenuAction::Planning)], planning_label(labels[slot_open_plan]));
    }
}

} // namespace havrel
