// The settings files of the settings application: where each lies, how it is read and
// written. Reads never fail (a failure gives nothing and the caller takes its default);
// saves return whether the file was written, and no caller reports a failure.
#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace havrel::settings {

struct TypefaceConfig {
    QString name; // "system" or "jetbrains-mono" when written here
};

struct GreenScreenConfig {
    bool enabled = false;
};

struct TerminalBackendConfig {
    QString backend; // "iterm" or "havrel-term" when written here
};

struct DemoModeConfig {
    bool enabled = false;
};

// "updates.json", read by the updater program only.
struct UpdatesConfig {
    bool automatic = true;
    std::optional<QString> manifestURL; // "manifest_url": never set here, only carried over
};

// Project root -> URL patterns, roots in ascending order.
using BrowserPatterns = std::map<QString, QStringList>;

namespace Persistence {

bool saveTypeface(const QString& name);
bool saveGreenScreen(bool enabled);
bool saveTerminalBackend(const QString& backend);
// Writes "automatic", and "manifest_url" only when the config holds one.
bool saveUpdatesConfig(const UpdatesConfig& config);
// Writes ~/.claude/browser-patterns.json, creating ~/.claude when missing.
bool saveBrowserPatterns(const BrowserPatterns& patterns);
// Deletes browser-patterns.json; a missing file is no error.
void clearBrowserPatterns();

// The distinct non-empty "cwd" texts of sessions.json in order of first appearance;
// empty unless the file is an array of objects.
QStringList knownProjects();
// The number of elements of sessions.json's top-level array; 0 for anything else.
int sessionsCount();

// Each reader: the file's record, or none when the file is missing, unreadable, not
// JSON, not an object, or lacks a required member or has one of the wrong type.
// Members the record does not name are ignored.
std::optional<TypefaceConfig> loadTypeface();
std::optional<GreenScreenConfig> loadGreenScreen();
std::optional<TerminalBackendConfig> loadTerminalBackend();
std::optional<DemoModeConfig> loadDemoMode();
std::optional<UpdatesConfig> loadUpdatesConfig();
// The "manifest_url" text of updates.json whatever else the file holds, so a save
// never drops a manifest location the file has (also when "automatic" is missing).
std::optional<QString> storedManifestURL();
// None unless the file is one object whose every value is an array of strings.
std::optional<BrowserPatterns> loadBrowserPatterns();

// The session objects of sessions.json, in order; none unless the top level is an
// array whose every element is an object.
std::optional<std::vector<nlohmann::json>> loadSessionObjects();

// The parsed content of a settings file (a relative path under the home folder); none
// when it is missing, unreadable, larger than a settings file can be, or not JSON.
std::optional<nlohmann::json> readJson(std::string_view relative);

// Pretty-printed (two-space indentation, keys in ascending order) with a final line
// feed: the form of every settings file.
std::string encode(const nlohmann::json& value);

// Writes one file of ~/.havrel (the relative path names it under the home folder):
// ~/.havrel is created 0700 when missing, then the file is replaced atomically. False,
// with nothing written, when ~/.havrel is not a real folder of the user's own (a
// symbolic link, another user's folder), as the agent refuses it.
bool writeStateFile(std::string_view relative, const nlohmann::json& value);

} // namespace Persistence

namespace Planning {

// "planning.json": the planning root.
struct Config {
    std::optional<QString> root;
};

// Writes "planning.json" (a present root only), creating ~/.havrel.
bool save(const Config& config);
// Deletes "planning.json"; a missing file is no error.
void clear();
// None when the file is missing or invalid or "root" is neither absent, null nor a string.
std::optional<Config> load();

} // namespace Planning

} // namespace havrel::settings
