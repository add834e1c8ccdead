// The desktop's accessibility switched for highlight mode, and the record of While Highlighting.
#include "app/desktop_accessibility.h"

#include <system_error>

#include "app/app.h"
#include "common/atomic_file.h"
#include "common/log.h"

namespace havrel {

namespace {

// What the record says, for a reader who finds it: its presence is what counts.
constexpr const char* record_text
    = "{\n  \"switchedOn\": \"while highlighting\",\n  \"switchOff\": \"when highlight mode or the agent ends\"\n}\n";

bool write_record(const std::filesystem::path& record)
{
    if (auto written = write_file_atomic(record, record_text, 0600); !written.ok()) {
        log_havrel("cannot record the desktop's accessibility switched on while highlighting: " + written.error());
        return false;
    }
    return true;
}

void remove_record(const std::filesystem::path& record)
{
    std::error_code error;
    std::filesystem::remove(record, error);
}

} // namespace

bool switch_desktop_accessibility_on(App& app, AccessibilityChoice choice)
{
    const bool recorded = choice == AccessibilityChoice::WhileHighlighting && app.accessibility_record;
    // Without its record a While Highlighting that an end outlives would last: the switch waits
    // for it.
    if (recorded && !write_record(*app.accessibility_record))
        return false;
    if (!app.switch_accessibility(true)) {
        if (recorded)
            remove_record(*app.accessibility_record);
        return false;
    }
    app.accessibility_off_when_done = choice == AccessibilityChoice::WhileHighlighting;
    return true;
}

void restore_desktop_accessibility(App& app)
{
    if (!app.accessibility_off_when_done)
        return;
    app.accessibility_off_when_done = false;
    if (app.switch_accessibility(false) && app.accessibility_record)
        remove_record(*app.accessibility_record);
}

void switch_off_recorded_accessibility(
    const std::filesystem::path& record, const std::function<bool(bool on)>& switch_accessibility)
{
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(record, error)))
        return;
    if (switch_accessibility(false))
        remove_record(record);
    else
        log_havrel("cannot switch the desktop's accessibility off again (on while highlighting when the agent last "
                   "ended); the next start tries again");
}

} // namespace havrel
