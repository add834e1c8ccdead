// The planning projects of the Planning tab: the project tables of "projects.toml"
// under the planning root, each with the number of agent sessions working inside it.
// A small line scanner for the subset the project tables use, not a general parser.
#pragma once

#include <QList>
#include <QString>
#include <QUuid>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace havrel::settings {

struct PlanningProject {
    QUuid id; // new for every read; only tells the rows apart
    QString name; // "(unnamed)" when the table has none
    QString path; // as written, no "~" expansion
    QString todoPath; // as written
    int sessionCount = 0;
    // Set only on demo projects, where it stands in for testing whether `path` exists.
    std::optional<bool> existsOverride;
};

namespace PlanningProjects {

using Table = std::map<QString, QString>;

// The root joined with "projects.toml"; none for an absent or empty root. The root
// is used as written: "~" is not expanded.
std::optional<QString> tomlPath(const std::optional<QString>& forRoot);

// The projects of the root's "projects.toml" in file order, with their session counts
// from ~/.havrel/sessions.json; empty for an absent or empty root, an unreadable file
// or one that is not UTF-8. Every call reads both files anew.
QList<PlanningProject> load(const std::optional<QString>& fromRoot);

// The steps of `load`, public for their tests.

// The "[[projects]]" tables of the text, in file order.
std::vector<Table> parseProjectsTOML(const QString& text);
// One trimmed line to its key and value; none without "=".
std::optional<std::pair<QString, QString>> parseKeyValue(const QString& line);
// The position of the first "#" outside quotes; none when there is none.
std::optional<qsizetype> firstUnquotedHash(const QString& text);
// Sessions whose "cwd" is the project folder or lies under it; 0 for an empty path.
int countSessions(const QString& forPath, const std::vector<nlohmann::json>& sessions);
// "~" expanded to the home folder; repeated "/" and "." components collapsed, ".."
// resolved in absolute paths, a trailing "/" dropped, and a leading "/private"
// dropped when the shorter path names an existing item.
QString standardizePath(const QString& path);

} // namespace PlanningProjects

} // namespace havrel::settings
