// Launch at login through launchctl.
#include "core/launch_agent.h"

#include <sys/stat.h>

#include "core/child_process.h"
#include "core/paths.h"
#include "core/text.h"

namespace havrel::settings {

LaunchAgent::LaunchAgent()
    : LaunchAgent(launchctlPath, homePath(paths::launchAgentJob))
{
}

LaunchAgent::LaunchAgent(std::string launchctl, std::optional<std::filesystem::path> jobFile)
    : m_launchctl(std::move(launchctl))
    , m_jobFile(std::move(jobFile))
{
}

bool LaunchAgent::isLoaded() const
{
    QString output = run({ "list" }).value_or(QString());
    const QString needle = QString::fromLatin1(label);
    for (const auto& line : output.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.contains(needle))
            return true;
    }
    return false;
}

bool LaunchAgent::load() const
{
    if (!jobFileExists())
        return false;
    (void)run({ "load", "-w", m_jobFile->string() });
    return isLoaded();
}

bool LaunchAgent::unload() const
{
    if (!jobFileExists())
        return false;
    (void)run({ "unload", m_jobFile->string() });
    return !isLoaded();
}

bool LaunchAgent::jobFileExists() const
{
    struct stat st { };
    return m_jobFile && stat(m_jobFile->c_str(), &st) == 0;
}

std::optional<QString> LaunchAgent::run(const std::vector<std::string>& args) const
{
    auto output = runForOutput(m_launchctl, args);
    if (!output)
        return std::nullopt;
    return decodeUtf8(*output);
}

} // namespace havrel::settings
