// havrel-settings: the settings window over the agent's settings files. One instance per
// user: a later start brings the running window forward and ends.
#include <QApplication>

#include "core/settings_model.h"
#include "window/desktop.h"
#include "window/font_registration.h"
#include "window/keyboard_layout.h"
#include "window/settings_window.h"
#include "window/single_instance.h"
#include "window/theme.h"

int main(int argc, char** argv)
{
    using namespace havrel::settings;

    // Decided before any connection to the display, so a second start ends at once.
    SingleInstance instance(runtimeFolder());
    if (instance.role() == SingleInstance::Role::Secondary) {
        instance.activatePrimary();
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Havrel Settings"));
    FontRegistration::registerBundledFonts();
    theme::applyAppearance(app);
    installKeyboardLayoutTranslator();

    SettingsModel model;
    SettingsWindow::Options options;
    options.executable = desktop::executablePath();
    SettingsWindow window(model, SettingsSection::general, options);
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window] { window.bringForward(); });
    instance.listen();
    window.showWindow();
    return app.exec();
}
