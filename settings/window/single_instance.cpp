// The lock, the listening socket and the activation message of the single instance.
#include "window/single_instance.h"

#include <QLocalSocket>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace havrel::settings {

namespace {

const QByteArray activationMessage = QByteArrayLiteral("activate\n");

// A real folder (not a link) of this user's that only this user may enter.
bool privateFolder(const std::string& path, bool exactMode)
{
    struct stat info { };
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return false;
    return exactMode ? (info.st_mode & 07777) == 0700 : (info.st_mode & 0077) == 0;
}

bool peerIsThisUser(int fd)
{
    struct ucred peer { };
    socklen_t length = sizeof(peer);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

QString socketPath(const QString& folder)
{
    return folder + QStringLiteral("/settings.sock");
}

} // namespace

std::optional<QString> runtimeFolder()
{
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && privateFolder(runtime, false))
        folder = std::string(runtime) + "/havrel";
    else
        folder = "/tmp/havrel-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (!privateFolder(folder, true))
        return std::nullopt;
    return QString::fromStdString(folder);
}

SingleInstance::SingleInstance(std::optional<QString> folder)
    : m_folder(std::move(folder))
{
    if (!m_folder)
        return;
    std::string lockPath = (*m_folder + QStringLiteral("/settings.lock")).toStdString();
    m_lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0)
        return;
    if (flock(m_lock, LOCK_EX | LOCK_NB) == 0) {
        m_role = Role::Primary;
        return;
    }
    if (errno == EWOULDBLOCK)
        m_role = Role::Secondary;
    ::close(m_lock);
    m_lock = -1;
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_lock >= 0)
        ::close(m_lock);
}

bool SingleInstance::listen()
{
    if (m_role != Role::Primary)
        return false;
    const QString path = socketPath(*m_folder);
    // Only the lock holder gets here, so a socket file left there is stale.
    QLocalServer::removeServer(path);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] { accept(); });
    return m_server->listen(path);
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(static_cast<int>(socket->socketDescriptor()))) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() < activationMessage.size())
                return;
            if (socket->read(activationMessage.size()) == activationMessage)
                emit activationRequested();
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::activatePrimary(int timeoutMs) const
{
    if (m_role != Role::Secondary)
        return false;
    const std::string path = socketPath(*m_folder).toStdString();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The primary may hold the lock and not listen yet: it is starting.
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            bool sent = peerIsThisUser(fd)
                && ::send(
                       fd, activationMessage.constData(), static_cast<size_t>(activationMessage.size()), MSG_NOSIGNAL)
                    == activationMessage.size();
            ::close(fd);
            return sent;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

} // namespace havrel::settings
