// Stand-ins for the settings model's tests: a launchctl script, and a model on a
// temporary home that posts to a listener of the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/settings_model.h"
#include "settings/qt_support.h"
#include "support/temp_home.h"

namespace havrel::testing {

// A launchctl that appends its arguments to calls.log and, for "list", prints list.txt;
// it writes a line to standard error too.
class FakeLaunchctl {
public:
    FakeLaunchctl()
    {
        std::ofstream script(path());
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << (m_dir.path() / "calls.log").string() << "'\n"
               << "if [ \"$1\" = list ]; then cat '" << (m_dir.path() / "list.txt").string() << "'; fi\n"
               << "echo noise >&2\n";
        script.close();
        std::filesystem::permissions(path(), std::filesystem::perms(0700));
    }

    std::string path() const { return (m_dir.path() / "launchctl").string(); }
    std::filesystem::path job() const { return m_dir.path() / "com.havrel.agent.plist"; }

    void set_list(const std::string& text) const { std::ofstream(m_dir.path() / "list.txt") << text; }
    void create_job() const { std::ofstream(job()) << "<plist/>"; }

    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_dir.path() / "calls.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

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
        return std::make_unique<settings::SettingsModel>(
            bridge, settings::LaunchAgent(launchctl.path(), launchctl.job()));
    }

    // Waits until every request the model made has been answered or has failed, then
    // gives the routes the listener saw, in order.
    std::vector<std::string> settle()
    {
        spin_until([&] { return bridge.pendingRequests() == 0; });
        return observer.paths();
    }

    TempHome home;
    FakeLaunchctl launchctl;
    RouteObserver observer;
    settings::AgentBridge bridge;
};

} // namespace havrel::testing
