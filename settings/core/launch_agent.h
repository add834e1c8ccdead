// Launch at login: the agent's launchd job, loaded and unloaded with launchctl.
#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace havrel::settings {

class LaunchAgent {
public:
    static constexpr const char* label = "com.havrel.agent";
    static constexpr const char* launchctlPath = "/bin/launchctl";

    // "/bin/launchctl" and ~/Library/LaunchAgents/com.havrel.agent.plist.
    LaunchAgent();
    // Another launchctl and job file; tests use it.
    LaunchAgent(std::string launchctl, std::optional<std::filesystem::path> jobFile);

    // True when a line of "launchctl list" contains the label; false when launchctl
    // cannot be run (as on Linux, where it does not exist) or does not list it.
    bool isLoaded() const;
    // "launchctl load -w <job file>", then isLoaded; false without running anything
    // when the job file does not exist.
    bool load() const;
    // "launchctl unload <job file>", then !isLoaded; false when the job file does not exist.
    bool unload() const;

private:
    bool jobFileExists() const;
    // The child's standard output as text; none when it cannot be started or the
    // output is not UTF-8.
    std::optional<QString> run(const std::vector<std::string>& args) const;

    std::string m_launchctl;
    std::optional<std::filesystem::path> m_jobFile;
};

} // namespace havrel::settings
