// Reading and writing the settings files under the home folder.
#include "core/persistence.h"

#include <set>

#include "core/file_io.h"
#include "core/paths.h"
#include "src/common/private_folder.h"

namespace havrel::settings {

namespace {

using Json = nlohmann::json;

// Settings files are a few bytes; anything larger is not one of ours.
constexpr std::size_t settingsFileMaxBytes = 1u << 20;
// The agent's session list can be long.
constexpr std::size_t sessionsFileMaxBytes = 64u << 20;
// ~/.havrel is private to the user, as the agent creates it.
constexpr unsigned stateFolderMode = 0700;
// The deepest nesting of arrays and objects read, the agent's own limit: deeper text
// is refused like text that does not parse.
constexpr int maxJsonDepth = 512;

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toUtf8(const QString& text)
{
    return text.toStdString();
}

std::optional<Json> readJsonAt(std::string_view relative, std::size_t maxBytes)
{
    auto path = homePath(relative);
    if (!path)
        return std::nullopt;
    auto text = readFile(*path, maxBytes);
    if (!text)
        return std::nullopt;
    bool tooDeep = false;
    auto depthCheck = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
        // depth counts the containers already open around this one.
        if (depth >= maxJsonDepth
            && (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start))
            tooDeep = true;
        return true;
    };
    Json value = Json::parse(*text, depthCheck, false);
    if (value.is_discarded() || tooDeep)
        return std::nullopt;
    return value;
}

std::optional<Json> readObject(std::string_view relative)
{
    auto value = readJsonAt(relative, settingsFileMaxBytes);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

// A required member of a type; none when missing or of another type.
std::optional<QString> requiredString(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return fromUtf8(it->get_ref<const std::string&>());
}

std::optional<bool> requiredBool(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

// One member of a settings file's object, read with `get`; none for any failure.
template<typename T>
std::optional<T> readMember(
    std::string_view relative, const char* key, std::optional<T> (*get)(const Json&, const char*))
{
    auto object = readObject(relative);
    if (!object)
        return std::nullopt;
    return get(*object, key);
}

// A record of one member.
template<typename Record, typename T> std::optional<Record> recordOf(const std::optional<T>& member)
{
    if (!member)
        return std::nullopt;
    return Record { *member };
}

// Writes one settings file outside the state folder: its folder is created first (an
// error there is dropped: the write then fails), then the file is replaced atomically.
bool writeSettingsFile(std::string_view relative, const Json& value)
{
    auto path = homePath(relative);
    if (!path)
        return false;
    (void)createDirectories(path->parent_path(), std::nullopt);
    return writeFileAtomic(*path, Persistence::encode(value));
}

void deleteHomeFile(std::string_view relative)
{
    if (auto path = homePath(relative))
        removeFile(*path);
}

} // namespace

namespace Persistence {

std::optional<nlohmann::json> readJson(std::string_view relative)
{
    return readJsonAt(relative, settingsFileMaxBytes);
}

std::string encode(const nlohmann::json& value)
{
    // nlohmann's object is a std::map: members come out in ascending byte order of
    // their keys, which for UTF-8 is ascending code point order.
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool writeStateFile(std::string_view relative, const nlohmann::json& value)
{
    auto path = homePath(relative);
    if (!path)
        return false;
    // As the agent does: nothing is written into a state folder that is not the user's
    // own (a symbolic link, another user's folder); it is created private.
    (void)createDirectories(path->parent_path().parent_path(), stateFolderMode);
    if (!make_private_folder(path->parent_path()).ok())
        return false;
    return writeFileAtomic(*path, encode(value));
}

bool saveTypeface(const QString& name)
{
    return writeStateFile(paths::typeface, Json { { "name", toUtf8(name) } });
}

bool saveGreenScreen(bool enabled)
{
    return writeStateFile(paths::greenScreen, Json { { "enabled", enabled } });
}

bool saveTerminalBackend(const QString& backend)
{
    return writeStateFile(paths::terminalBackend, Json { { "backend", toUtf8(backend) } });
}

bool saveUpdatesConfig(const UpdatesConfig& config)
{
    Json value = Json::object();
    value["automatic"] = config.automatic;
    if (config.manifestURL)
        value["manifest_url"] = toUtf8(*config.manifestURL);
    return writeStateFile(paths::updates, value);
}

bool saveBrowserPatterns(const BrowserPatterns& patterns)
{
    Json value = Json::object();
    for (const auto& [root, list] : patterns) {
        Json array = Json::array();
        for (const auto& pattern : list)
            array.push_back(toUtf8(pattern));
        value[toUtf8(root)] = std::move(array);
    }
    // ~/.claude belongs to the coding agent: created with default attributes.
    return writeSettingsFile(paths::browserPatterns, value);
}

void clearBrowserPatterns()
{
    deleteHomeFile(paths::browserPatterns);
}

std::optional<std::vector<Json>> loadSessionObjects()
{
    auto value = readJsonAt(paths::sessions, sessionsFileMaxBytes);
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<Json> objects;
    objects.reserve(value->size());
    for (auto& element : *value) {
        if (!element.is_object())
            return std::nullopt;
        objects.push_back(std::move(element));
    }
    return objects;
}

QStringList knownProjects()
{
    QStringList result;
    auto sessions = loadSessionObjects();
    if (!sessions)
        return result;
    std::set<QString> seen;
    for (const auto& session : *sessions) {
        auto cwd = requiredString(session, "cwd");
        if (cwd && !cwd->isEmpty() && seen.insert(*cwd).second)
            result.push_back(*cwd);
    }
    return result;
}

int sessionsCount()
{
    auto value = readJsonAt(paths::sessions, sessionsFileMaxBytes);
    if (!value || !value->is_array())
        return 0;
    return static_cast<int>(value->size());
}

std::optional<TypefaceConfig> loadTypeface()
{
    return recordOf<TypefaceConfig>(readMember(paths::typeface, "name", &requiredString));
}

std::optional<GreenScreenConfig> loadGreenScreen()
{
    return recordOf<GreenScreenConfig>(readMember(paths::greenScreen, "enabled", &requiredBool));
}

std::optional<TerminalBackendConfig> loadTerminalBackend()
{
    return recordOf<TerminalBackendConfig>(readMember(paths::terminalBackend, "backend", &requiredString));
}

std::optional<DemoModeConfig> loadDemoMode()
{
    return recordOf<DemoModeConfig>(readMember(paths::demoMode, "enabled", &requiredBool));
}

std::optional<UpdatesConfig> loadUpdatesConfig()
{
    auto object = readObject(paths::updates);
    if (!object)
        return std::nullopt;
    auto automatic = requiredBool(*object, "automatic");
    if (!automatic)
        return std::nullopt;
    UpdatesConfig config { *automatic, std::nullopt };
    if (auto it = object->find("manifest_url"); it != object->end() && !it->is_null()) {
        if (!it->is_string())
            return std::nullopt;
        config.manifestURL = fromUtf8(it->get_ref<const std::string&>());
    }
    return config;
}

std::optional<QString> storedManifestURL()
{
    return readMember(paths::updates, "manifest_url", &requiredString);
}

std::optional<BrowserPatterns> loadBrowserPatterns()
{
    auto object = readObject(paths::browserPatterns);
    if (!object)
        return std::nullopt;
    BrowserPatterns patterns;
    for (const auto& [root, list] : object->items()) {
        if (!list.is_array())
            return std::nullopt;
        QStringList texts;
        for (const auto& pattern : list) {
            if (!pattern.is_string())
                return std::nullopt;
            texts.push_back(fromUtf8(pattern.get_ref<const std::string&>()));
        }
        patterns[fromUtf8(root)] = std::move(texts);
    }
    return patterns;
}

} // namespace Persistence

namespace Planning {

bool save(const Config& config)
{
    Json value = Json::object();
    if (config.root)
        value["root"] = toUtf8(*config.root);
    return Persistence::writeStateFile(paths::planning, value);
}

void clear()
{
    deleteHomeFile(paths::planning);
}

std::optional<Config> load()
{
    auto object = readObject(paths::planning);
    if (!object)
        return std::nullopt;
    auto it = object->find("root");
    if (it == object->end() || it->is_null())
        return Config {};
    if (!it->is_string())
        return std::nullopt;
    return Config { fromUtf8(it->get_ref<const std::string&>()) };
}

} // namespace Planning

} // namespace havrel::settings
