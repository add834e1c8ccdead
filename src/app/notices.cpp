// The agent's notices about itself and where they are shown.
#include "app/notices.h"

#include "app/app.h"
#include "session/session_file.h"

namespace havrel {

std::string hook_intake_notice(std::string_view problem)
{
    return "Hook events are off: " + std::string(problem);
}

std::string save_failure_notice(std::string_view error)
{
    return "Sessions are not saved: " + std::string(error);
}

std::string unreadable_sessions_notice(const UnreadableSessionsFile& file)
{
    std::string notice = "Saved sessions were unreadable (" + file.problem + ")";
    // Only the kept file's name is shown, not its directory.
    if (file.kept_as)
        notice += ": kept as " + file.kept_as->filename().string();
    return notice;
}

std::vector<std::string_view> shown_notices(const App& app)
{
    std::vector<std::string_view> notices;
    // Fixed order (hook intake, saving, unreadable file); empty notices are skipped, and the views
    // stay valid only while these App strings are unchanged.
    for (const std::string* notice : { &app.intake_notice, &app.save_notice, &app.sessions_file_notice }) {
        if (!notice->empty())
            notices.emplace_back(*notice);
    }
    return notices;
}

std::string tray_tooltip(const std::vector<std::string_view>& notices)
{
    std::string tooltip = "Havrel";
    for (std::size_t i = 0; i < notices.size(); ++i)
        tooltip += (i == 0 ? " \u2014 " : "; ") + std::string(notices[i]);
    return tooltip;
}

void follow_save_failure(App& app)
{
    if (!app.saver)
        return;
    const std::optional<std::string> failure = app.saver->save_failure();
    // A cleared failure turns into an empty notice, which removes it from the shown list.
    std::string notice = failure ? save_failure_notice(*failure) : std::string();
    // An unchanged notice returns early, so calling this often does not redo the tooltip or the
    // measurement.
    if (notice == app.save_notice)
        return;
    app.save_notice = std::move(notice);
    notices_changed(app);
}

void note_unreadable_sessions_file(App& app, const std::optional<UnreadableSessionsFile>& file)
{
    if (!file)
        return;
    app.sessions_file_notice = unreadable_sessions_notice(*file);
    // Only a file that could not be moved aside is left to the saver.
    if (!file->kept_as && app.saver)
        app.saver->keep_aside_before_writing(file->path);
    notices_changed(app);
}

void notices_changed(App& app)
{
    if (app.tray)
        app.tray->set_tooltip(tray_tooltip(shown_notices(app)));
    // A notice changes the panel's text, so its measured height has to be computed again.
    app.island.measurement.invalidate();
    app.island_needs_redraw = true;
}

} // namespace havrel
