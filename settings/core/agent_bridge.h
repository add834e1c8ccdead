// Requests to the running agent's loopback HTTP interface: fire and forget.
#pragma once

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <deque>
#include <optional>

class QNetworkReply;

namespace havrel::settings {

// The owner (user id) of the TCP listener on an IPv4 address and port, from the
// kernel's tables /proc/net/tcp and tcp6 (a listener on the wildcard address counts);
// none when there is no such listener or the tables disagree or cannot be read.
std::optional<uint32_t> listenerOwner(const QHostAddress& address, quint16 port);

class AgentBridge : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 agentPort = 18484;
    static constexpr int timeoutMs = 1500;

    // The agent's interface, http://127.0.0.1:18484: the only address the program uses.
    explicit AgentBridge(QObject* parent = nullptr);
    // Another base address; tests point it at a listener of their own.
    explicit AgentBridge(QUrl baseURL, QObject* parent = nullptr);

    const QUrl& baseURL() const { return m_base; }

    // Posts "{}" (Content-Type application/json, no Origin header, a 1.5 s time-out)
    // to the route, e.g. "/settings/reload-typeface", and returns at once. A request is
    // sent only when the listener at the base address belongs to this user (another
    // user may hold the port); otherwise it is dropped as if refused. The answer,
    // an error, a refused connection (no agent running) and the time-out are never
    // looked at; nothing is retried, logged or shown. Requests go out one after the
    // other in the order they were made, so the agent applies them in that order.
    void fireAndForget(const QString& path);

    // Requests made and not yet finished (answered, failed or timed out).
    int pendingRequests() const;

signals:
    // The last pending request has finished.
    void idle();

private:
    void sendNext();

    QNetworkAccessManager m_network;
    QUrl m_base;
    std::deque<QString> m_queue;
    QNetworkReply* m_inFlight = nullptr;
    bool m_dropping = false; // a request not sent finishes on the next turn of the loop
};

} // namespace havrel::settings
