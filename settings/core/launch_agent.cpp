// Launch at login through an XDG autostart entry.
#include "core/launch_agent.h"

#include <QCoreApplication>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "core/file_io.h"
#include "core/home.h"

namespace havrel::settings {

namespace {

namespace fs = std::filesystem;

// A larger autostart file is not read, and so counts as not loaded.
constexpr std::size_t maxEntryBytes = 64 * 1024;

// Only a regular file (symbolic links followed) that the real user may execute qualifies; a folder
// with execute permission does not.
bool isExecutableFile(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// A string key's value: '\' doubled, so the path reads back as written.
std::string stringValue(std::string_view text)
{
    std::string value;
    for (char c : text) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return value;
}

// One word of an Exec line: in double quotes, with '"', '`', '$' and '\' escaped for the
// command line and '%' doubled (no field code); then '\' doubled again, as the value of a
// desktop entry's string key.
std::string execWord(std::string_view path)
{
    // Example: /opt/a$b%c becomes "/opt/a\$b%%c" in quotes, then "/opt/a\\$b%%c" once stringValue
    // doubles the backslash.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return stringValue(quoted);
}

// Strips spaces, tabs and carriage returns, so CRLF files and "Key = value" spacing compare equal.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

LaunchAgent::LaunchAgent()
    : LaunchAgent(defaultEntryFile(), agentProgram())
{
}

LaunchAgent::LaunchAgent(std::optional<fs::path> entryFile, std::optional<fs::path> program)
    : m_entryFile(std::move(entryFile))
    , m_program(std::move(program))
{
}

std::optional<fs::path> LaunchAgent::defaultEntryFile()
{
    // A relative or empty XDG_CONFIG_HOME falls back to ~/.config/autostart.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return fs::path(config) / "autostart" / entryName;
    auto home = homeDirectory();
    if (!home)
        return std::nullopt;
    return *home / ".config" / "autostart" / entryName;
}

std::optional<fs::path> LaunchAgent::agentProgram()
{
    if (auto home = homeDirectory(); home && isExecutableFile(*home / ".claude" / "bin" / "havrel"))
        return *home / ".claude" / "bin" / "havrel";
    const QString self = QCoreApplication::applicationFilePath();
    if (!self.isEmpty()) {
        fs::path beside = fs::path(self.toStdString()).parent_path() / "havrel";
        if (isExecutableFile(beside))
            return beside;
    }
    return std::nullopt;
}

std::optional<std::string> LaunchAgent::entryText(const fs::path& program)
{
    const std::string path = program.string();
    // stringValue escapes no line breaks, so a path holding one, or a NUL, would cut the key
    // short; such a path gives no entry.
    if (path.find_first_of("\n\r") != std::string::npos || path.find('\0') != std::string::npos)
        return std::nullopt;
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Havrel\n";
    text += "Comment=Coding-agent sessions in an island at the top of the screen\n";
    // TryExec lets the desktop skip the entry when the program is gone; it is a plain string key,
    // so only backslashes are escaped.
    text += "TryExec=" + stringValue(path) + "\n";
    text += "Exec=" + execWord(path) + "\n";
    text += "Terminal=false\n";
    text += "NoDisplay=true\n";
    return text;
}

bool LaunchAgent::isLoaded() const
{
    if (!m_entryFile)
        return false;
    auto text = readFile(*m_entryFile, maxEntryBytes);
    if (!text)
        return false;
    // inEntry tracks whether the current group is [Desktop Entry]; keys of any other group, such
    // as Hidden=true under a later [Desktop Action x], are ignored.
    bool inEntry = false;
    bool seenEntry = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto feed = rest.find('\n');
        std::string_view line = trimmed(rest.substr(0, feed));
        // A last line without a line feed is still read.
        rest = feed == std::string_view::npos ? std::string_view {} : rest.substr(feed + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            seenEntry = seenEntry || inEntry;
            continue;
        }
        auto equals = line.find('=');
        if (!inEntry || equals == std::string_view::npos)
            continue;
        // Example: "Hidden = true" hides the entry, but "Hidden=True" does not, since the
        // comparison is case-sensitive.
        if (trimmed(line.substr(0, equals)) == "Hidden" && trimmed(line.substr(equals + 1)) == "true")
            return false;
    }
    // A readable file with no [Desktop Entry] group is not an entry.
    return seenEntry;
}

bool LaunchAgent::load() const
{
    if (!m_entryFile || !m_program)
        return false;
    // An existing entry is left as it is, even one that starts another program.
    if (isLoaded())
        return true;
    auto text = entryText(*m_program);
    if (!text)
        return false;
    // The autostart folder gets umask-reduced default permissions.
    if (!createDirectories(m_entryFile->parent_path(), std::nullopt))
        return false;
    (void)writeFileAtomic(*m_entryFile, *text);
    // The write's own result is not used; success is judged by reading the file back.
    return isLoaded();
}

bool LaunchAgent::unload() const
{
    if (!m_entryFile)
        return false;
    // Removal errors are not reported; the result comes from reading the file again, so an entry
    // that is still there yields false.
    removeFile(*m_entryFile);
    return !isLoaded();
}

} // namespace havrel::settings
