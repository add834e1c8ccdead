// Helpers of the settings tests: spinning the event loop, and a loopback HTTP listener
// that records every request it is sent.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace havrel::testing {

// Bounds every wait, so a fault fails the test instead of hanging it. No assertion
// depends on how long anything takes.
inline constexpr std::chrono::milliseconds qt_wait_bound { std::chrono::seconds(10) };

// Runs the event loop until the condition holds; false when it still does not after
// the wait bound.
template<typename Condition> bool spin_until(Condition condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > qt_wait_bound.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

struct ObservedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

// An HTTP/1.1 listener on 127.0.0.1 and a port of its own that answers every request
// with 200 and {"ok":true}, as the agent's settings routes do, and keeps the requests in
// arrival order. It runs on the test's event loop.
class RouteObserver : public QObject {
public:
    RouteObserver()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    }

    // On a socket that already listens, which the observer takes over.
    explicit RouteObserver(qintptr listening)
    {
        m_server.setSocketDescriptor(listening);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    }

    quint16 port() const { return m_server.serverPort(); }
    const std::vector<ObservedRequest>& requests() const { return m_requests; }

    std::vector<std::string> paths() const
    {
        std::vector<std::string> out;
        for (const auto& request : m_requests)
            out.push_back(request.path);
        return out;
    }

    // Stops listening: later connections are refused.
    void close() { m_server.close(); }

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            auto* buffer = new QByteArray;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                while (take_request(*buffer)) {
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                  "11\r\n\r\n{\"ok\":true}");
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
                delete buffer;
                socket->deleteLater();
            });
        }
    }

    // Parses one whole request off the front of the buffer; false until one is whole.
    bool take_request(QByteArray& buffer)
    {
        qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        ObservedRequest request;
        const auto lines = buffer.left(end).split('\n');
        const auto first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0).toStdString();
        request.path = first.value(1).toStdString();
        std::size_t length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            qsizetype colon = lines[i].indexOf(':');
            if (colon < 0)
                continue;
            std::string name = lines[i].left(colon).trimmed().toLower().toStdString();
            std::string value = lines[i].mid(colon + 1).trimmed().toStdString();
            if (name == "content-length")
                length = std::stoul(value);
            request.headers[name] = value;
        }
        if (static_cast<std::size_t>(buffer.size() - end - 4) < length)
            return false;
        request.body = buffer.mid(end + 4, static_cast<qsizetype>(length)).toStdString();
        buffer.remove(0, end + 4 + static_cast<qsizetype>(length));
        m_requests.push_back(std::move(request));
        return true;
    }

    QTcpServer m_server;
    std::vector<ObservedRequest> m_requests;
};

} // namespace havrel::testing
