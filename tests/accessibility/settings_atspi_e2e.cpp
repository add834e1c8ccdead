// The settings application as a screen reader meets it: the real havrel-settings on the
// private Xvfb with Qt's X11 platform, read over AT-SPI on the private session bus through the
// accessibility bridge. The General tab's switches and shortcut recorders carry their rows'
// titles as names and their subtitles as descriptions.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "accessibility/ax_bridge.h"
#include "accessibility/tree_client.h"
#include "common/json.h"
#include "common/process.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

namespace havrel::testing {
namespace {

using namespace std::chrono_literals;

#ifdef HAVREL_SETTINGS_BIN

// Copies the bridge's text and hands the original back to ax_free_string. A null answer becomes
// the text "null", which is not an array, so elements_with_role keeps polling.
std::string take_text(char* text)
{
    if (!text)
        return "null";
    std::string copy(text);
    ax_free_string(text);
    return copy;
}

// havrel-settings on the current DISPLAY with a temporary HOME, ended with the object.
class SettingsProgram {
public:
    // The child gets the temporary HOME, the xcb platform and Qt's always-on accessibility switch,
    // and its output is discarded. If spawning fails, the test is marked failed and m_pid stays
    // -1, which the test's ASSERT_GT then stops on.
    explicit SettingsProgram(const TempHome& home)
    {
        Command command;
        command.program = HAVREL_SETTINGS_BIN;
        command.env = { { "HOME", home.path().string() }, { "QT_QPA_PLATFORM", "xcb" },
            { "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1" } };
        command.output = ProcessOutput::null_device();
        command.error_output = ProcessOutput::null_device();
        auto child = spawn_child(command);
        if (child.ok())
            m_pid = child.value().pid();
        else
            ADD_FAILURE() << child.error();
    }
    // Nothing is stopped when no child started. Otherwise the child gets SIGTERM, then a blocking
    // wait that is retried while a signal interrupts it, so the child is reaped before the object
    // goes away.
    ~SettingsProgram()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    }
    pid_t pid() const { return m_pid; }

private:
    // Stays -1 until a child starts. The destructor skips any value <= 0, and the test asserts a
    // positive value.
    pid_t m_pid = -1;
};

// The elements of the program with this role once `count` of them are on the bus.
Json elements_with_role(pid_t pid, const char* role, std::size_t count)
{
    Json found = Json::array();
    // Polls every 100 ms for up to 30 seconds, because the widgets reach the bus some time after
    // the program starts.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto parsed = parse_json(take_text(ax_find_elements_json(pid, role, nullptr, 50)));
        // Returns the first answer that holds at least `count` elements. Once the deadline passes,
        // the empty array is returned, and the checks that follow fail with its dump.
        if (parsed.ok() && parsed.value().is_array() && parsed.value().size() >= count)
            return parsed.value();
        std::this_thread::sleep_for(100ms);
    }
    return found;
}

// Keys the elements by title. A missing or non-string title or description reads as "", and a
// later element with the same title overwrites an earlier one.
std::map<std::string, std::string> descriptions_by_title(const Json& elements)
{
    std::map<std::string, std::string> out;
    for (const Json& element : elements) {
        const std::string title = element.value("title", Json()).is_string() ? element["title"].get<std::string>() : "";
        const std::string description
            = element.value("description", Json()).is_string() ? element["description"].get<std::string>() : "";
        out[title] = description;
    }
    return out;
}

#endif

TEST(SettingsOverAtspi, SwitchesAndRecordersCarryTheirRowsTitlesAndSubtitles)
{
#ifndef HAVREL_SETTINGS_BIN
    GTEST_SKIP() << "the settings application is not built";
#else
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "main runs the tests under dbus-run-session";
    auto server = Xvfb::start(1280, 900);
    ASSERT_TRUE(server.ok()) << server.error();
    // The child inherits DISPLAY from this process, so it must be set before SettingsProgram
    // spawns it.
    setenv("DISPLAY", server.value()->display().c_str(), 1);
    TempHome home;
    SettingsProgram settings(home);
    ASSERT_GT(settings.pid(), 0);

    // Waits for three check boxes. The whole map is compared, so an extra titled check box also
    // fails the check.
    const Json switches = elements_with_role(settings.pid(), "check box", 3);
    EXPECT_EQ(descriptions_by_title(switches),
        (std::map<std::string, std::string> {
            { "Launch at Login", "Start the notification agent at login (XDG autostart entry)." },
            { "Marketing Recording Mode",
                "Render the overlay on solid magenta so it can be keyed for transparent marketing footage." },
            { "Automatic Updates",
                "Kept in ~/.havrel/updates.json for the standalone updater, which is not installed." },
        }))
        << switches.dump();

    const Json buttons = elements_with_role(settings.pid(), "push button", 3);
    const auto by_title = descriptions_by_title(buttons);
    // Each recorder's description is its keys, then ", Default ", then the default keys. With a
    // fresh HOME nothing is changed, so "Shift+Super+J" gives "Shift+Super+J, Default
    // Shift+Super+J".
    for (const auto& [title, keys] : { std::pair { "Focus next notification", "Shift+Super+J" },
             std::pair { "Focus previous notification", "Shift+Super+K" },
             std::pair { "Open Planning tab", "Shift+Super+L" } }) {
        ASSERT_TRUE(by_title.count(title)) << title << ": " << buttons.dump();
        EXPECT_EQ(by_title.at(title), std::string(keys) + ", Default " + keys);
    }
    // The reset button beside a recorder is named with that recorder's default shortcut.
    EXPECT_TRUE(by_title.count("Reset to default (Shift+Super+J)")) << buttons.dump();
#endif
}

} // namespace
} // namespace havrel::testing
