// Stand-ins for the settings model's tests: an autostart folder, and a model on a
// temporary home that posts to a listener of the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/launch_agent.h"
#include "core/settings_model.h"
#include "settings/qt_support.h"
#include "support/temp_home.h"

namespace havrel::testing {

// Launch at login's place: an autostart folder and an agent program to start, in a
// temporary folder of their own.
class FakeAutostart {
public:
    FakeAutostart()
    {
        std::filesystem::create_directories(program().parent_path());
        std::ofstream(program()) << "#!/bin/sh\n";
        std::filesystem::permissions(program(), std::filesystem::perms(0755));
    }

    std::filesystem::path entry() const { return m_dir.path() / "autostart" / "havrel.desktop"; }
    std::filesystem::path program() const { return m_dir.path() / "bin" / "havrel"; }

    // Writes an entry as another program (or the user) would.
    void write_entry(const std::string& text) const
    {
        std::filesystem::create_directories(entry().parent_path());
        std::ofstream(entry()) << text;
    }
    std::string entry_text() const
    {
        std::ifstream in(entry());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    settings::LaunchAgent agent() const { return settings::LaunchAgent(entry(), program()); }

private:
    TempDir m_dir;
};

// A temporary home, a listener standing in for the agent, and models made on them.
class ModelHarness {
public:
    ModelHarness()
        : bridge(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(observer.port())))
    {
    }

    std::unique_ptr<settings::SettingsModel> make()
    {
        return std::make_unique<settings::SettingsModel>(bridge, autostart.agent());
    }

    // Waits until every request the model made has been answered or has failed, then
    // gives the routes the listener saw, in order.
    std::vector<std::string> settle()
    {
        spin_until([&] { return bridge.pendingRequests() == 0; });
        return observer.paths();
    }

    TempHome home;
    FakeAutostart autostart;
    RouteObserver observer;
    settings::AgentBridge bridge;
};

} // namespace havrel::testing
