/*
 * Acts as an HTTP peer for client tests: it gathers bytes per connection until a request is
 * complete, stores that request in `requests`, then sends one reply and ends the connection. The
 * work happens in socket signals, so the thread that owns the server has to keep its event loop
 * running while a client talks to it. Replies come from `firstReplies` until it is empty, then
 * from `reply`.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

// A tiny HTTP/1.1 server on loopback that records each request's bytes and
// answers with a canned reply (or closes the connection without one).
class RecordingServer : public QTcpServer {
public:
    struct Reply {
        int status = 200;
        QByteArray body = R"({"error_code":0,"error_message":null,"data":{}})";
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        bool closeWithoutReply = false;
    };

    Reply reply;
    QList<Reply> firstReplies;  // answered in turn before `reply`
    QList<QByteArray> requests; // whole requests: head and body

    RecordingServer() {
        // Port 0 lets the system pick a free port, which baseUrl() reads back.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                // Held by the socket's connections, so it goes with the socket however that ends.
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::disconnected, socket, [socket] { socket->deleteLater(); });
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
                    if (headEnd < 0)
                        return;
                    qsizetype length = 0;
                    // 15 is the length of "content-length:". From "Content-Length: 12\r", mid(15)
                    // leaves " 12\r" and trimming gives 12. Without the header the length stays 0.
                    for (const QByteArray& line : buffer->left(headEnd).split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    // The 4 covers the blank line: with headEnd 100 and length 12, it waits for
                    // 116 bytes.
                    if (buffer->size() < headEnd + 4 + length)
                        return;
                    requests.append(*buffer);
                    buffer->clear();
                    const Reply reply = firstReplies.isEmpty() ? this->reply : firstReplies.takeFirst();
                    if (reply.closeWithoutReply) {
                        // The request is already recorded at this point.
                        socket->abort();
                        return;
                    }
                    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
                    for (const auto& [k, v] : reply.headers)
                        out += k + ": " + v + "\r\n";
                    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
                    out += "Connection: close\r\n\r\n" + reply.body;
                    socket->write(out);
                    // Closes after the pending bytes are written.
                    socket->disconnectFromHost();
                });
            }
        });
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/").arg(serverPort()); }
};
