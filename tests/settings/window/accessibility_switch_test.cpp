// The desktop's accessibility switch on the Data & Privacy tab, against a stand-in for the
// accessibility bus launcher on a private bus: the row says whether it is on, and "Switch Off…"
// switches it off only after its confirmation.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "settings/window/private_bus.h"
#include "settings/window/window_support.h"
#include "window/blocks.h"
#include "window/data_section.h"
#include "window/desktop.h"
#include "window/elided_text.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;

// The launcher's org.a11y.Status IsEnabled, read and set through org.freedesktop.DBus.Properties.
// It answers on a thread of its own, as the launcher answers from its own process.
class FakeAccessibilityBus final : public QDBusVirtualObject {
public:
    // Returns no introspection data. The section's calls are answered by handleMessage alone.
    QString introspect(const QString&) const override { return {}; }
    // Matches on the member name and on the property name in the second argument. Get returns the
    // flag wrapped in a QDBusVariant, and Set unwraps the variant from the third argument. Every
    // other call gets an UnknownMethod error, and true is always returned so the message counts as
    // handled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QList<QVariant> arguments = message.arguments();
        // The handler runs on the launcher's thread while changes() is called from the test
        // thread, so both sides take the mutex.
        std::lock_guard lock(mutex);
        if (message.member() == QStringLiteral("Get") && arguments.size() == 2
            && arguments[1].toString() == QStringLiteral("IsEnabled")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(enabled))));
            return true;
        }
        if (message.member() == QStringLiteral("Set") && arguments.size() == 3
            && arguments[1].toString() == QStringLiteral("IsEnabled")) {
            enabled = arguments[2].value<QDBusVariant>().variant().toBool();
            sets.push_back(enabled);
            connection.send(message.createReply());
            return true;
        }
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
        return true;
    }
    // Returns a copy taken under the lock, so the caller never reads the vector while a Set
    // appends to it.
    std::vector<bool> changes()
    {
        std::lock_guard lock(mutex);
        return sets;
    }

    std::mutex mutex;
    // Starts on, so the section first reads the switch as on.
    bool enabled = true;
    // Every value a Set call wrote, in order, so the test can see that Cancel wrote nothing and
    // that the switch-off wrote exactly one false.
    std::vector<bool> sets;
};

TEST(AccessibilitySwitch, TheDataTabShowsItAndSwitchesItOffOnlyAfterTheConfirmation)
{
    PrivateBus bus;
    // Without a daemon there is no private bus, so the test is skipped rather than failed.
    if (!bus.up())
        GTEST_SKIP() << "no dbus-daemon here";
    const QString address = QString::fromStdString(bus.address());
    // Each connection gets a name of its own: one owns the service and one makes the calls. The
    // names are used again at 356–357 to close them.
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("havrel-test-a11y-launcher"));
    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("havrel-test-settings"));
    ASSERT_TRUE(service.isConnected() && client.isConnected());
    QThread thread;
    FakeAccessibilityBus launcher;
    // The object is moved to its own thread, and the thread started, before it is registered. Its
    // replies therefore come from another thread, as stated above.
    launcher.moveToThread(&thread);
    thread.start();
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/a11y/bus"), &launcher));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.a11y.Bus")));

    WindowHarness harness;
    auto& window = harness.open(SettingsSection::data);
    auto* section = window.pane(SettingsSection::data)->findChild<DataSection*>();
    ASSERT_NE(section, nullptr);
    auto* button = section->findChild<QPushButton*>(QStringLiteral("switchOffAccessibility"));
    ASSERT_NE(button, nullptr);
    SettingsRow* row = nullptr;
    // Finds the row by its title; if more than one row matched, the last one found would be kept.
    for (auto* candidate : section->findChildren<SettingsRow*>()) {
        if (candidate->title()->text() == QStringLiteral("Desktop Accessibility"))
            row = candidate;
    }
    ASSERT_NE(row, nullptr);
    // Before a bus is given, the section reads the tests' session bus, where no launcher answers.
    // The state is unknown, the subtitle is the nullopt text, and the button stays disabled.
    EXPECT_EQ(row->subtitle()->text(), DataSection::accessibilitySubtitle(std::nullopt))
        << "the tests' session bus leads nowhere";
    EXPECT_FALSE(button->isEnabled());

    // After switching to the client connection, the section reads IsEnabled from the launcher,
    // gets true, and enables the button.
    section->setAccessibilityBus(client);
    EXPECT_EQ(row->subtitle()->text(), DataSection::accessibilitySubtitle(true));
    EXPECT_TRUE(row->subtitle()->text().startsWith(QStringLiteral("On: ")));
    ASSERT_TRUE(button->isEnabled());

    QString message;
    // The handler is set before the click because the confirmation is modal. It records the box's
    // text and presses Cancel.
    onNextModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        message = box->text();
        click(dialogButton(box, QStringLiteral("Cancel")));
    });
    click(button);
    EXPECT_EQ(message, QStringLiteral("Switch off the desktop's accessibility?"));
    EXPECT_TRUE(launcher.changes().empty()) << "Cancel switches nothing";
    EXPECT_TRUE(button->isEnabled());

    onNextModal([&](QWidget* modal) { click(dialogButton(modal, QStringLiteral("Switch Off"))); });
    click(button);
    // Exactly one Set reached the launcher, and it wrote false.
    EXPECT_EQ(launcher.changes(), std::vector<bool> { false });
    EXPECT_EQ(row->subtitle()->text(), DataSection::accessibilitySubtitle(false));
    EXPECT_FALSE(button->isEnabled()) << "nothing more to switch off";

    // The object is unregistered before its thread stops, so no call is dispatched to it after the
    // thread has quit.
    service.unregisterObject(QStringLiteral("/org/a11y/bus"));
    thread.quit();
    thread.wait();
    QDBusConnection::disconnectFromBus(QStringLiteral("havrel-test-a11y-launcher"));
    QDBusConnection::disconnectFromBus(QStringLiteral("havrel-test-settings"));
}

} // namespace
} // namespace havrel::settings
