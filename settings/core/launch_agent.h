// Launch at login: the agent's XDG autostart entry, which the desktop reads at login.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace havrel::settings {

class LaunchAgent {
public:
    static constexpr const char* entryName = "havrel.desktop";

    // The entry $XDG_CONFIG_HOME/autostart/havrel.desktop (XDG_CONFIG_HOME when it is an
    // absolute path, else ~/.config), starting the agent's program (agentProgram).
    LaunchAgent();
    // Another entry file and agent program; tests use it.
    LaunchAgent(std::optional<std::filesystem::path> entryFile, std::optional<std::filesystem::path> program);

    // The entry at the default place; none without a home folder.
    static std::optional<std::filesystem::path> defaultEntryFile();
    // The program the entry starts: ~/.claude/bin/havrel (the bundle start's copy), else
    // "havrel" beside the running program; the first that is an executable file.
    static std::optional<std::filesystem::path> agentProgram();

    // True when the entry file is a desktop entry (it has the group [Desktop Entry]) whose
    // Hidden key is not "true": the desktop starts it at login.
    bool isLoaded() const;
    // Unless the entry is already loaded, writes it (atomically, in a new autostart folder
    // when needed) to start the agent program; then isLoaded. False without writing when
    // there is no agent program or its path cannot be written into an entry.
    bool load() const;
    // Removes the entry file; then the negation of isLoaded.
    bool unload() const;

    const std::optional<std::filesystem::path>& entryFile() const { return m_entryFile; }

    // The entry's text for a program; none for a path that holds a line break.
    static std::optional<std::string> entryText(const std::filesystem::path& program);

private:
    std::optional<std::filesystem::path> m_entryFile;
    std::optional<std::filesystem::path> m_program;
};

} // namespace havrel::settings
