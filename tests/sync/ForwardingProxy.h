#pragma once

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

namespace sorvel::test {

// An HTTP/1.1 relay on loopback between the program and a real sorvel-server.
// It records the path of every request and, for the paths a test names,
// answers with a canned reply instead of the service, so that one request of
// a pass can fail while the others reach the real service.
class ForwardingProxy : public QTcpServer {
public:
    struct Canned {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
    };

    // Request path (without query) prefix -> canned reply; the longest matching prefix answers.
    QHash<QString, Canned> canned;
    QStringList paths;
    // "GET /path" or "POST /path", for the tests that care how a request went.
    QStringList requests;
    // Called as each request arrives, before it is answered or relayed.
    std::function<void(const QString& path)> onRequest;

    explicit ForwardingProxy(quint16 targetPort)
        : targetPort_(targetPort) {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = nextPendingConnection())
                serve(client);
        });
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/").arg(serverPort()); }
    // Where requests go from now on (a service started again listens elsewhere).
    void setTargetPort(quint16 port) { targetPort_ = port; }
    // Requests relayed whose reply has not come back yet.
    int pendingRelays() const { return pending_; }

    // Paths seen since the last call, in arrival order.
    QStringList takePaths() { return std::exchange(paths, {}); }

    static QByteArray envelope(const QByteArray& data) {
        return R"({"error_code":0,"error_message":null,"data":)" + data + "}";
    }

private:
    void serve(QTcpSocket* client) {
        auto* buffer = new QByteArray;
        connect(client, &QTcpSocket::disconnected, client, [client, buffer] {
            delete buffer;
            client->deleteLater();
        });
        connect(client, &QTcpSocket::readyRead, client, [this, client, buffer] {
            buffer->append(client->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            qsizetype length = 0;
            for (const QByteArray& line : lines)
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (buffer->size() < headEnd + 4 + length)
                return;
            const QByteArray body = buffer->mid(headEnd + 4, length);
            const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
            buffer->remove(0, headEnd + 4 + length);
            const QString target = QString::fromLatin1(requestLine.value(1));
            const QString path = target.section(QLatin1Char('?'), 0, 0);
            paths << path;
            if (onRequest)
                onRequest(path);
            requests << QString::fromLatin1(requestLine.value(0)) + QLatin1Char(' ') + path;
            // The longest prefix wins: "/v2/api/apps/data" must not answer ".../dataBase".
            auto best = canned.cend();
            for (auto it = canned.cbegin(); it != canned.cend(); ++it) {
                if (path.startsWith(it.key()) && (best == canned.cend() || it.key().size() > best.key().size()))
                    best = it;
            }
            if (best != canned.cend()) {
                answer(client, best.value());
                return;
            }
            // Relay with "Connection: close", so the service's end of the reply is the connection's end.
            QByteArray head = lines.first().trimmed() + "\r\n";
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                if (!line.isEmpty() && !line.toLower().startsWith("connection:"))
                    head += line + "\r\n";
            }
            head += "Connection: close\r\n\r\n";
            relay(client, head + body);
        });
    }

    void answer(QTcpSocket* client, const Canned& reply) {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Canned\r\n";
        out += "Content-Type: " + reply.contentType + "\r\n";
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n" + reply.body;
        client->write(out);
        client->disconnectFromHost();
    }

    void relay(QTcpSocket* client, const QByteArray& request) {
        ++pending_;
        auto* upstream = new QTcpSocket(this);
        auto* reply = new QByteArray;
        QPointer<QTcpSocket> to(client);
        connect(upstream, &QTcpSocket::connected, upstream,
                [upstream, request] { upstream->write(request); });
        connect(upstream, &QTcpSocket::readyRead, upstream,
                [upstream, reply] { reply->append(upstream->readAll()); });
        const auto finish = [this, upstream, reply, to] {
            --pending_;
            reply->append(upstream->readAll());
            if (to) {
                to->write(*reply);
                to->disconnectFromHost();
            }
            delete reply;
            upstream->deleteLater();
        };
        connect(upstream, &QTcpSocket::disconnected, upstream, finish);
        connect(upstream, &QTcpSocket::errorOccurred, upstream,
                [this, upstream, reply, to](QAbstractSocket::SocketError e) {
                    if (e != QAbstractSocket::ConnectionRefusedError)
                        return;
                    --pending_;
                    if (to)
                        to->abort();
                    delete reply;
                    upstream->deleteLater();
                });
        upstream->connectToHost(QHostAddress::LocalHost, targetPort_);
    }

    quint16 targetPort_;
    int pending_ = 0;
};

} // namespace sorvel::test
