// The window tests' main: private namespaces first (support/isolation.h), then one
// QApplication on the offscreen platform with a fixed 1440 x 900 screen, and fixed faces, so
// layouts and pictures are the same everywhere.
#include <QApplication>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/isolation.h"
#include "window/theme.h"

int main(int argc, char** argv)
{
    havrel::testing::isolate_test_process();
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen:configfile=" HAVREL_TEST_DATA_DIR "/settings/offscreen-screen.json", 1);
    unsetenv("QT_SCALE_FACTOR");
    unsetenv("QT_SCREEN_SCALE_FACTORS");
    unsetenv("QT_FONT_DPI");
    // No session bus: nothing the tests do may reach the user's desktop (its file manager).
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/havrel-test-bus", 1);
    QApplication app(argc, argv);
    havrel::settings::theme::setFamilies({ "DejaVu Sans", "DejaVu Sans Mono", "Symbola" });
    havrel::settings::theme::applyAppearance(app);
    return RUN_ALL_TESTS();
}
