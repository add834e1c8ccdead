// The bundled JetBrains Mono faces, registered for this process from the first folder
// that holds each, so the views can name them.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace havrel::settings::FontRegistration {

inline const std::array<QString, 4> faceNames { QStringLiteral("JetBrainsMono-Regular"),
    QStringLiteral("JetBrainsMono-Medium"), QStringLiteral("JetBrainsMono-SemiBold"),
    QStringLiteral("JetBrainsMono-Bold") };

// The folders searched, in order: "fonts" beside the executable (where the agent's bundle
// install puts them beside the copies in ~/.claude/bin); the application bundle's font
// folder (X.app/Contents/Resources/fonts) when the executable lies in a bundle; the folder
// "Havrel_HavrelSettings.bundle/Fonts" beside the executable; the repository's
// resources/fonts, at the path recorded when the program was built.
std::vector<std::filesystem::path> candidateFontDirectories(const std::optional<std::filesystem::path>& executable);

// For each face in order, the file <face>.ttf of the first folder that holds one; a face
// no folder holds is left out. Each found file is handed to `registerFile` (its errors
// ignored). Returns the files handed over.
QStringList registerFaces(
    const std::vector<std::filesystem::path>& folders, const std::function<void(const QString& file)>& registerFile);

// Registers the faces from candidateFontDirectories of the running executable with the
// application's font database, once per process: later calls do nothing and return
// nothing. Needs the QGuiApplication.
QStringList registerBundledFonts();

} // namespace havrel::settings::FontRegistration
