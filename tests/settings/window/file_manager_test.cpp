// "Show in File Manager" over D-Bus: ShowItems of a file manager on a private bus selects the
// item; without one the folder that holds it is opened instead.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "settings/window/private_bus.h"
#include "window/desktop.h"

namespace havrel::settings {
namespace {

using havrel::testing::PrivateBus;

// The file manager's side: records each call and answers it.
class FakeFileManager final : public QDBusVirtualObject {
public:
    // No introspection data is returned; calls are still routed to handleMessage.
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Each call's member name is appended, while arguments is overwritten, so only the latest
        // call's arguments are kept.
        calls.push_back(message.member());
        arguments = message.arguments();
        connection.send(message.createReply());
        // Returning true marks the message as handled by this object.
        return true;
    }
    QStringList calls;
    QList<QVariant> arguments;
};

TEST(ShowInFileManager, ShowItemsSelectsTheItemOrTheFolderIsOpened)
{
    PrivateBus bus;
    // Without a private dbus-daemon the test is skipped rather than failed.
    if (!bus.up())
        GTEST_SKIP() << "no dbus-daemon here";
    const QString address = QString::fromStdString(bus.address());
    // Two named connections to the same private bus: one plays the file manager, the other is the
    // settings client.
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("havrel-test-file-manager"));
    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("havrel-test-settings"));
    ASSERT_TRUE(service.isConnected() && client.isConnected());

    QStringList fallbacks;
    auto fallback = [&](const QString& path) { fallbacks.push_back(path); };
    const QString item = QStringLiteral("/work/my project/TODO.toml");

    // Nothing owns the FileManager1 name yet, so after the failed call the fallback receives the
    // item path itself.
    desktop::showItem(item, client, fallback);
    // The fallback arrives asynchronously; qWaitFor polls for up to 10 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fallbacks.isEmpty(); }, 10000))
        << "no file manager on the bus: the folder is opened instead";
    EXPECT_EQ(fallbacks, QStringList { item });

    FakeFileManager manager;
    // The object and then the well-known name are registered, so the client's second call reaches
    // the fake.
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    fallbacks.clear();
    desktop::showItem(item, client, fallback);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !manager.calls.isEmpty(); }, 10000));
    EXPECT_EQ(manager.calls, QStringList { QStringLiteral("ShowItems") });
    ASSERT_EQ(manager.arguments.size(), 2);
    EXPECT_EQ(
        manager.arguments[0].toStringList(), QStringList { QStringLiteral("file:///work/my%20project/TODO.toml") });
    // The second ShowItems argument, the startup id, is an empty string.
    EXPECT_EQ(manager.arguments[1].toString(), QString());
    // A short wait gives a late fallback the chance to show itself before the check below.
    QTest::qWait(100);
    EXPECT_TRUE(fallbacks.isEmpty()) << "a file manager that answered is not second-guessed";

    // The named connections are dropped so that they do not outlive the test.
    service.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("havrel-test-file-manager"));
    QDBusConnection::disconnectFromBus(QStringLiteral("havrel-test-settings"));
}

TEST(ShowInFileManager, WithoutABusTheFolderIsOpened)
{
    QStringList fallbacks;
    // A connection that was never connected makes showItem call the fallback synchronously, so no
    // wait is needed.
    desktop::showItem(QStringLiteral("/work/a"), QDBusConnection(QStringLiteral("not connected")),
        [&](const QString& path) { fallbacks.push_back(path); });
    EXPECT_EQ(fallbacks, QStringList { QStringLiteral("/work/a") }) << "at once";
}

} // namespace
} // namespace havrel::settings
