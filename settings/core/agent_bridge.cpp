// The fire-and-forget HTTP client of the agent's settings routes.
#include "core/agent_bridge.h"

#include <QFile>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <arpa/inet.h>
#include <unistd.h>

namespace havrel::settings {

namespace {

// A table's address in host order when it is IPv4 (in tcp6: IPv4-mapped, or the
// wildcard). The kernel prints each 32-bit word of the address as the number its bytes
// in network order make in memory.
std::optional<quint32> ipv4Of(const QByteArray& hex)
{
    if (hex.size() != 8 && hex.size() != 32)
        return std::nullopt;
    quint32 words[4] = {};
    for (qsizetype word = 0; word * 8 < hex.size(); ++word) {
        bool ok = false;
        words[word] = hex.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
    }
    if (hex.size() == 8)
        return ntohl(words[0]);
    if (words[0] != 0 || words[1] != 0 || (words[2] != htonl(0xFFFF) && (words[2] != 0 || words[3] != 0)))
        return std::nullopt;
    return ntohl(words[3]);
}

} // namespace

std::optional<uint32_t> listenerOwner(const QHostAddress& address, quint16 port)
{
    bool isIpv4 = false;
    const quint32 wanted = address.toIPv4Address(&isIpv4);
    if (!isIpv4)
        return std::nullopt;
    std::optional<uint32_t> owner;
    for (const char* path : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        QFile table(QString::fromLatin1(path));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
        for (const QByteArray& line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 8 || !fields[0].endsWith(':') || fields[3] != "0A")
                continue;
            const QList<QByteArray> local = fields[1].split(':');
            bool portOk = false;
            bool uidOk = false;
            const uint localPort = local.value(1).toUInt(&portOk, 16);
            const uint32_t uid = fields[7].toUInt(&uidOk);
            const auto localAddress = ipv4Of(local.value(0));
            if (local.size() != 2 || !portOk || !uidOk || !localAddress || localPort != port
                || (*localAddress != wanted && *localAddress != 0))
                continue;
            if (owner && *owner != uid)
                return std::nullopt;
            owner = uid;
        }
    }
    return owner;
}

AgentBridge::AgentBridge(QObject* parent)
    : AgentBridge(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(agentPort)), parent)
{
}

AgentBridge::AgentBridge(QUrl baseURL, QObject* parent)
    : QObject(parent)
    , m_base(std::move(baseURL))
{
    // Loopback requests never go through a proxy from the environment.
    m_network.setProxy(QNetworkProxy::NoProxy);
}

void AgentBridge::fireAndForget(const QString& path)
{
    m_queue.push_back(path);
    if (!m_inFlight && !m_dropping)
        sendNext();
}

int AgentBridge::pendingRequests() const
{
    return static_cast<int>(m_queue.size()) + (m_inFlight || m_dropping ? 1 : 0);
}

void AgentBridge::sendNext()
{
    if (m_queue.empty()) {
        emit idle();
        return;
    }
    QUrl url = m_base;
    url.setPath(m_queue.front());
    m_queue.pop_front();

    // Asked before each request: the port is free for anyone to take while no agent runs.
    if (listenerOwner(QHostAddress(url.host()), static_cast<quint16>(url.port())) != ::geteuid()) {
        m_dropping = true;
        QTimer::singleShot(0, this, [this] {
            m_dropping = false;
            sendNext();
        });
        return;
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    m_inFlight = m_network.post(request, QByteArrayLiteral("{}"));
    connect(m_inFlight, &QNetworkReply::finished, this, [this] {
        m_inFlight->deleteLater();
        m_inFlight = nullptr;
        sendNext();
    });
}

} // namespace havrel::settings
