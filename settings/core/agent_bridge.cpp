// The fire-and-forget HTTP client of the agent's settings routes.
#include "core/agent_bridge.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace havrel::settings {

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
    if (!m_inFlight)
        sendNext();
}

int AgentBridge::pendingRequests() const
{
    return static_cast<int>(m_queue.size()) + (m_inFlight ? 1 : 0);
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
