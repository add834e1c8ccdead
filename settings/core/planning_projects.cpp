// The reader of "projects.toml" for the Planning tab, and its session counts.
#include "core/planning_projects.h"

#include <sys/stat.h>

#include "core/file_io.h"
#include "core/home.h"
#include "core/persistence.h"
#include "core/text.h"

namespace havrel::settings::PlanningProjects {

namespace {

// A projects.toml larger than 16 MiB is not read and gives no projects.
constexpr std::size_t projectsFileMaxBytes = 16u << 20;
const QString projectsFileName = QStringLiteral("projects.toml");
const QString unnamed = QStringLiteral("(unnamed)");

// Line feed, vertical tab, form feed, carriage return, NEL and the Unicode line and paragraph
// separators each end a line.
bool isNewline(QChar c)
{
    char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

bool exists(const QString& path)
{
    struct stat st { };
    return stat(path.toStdString().c_str(), &st) == 0;
}

QString value(const Table& table, const QString& key, const QString& fallback)
{
    auto it = table.find(key);
    return it == table.end() ? fallback : it->second;
}

} // namespace

// Trailing slashes are dropped before joining: "/a/b//" gives "/a/b/projects.toml" and "/" gives
// "/projects.toml".
std::optional<QString> tomlPath(const std::optional<QString>& forRoot)
{
    if (!forRoot || forRoot->isEmpty())
        return std::nullopt;
    QString root = *forRoot;
    while (root.endsWith(u'/'))
        root.chop(1);
    return root + u'/' + projectsFileName;
}

QList<PlanningProject> load(const std::optional<QString>& fromRoot)
{
    auto path = tomlPath(fromRoot);
    if (!path)
        return {};
    auto bytes = readFile(path->toStdString(), projectsFileMaxBytes);
    if (!bytes)
        return {};
    // A file that decodeUtf8 rejects yields no projects, like a missing one.
    auto text = decodeUtf8(*bytes);
    if (!text)
        return {};
    auto tables = parseProjectsTOML(*text);
    // Sessions are read once and shared by every count; an unreadable or malformed sessions.json
    // counts 0 for each project.
    auto sessions = Persistence::loadSessionObjects().value_or(std::vector<nlohmann::json> {});
    QList<PlanningProject> projects;
    projects.reserve(static_cast<qsizetype>(tables.size()));
    for (const auto& table : tables) {
        PlanningProject project;
        // A new random id on each load, so ids differ between loads.
        project.id = QUuid::createUuid();
        project.name = value(table, QStringLiteral("name"), unnamed);
        project.path = value(table, QStringLiteral("path"), QString());
        project.todoPath = value(table, QStringLiteral("todo_path"), QString());
        project.sessionCount = countSessions(project.path, sessions);
        projects.push_back(std::move(project));
    }
    return projects;
}

std::vector<Table> parseProjectsTOML(const QString& text)
{
    std::vector<Table> tables;
    std::optional<Table> open;
    qsizetype start = 0;
    // i runs to text.size() inclusive, so a final line without a line break is still handled; a
    // CRLF pair yields an empty line, skipped below.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isNewline(text[i]))
            continue;
        QString line = trimHorizontalSpace(text.mid(start, i - start));
        start = i + 1;
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // Each [[projects]] header closes the open table and opens a new one, so an empty block
        // still yields a project with all defaults.
        if (line == u"[[projects]]") {
            if (open)
                tables.push_back(std::move(*open));
            open = Table {};
            continue;
        }
        // Any other header, "[[projects]] # comment" included, closes the open table.
        if (line.startsWith(u'[')) {
            if (open)
                tables.push_back(std::move(*open));
            open.reset();
            continue;
        }
        // Key lines before the first [[projects]] or after another header belong to no project and
        // are dropped; a repeated key keeps its last value.
        if (!open)
            continue;
        if (auto pair = parseKeyValue(line))
            (*open)[pair->first] = pair->second;
    }
    if (open)
        tables.push_back(std::move(*open));
    return tables;
}

std::optional<std::pair<QString, QString>> parseKeyValue(const QString& line)
{
    qsizetype equals = line.indexOf(u'=');
    if (equals < 0)
        return std::nullopt;
    QString key = trimHorizontalSpace(line.left(equals));
    QString value = trimHorizontalSpace(line.mid(equals + 1));
    // Example: name = "a#b" # note keeps "a#b", since its first # is quoted, then loses the outer
    // quotes to give a#b.
    if (auto hash = firstUnquotedHash(value))
        value = trimHorizontalSpace(value.left(*hash));
    if (value.size() >= 2
        && ((value.startsWith(u'"') && value.endsWith(u'"')) || (value.startsWith(u'\'') && value.endsWith(u'\''))))
        value = value.mid(1, value.size() - 2);
    return std::pair { key, value };
}

std::optional<qsizetype> firstUnquotedHash(const QString& text)
{
    std::optional<QChar> quote;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text[i];
        // A quote opened by " closes only at the next ", and ' likewise, so the other kind inside
        // is plain text; an unclosed quote hides every later #.
        if (quote) {
            if (c == *quote)
                quote.reset();
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u'#') {
            return i;
        }
    }
    return std::nullopt;
}

int countSessions(const QString& forPath, const std::vector<nlohmann::json>& sessions)
{
    if (forPath.isEmpty())
        return 0;
    QString folder = standardizePath(forPath);
    // The trailing slash keeps /a/b from matching /a/bc while /a/b/c matches; for the root "/"
    // every absolute cwd counts.
    QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
    int count = 0;
    for (const auto& session : sessions) {
        auto cwd = session.find("cwd");
        // Sessions whose cwd is missing, not a string or empty are skipped.
        if (session.empty() || cwd == session.end() || !cwd->is_string() || cwd->get_ref<const std::string&>().empty())
            continue;
        QString dir = standardizePath(QString::fromStdString(cwd->get_ref<const std::string&>()));
        if (dir == folder || dir.startsWith(prefix))
            ++count;
    }
    return count;
}

// Example: "/private/tmp//x/." gives "/tmp/x" when /tmp/x exists, as mid(8) removes the eight
// characters of "/private".
QString standardizePath(const QString& path)
{
    QString expanded = path;
    // "~" and "~/..." expand only when the home folder is known; "~user" is left as written.
    if (path == u"~" || path.startsWith(u"~/")) {
        if (auto home = homeDirectory())
            expanded = QString::fromStdString(home->string()) + path.mid(1);
    }
    bool absolute = expanded.startsWith(u'/');
    QStringList parts;
    for (const QString& part : expanded.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u".")
            continue;
        // ".." is resolved only in absolute paths and never climbs above the root ("/../x" gives
        // "/x"); in relative paths it is kept.
        if (part == u".." && absolute) {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.push_back(part);
    }
    QString result = (absolute ? QStringLiteral("/") : QString()) + parts.join(u'/');
    // Only a relative path with no parts gets here: "." and "./" give ".", and the empty path
    // stays empty.
    if (result.isEmpty())
        return expanded.isEmpty() ? result : QStringLiteral(".");
    // The macOS rule: /private/x names the same item as /x where /x exists.
    if (result.startsWith(u"/private/") && exists(result.mid(8)))
        result = result.mid(8);
    return result;
}

} // namespace havrel::settings::PlanningProjects
