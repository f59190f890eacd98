#pragma once
// A host on loopback that answers every request with an error whose body never seems to
// end: its head declares 64 MiB, `start` comes first, then filler written only as fast as
// the peer reads it, so that what was fed is about what the peer read.
//
//   EndlessRefusal host(429, "application/json", R"({"error":"slow down)");
//   ... call 127.0.0.1:host.port() ...
//   EXPECT_LT(host.fed(), EndlessRefusal::kDeclared);  // the peer stopped reading
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

namespace vq::test {

class EndlessRefusal {
  public:
    static constexpr qint64 kDeclared = qint64(64) << 20;

    EndlessRefusal(int status, const QByteArray& contentType, const QByteArray& start)
        : state_(std::make_shared<State>()) {
        const QByteArray head = "HTTP/1.1 " + QByteArray::number(status) +
                                " X\r\nContent-Type: " + contentType +
                                "\r\nContent-Length: " + QByteArray::number(kDeclared) + "\r\n\r\n";
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this, head, start] {
            QTcpSocket* s = server_.nextPendingConnection();
            auto st = state_;
            QObject::connect(s, &QTcpSocket::disconnected, s, [st, s] {
                st->closed = true;
                s->deleteLater();
            });
            auto feed = [st, s] {
                while (s->state() == QAbstractSocket::ConnectedState && st->fed < kDeclared &&
                       s->bytesToWrite() < 256 * 1024)
                    st->fed +=
                        s->write(QByteArray(std::min<qint64>(64 * 1024, kDeclared - st->fed), 'z'));
            };
            QObject::connect(s, &QTcpSocket::bytesWritten, s, feed);
            // The answer goes once the request's head is in, whatever its body.
            QObject::connect(s, &QTcpSocket::readyRead, s, [st, s, head, start, feed] {
                if (!s->readAll().contains("\r\n\r\n") || st->fed > 0) return;
                st->fed = s->write(head + start) - head.size();
                feed();
            });
        });
        listening_ = server_.listen(QHostAddress::LocalHost, 0);
    }

    bool listening() const { return listening_; }
    quint16 port() const { return server_.serverPort(); }
    // Bytes of the body written so far, and whether the peer closed the connection.
    qint64 fed() const { return state_->fed; }
    bool closed() const { return state_->closed; }

  private:
    struct State {
        qint64 fed = 0;
        bool closed = false;
    };
    std::shared_ptr<State> state_;
    QTcpServer server_;
    bool listening_ = false;
};

}  // namespace vq::test
