#pragma once
// An HTTP server for client tests: accepts connections (on loopback unless told
// otherwise); `reply` gets each whole request (headers and body) once it has arrived and
// writes what it likes. Every request is kept in `requests`.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

namespace vq::test {

class ScriptedHttpServer : public QObject {
  public:
    using Reply = std::function<void(QTcpSocket*, const QByteArray& request)>;
    explicit ScriptedHttpServer(Reply reply, const QHostAddress& address = QHostAddress::LocalHost,
                                quint16 port = 0)
        : reply_(std::move(reply)) {
        server_.listen(address, port);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto* buffer = new QByteArray;
                QObject::connect(s, &QObject::destroyed, [buffer] { delete buffer; });
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    *buffer += s->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    qsizetype length = 0;
                    for (const QByteArray& line : buffer->left(end).split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    if (buffer->size() < end + 4 + length || answered_.contains(s)) return;
                    answered_.append(s);
                    requests.append(*buffer);
                    reply_(s, *buffer);
                });
            }
        });
    }
    bool listening() const { return server_.isListening(); }
    quint16 port() const { return server_.serverPort(); }
    QList<QByteArray> requests;

  private:
    Reply reply_;
    QTcpServer server_;
    QList<QTcpSocket*> answered_;
};

}  // namespace vq::test
