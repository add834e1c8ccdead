// Finding and registering the JetBrains Mono faces.
#include "window/font_registration.h"

#include <QFontDatabase>

#include "window/desktop.h"

namespace havrel::settings::FontRegistration {

namespace {

// This is set on the first call, before any folder is searched, so even a call that finds no face
// is never repeated.
bool hasRegistered = false;

} // namespace

std::vector<std::filesystem::path> candidateFontDirectories(const std::optional<std::filesystem::path>& executable)
{
    // The order matters, since registerFaces takes each face from the first folder that holds it.
    std::vector<std::filesystem::path> folders;
    if (executable) {
        folders.push_back(executable->parent_path() / "fonts");
        if (auto bundle = desktop::bundleOf(*executable))
            folders.push_back(*bundle / "Contents" / "Resources" / "fonts");
        folders.push_back(executable->parent_path() / "Havrel_HavrelSettings.bundle" / "Fonts");
    }
    // The build-time source folder comes last, after every place beside the executable.
    folders.push_back(HAVREL_SETTINGS_SOURCE_FONTS);
    return folders;
}

QStringList registerFaces(
    const std::vector<std::filesystem::path>& folders, const std::function<void(const QString& file)>& registerFile)
{
    QStringList registered;
    for (const auto& face : faceNames) {
        for (const auto& folder : folders) {
            // The error_code overload keeps an unreadable folder from throwing. Such a folder
            // simply counts as not holding the file.
            std::error_code error;
            auto file = folder / (face.toStdString() + ".ttf");
            if (!std::filesystem::is_regular_file(file, error))
                continue;
            QString path = QString::fromStdString(file.string());
            registerFile(path);
            registered.push_back(path);
            // The first folder that has the face wins, and later folders are not searched for it.
            break;
        }
    }
    return registered;
}

QStringList registerBundledFonts()
{
    if (hasRegistered)
        return {};
    hasRegistered = true;
    std::optional<std::filesystem::path> executable;
    // With no known executable path, only the source folder is searched.
    if (auto path = desktop::executablePath())
        executable = std::filesystem::path(path->toStdString());
    return registerFaces(candidateFontDirectories(executable),
        [](const QString& file) { (void)QFontDatabase::addApplicationFont(file); });
}

} // namespace havrel::settings::FontRegistration
