// Opening items through xdg-open, the clipboard, and the program's path.
#include "window/desktop.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>

#include "core/child_process.h"

namespace havrel::settings::desktop {

namespace {

// ShowItems gets 5 seconds before the fallback runs. Each accessibility Get or Set gets 1 second.
constexpr int showItemsTimeoutMs = 5000;
constexpr int accessibilityTimeoutMs = 1000;

// Both reading and setting the switch go through the Properties interface of the accessibility bus
// object. Only the method name ("Get" or "Set") differs.
QDBusMessage accessibilityCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.freedesktop.DBus.Properties"), method);
}

} // namespace

bool openItem(const QString& path)
{
    // xdg-open is looked up on each call. A missing opener or an empty path returns false before
    // anything starts.
    auto opener = findOnPath("xdg-open");
    if (!opener || path.isEmpty())
        return false;
    QString absolute = QFileInfo(path).absoluteFilePath();
    QString url = QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded);
    return startDetached(*opener, { url.toStdString() });
}

bool openEnclosingFolder(const QString& path)
{
    if (path.isEmpty())
        return false;
    // absolutePath drops the file name: "/tmp/x/file.txt" opens "/tmp/x".
    return openItem(QFileInfo(path).absolutePath());
}

void showItem(const QString& path)
{
    // The fallback ignores whether the folder could be opened.
    showItem(path, QDBusConnection::sessionBus(), [](const QString& item) { (void)openEnclosingFolder(item); });
}

void showItem(const QString& path, QDBusConnection bus, std::function<void(const QString& path)> fallback)
{
    if (path.isEmpty())
        return;
    // Without a bus, the fallback runs at once, on the caller's stack.
    if (!bus.isConnected()) {
        fallback(path);
        return;
    }
    const QString url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("ShowItems"));
    // ShowItems takes the list of item URLs and a startup id, which is passed empty here.
    call << QStringList { url } << QString();
    // The call does not block. The watcher lives until its finished handler deletes it with
    // deleteLater, and the lambda keeps its own path and fallback.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, showItemsTimeoutMs));
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path, fallback = std::move(fallback)] {
            // A timeout also counts as an error, so no reply within 5 s opens the folder as well.
            if (watcher->isError())
                fallback(path);
            watcher->deleteLater();
        });
}

std::optional<bool> accessibilityEnabled(QDBusConnection bus)
{
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage call = accessibilityCall(QStringLiteral("Get"));
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    // This call blocks the caller for up to 1 second.
    const QDBusMessage reply = bus.call(call, QDBus::Block, accessibilityTimeoutMs);
    // An error, a timeout, or a reply without exactly one argument all give "none".
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return std::nullopt;
    // Get returns its value wrapped in a D-Bus variant. It is unwrapped here, and anything that is
    // not a bool counts as no answer.
    const QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
    if (value.metaType().id() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

bool setAccessibilityEnabled(bool on, QDBusConnection bus)
{
    if (!bus.isConnected())
        return false;
    QDBusMessage call = accessibilityCall(QStringLiteral("Set"));
    // The new value must be wrapped in QDBusVariant so it travels as the variant that
    // Properties.Set expects.
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(on));
    return bus.call(call, QDBus::Block, accessibilityTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

void copyText(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The clipboard is cleared before the text is set.
    clipboard->clear();
    clipboard->setText(text);
}

std::optional<QString> executablePath()
{
    QString path = QCoreApplication::applicationFilePath();
    // An empty path from Qt means the executable could not be found.
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> bundleOf(const std::filesystem::path& executable)
{
    // For ".../X.app/Contents/MacOS/prog" the three parents are MacOS, Contents and X.app. The
    // names are compared exactly, so letter case must match.
    auto macos = executable.parent_path();
    auto contents = macos.parent_path();
    auto bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
        return std::nullopt;
    return bundle;
}

} // namespace havrel::settings::desktop
