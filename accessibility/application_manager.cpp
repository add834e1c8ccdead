// Running applications and per-application elements.
#include "accessibility/application_manager.h"

namespace havrel::ax {

// The instance is allocated once and never deleted, so it stays valid even during static
// destruction.
AXApplicationManager& AXApplicationManager::shared()
{
    static AXApplicationManager* instance = new AXApplicationManager();
    return *instance;
}

std::vector<AXApplication> AXApplicationManager::getRunningApplications() const
{
    std::vector<AXApplication> applications;
    // Each name is moved out of the record the service returned, which is not used again.
    for (auto& app : current_sources().elements->running_applications()) {
        if (app.name)
            applications.push_back({ app.pid, std::move(*app.name), std::move(app.bundle_id) });
    }
    return applications;
}

std::optional<AXApplication> AXApplicationManager::getFrontmostApplication() const
{
    auto app = current_sources().elements->frontmost_application();
    if (!app || !app->name)
        return std::nullopt;
    return AXApplication { app->pid, std::move(*app->name), std::move(app->bundle_id) };
}

AXElementWrapper AXApplicationManager::getApplicationElement(int32_t pid) const
{
    return AXElementWrapper::application(pid);
}

std::optional<AXElementWrapper> AXApplicationManager::getFocusedWindow(int32_t pid) const
{
    // None when the attribute is missing or not an element, and also when it holds an empty
    // reference.
    auto window = getApplicationElement(pid).getAttribute<ElementRef>("AXFocusedWindow");
    if (!window || !*window)
        return std::nullopt;
    return AXElementWrapper(std::move(*window));
}

// A single empty reference anywhere in AXWindows discards the whole list, so for example [w1,
// empty, w3] gives an empty vector rather than [w1, w3].
std::vector<AXElementWrapper> AXApplicationManager::getAllWindows(int32_t pid) const
{
    std::vector<AXElementWrapper> windows;
    auto list = getApplicationElement(pid).getAttribute<std::vector<ElementRef>>("AXWindows");
    if (!list)
        return windows;
    for (auto& window : *list) {
        if (!window)
            return {};
        windows.emplace_back(std::move(window));
    }
    return windows;
}

} // namespace havrel::ax
