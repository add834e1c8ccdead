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

#include "core/home.h"
#include "src/common/private_folder.h"
#include "src/common/unique_fd.h"

namespace havrel::settings {

namespace {

const QByteArray activationMessage = QByteArrayLiteral("activate\n");

bool peerIsThisUser(int fd)
{
    struct ucred peer { };
    socklen_t length = sizeof(peer);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

// The address of the socket in the folder. A path too long for an address (a long home
// folder) is reached through an open descriptor of the folder, kept in `handle` for as
// long as the address is used, as the agent reaches its own socket.
std::optional<sockaddr_un> socketAddress(const QString& folder, UniqueFd& handle)
{
    std::string path = (folder + QStringLiteral("/settings.sock")).toStdString();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        handle = UniqueFd(::open(folder.toStdString().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!handle)
            return std::nullopt;
        path = "/proc/self/fd/" + std::to_string(handle.get()) + "/settings.sock";
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

} // namespace

std::optional<QString> runtimeFolder()
{
    const auto home = homeDirectory();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path folder
        = private_runtime_folder(runtime ? std::optional<std::string_view>(runtime) : std::nullopt, home);
    if (!make_runtime_folder(folder, home).ok())
        return std::nullopt;
    return QString::fromStdString(folder.string());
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
    UniqueFd folder;
    const auto address = socketAddress(*m_folder, folder);
    if (!address)
        return false;
    // Only the lock holder gets here, so a socket file left there is stale. The folder is
    // the user's own and closed to others; the socket is made private all the same.
    ::unlink(address->sun_path);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0
        || ::chmod(address->sun_path, 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0)
        return false;
    m_server = std::make_unique<QLocalServer>();
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] { accept(); });
    if (!m_server->listen(listener.get()))
        return false;
    listener.release();
    return true;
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
    UniqueFd folder;
    const auto address = socketAddress(*m_folder, folder);
    if (!address)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The primary may hold the lock and not listen yet: it is starting.
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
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
