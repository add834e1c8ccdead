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

#include "common/process.h"
#include "support/temp_home.h"
#include "window/desktop.h"

namespace havrel::settings {
namespace {

namespace fs = std::filesystem;
using havrel::testing::TempDir;

// A dbus-daemon of the test's own, listening in a temporary folder.
class PrivateBus {
public:
    PrivateBus()
    {
        Command command;
        command.program = "dbus-daemon";
        command.args = { "--session", "--nofork", "--nopidfile", "--address=" + address() };
        auto started = spawn_child(command);
        if (!started.ok())
            return;
        m_pid = started.value().pid();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(m_dir.path() / "bus") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~PrivateBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            (void)Child(m_pid).try_wait();
        }
    }
    std::string address() const { return "unix:path=" + (m_dir.path() / "bus").string(); }
    bool up() const { return m_pid > 0 && fs::exists(m_dir.path() / "bus"); }

private:
    TempDir m_dir;
    pid_t m_pid = -1;
};

// The file manager's side: records each call and answers it.
class FakeFileManager final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        calls.push_back(message.member());
        arguments = message.arguments();
        connection.send(message.createReply());
        return true;
    }
    QStringList calls;
    QList<QVariant> arguments;
};

TEST(ShowInFileManager, ShowItemsSelectsTheItemOrTheFolderIsOpened)
{
    PrivateBus bus;
    if (!bus.up())
        GTEST_SKIP() << "no dbus-daemon here";
    const QString address = QString::fromStdString(bus.address());
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("havrel-test-file-manager"));
    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("havrel-test-settings"));
    ASSERT_TRUE(service.isConnected() && client.isConnected());

    QStringList fallbacks;
    auto fallback = [&](const QString& path) { fallbacks.push_back(path); };
    const QString item = QStringLiteral("/work/my project/TODO.toml");

    desktop::showItem(item, client, fallback);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fallbacks.isEmpty(); }, 10000))
        << "no file manager on the bus: the folder is opened instead";
    EXPECT_EQ(fallbacks, QStringList { item });

    FakeFileManager manager;
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    fallbacks.clear();
    desktop::showItem(item, client, fallback);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !manager.calls.isEmpty(); }, 10000));
    EXPECT_EQ(manager.calls, QStringList { QStringLiteral("ShowItems") });
    ASSERT_EQ(manager.arguments.size(), 2);
    EXPECT_EQ(
        manager.arguments[0].toStringList(), QStringList { QStringLiteral("file:///work/my%20project/TODO.toml") });
    EXPECT_EQ(manager.arguments[1].toString(), QString());
    QTest::qWait(100);
    EXPECT_TRUE(fallbacks.isEmpty()) << "a file manager that answered is not second-guessed";

    service.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("havrel-test-file-manager"));
    QDBusConnection::disconnectFromBus(QStringLiteral("havrel-test-settings"));
}

TEST(ShowInFileManager, WithoutABusTheFolderIsOpened)
{
    QStringList fallbacks;
    desktop::showItem(QStringLiteral("/work/a"), QDBusConnection(QStringLiteral("not connected")),
        [&](const QString& path) { fallbacks.push_back(path); });
    EXPECT_EQ(fallbacks, QStringList { QStringLiteral("/work/a") }) << "at once";
}

} // namespace
} // namespace havrel::settings
