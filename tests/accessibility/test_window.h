// The GTK 3 test window (ax_test_window) of the accessibility tests: started on the current
// DISPLAY and session bus, the boxes of its widgets as it reports them, stopped with the object.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/child_line.h"

namespace havrel::testing {

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    double centre_x() const { return x + width / 2.0; }
    double centre_y() const { return y + height / 2.0; }
};

// The GTK test window on the current DISPLAY, stopped with the object.
class TestWindow {
public:
    // The window at (x, y) of the screen (in its own pixels), with `cells` labels in a grid
    // below its widgets, and `env` over its environment.
    static std::unique_ptr<TestWindow> start(int x, int y, int cells = 0, std::vector<EnvChange> env = {})
    {
        Command command;
        command.program = HAVREL_AX_TEST_WINDOW;
        command.args = { std::to_string(x), std::to_string(y), std::to_string(cells) };
        command.env = std::move(env);
        command.error_output = ProcessOutput::null_device();
        auto started = spawn_for_first_line(command, std::chrono::seconds(30));
        if (!started.ok()) {
            ADD_FAILURE() << started.error();
            return nullptr;
        }
        auto window = std::unique_ptr<TestWindow>(new TestWindow(started.value().child.pid()));
        const std::optional<std::string>& line = started.value().line;
        std::istringstream words(line.value_or(""));
        std::string ready;
        words >> ready >> window->m_xid;
        if (ready != "ready") {
            ADD_FAILURE() << "the test window did not come up: " << line.value_or("(no whole line)");
            return nullptr;
        }
        for (std::string word; words >> word;) {
            const auto eq = word.find('=');
            Box b;
            if (eq != std::string::npos
                && std::sscanf(word.c_str() + eq + 1, "%d,%d,%d,%d", &b.x, &b.y, &b.width, &b.height) == 4)
                window->m_boxes[word.substr(0, eq)] = b;
        }
        return window;
    }

    ~TestWindow() { terminate_and_reap(m_pid); }

    pid_t pid() const { return m_pid; }
    unsigned long xid() const { return m_xid; }
    // The widget's box relative to the window, in the window's own (unscaled) pixels.
    Box box(const std::string& name) const { return m_boxes.at(name); }

private:
    explicit TestWindow(pid_t pid)
        : m_pid(pid)
    {
    }
    pid_t m_pid;
    unsigned long m_xid = 0;
    std::map<std::string, Box> m_boxes;
};

} // namespace havrel::testing
