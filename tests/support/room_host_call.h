#pragma once
// One HTTP/1.1 exchange with the room host over a socket bound to a chosen source
// address (the caller's overlay address is who it is), for the namespace tests.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

#include <memory>
#include <nlohmann/json.hpp>

#include "qt_testutil.h"

namespace vq::test {

// One HTTP/1.1 exchange over a socket bound to a chosen source address.
class RawCall : public QObject {
  public:
    RawCall(const QString& from, const QString& to, const QByteArray& request) {
        if (!from.isEmpty()) sock.bind(QHostAddress(from));
        connect(&sock, &QTcpSocket::readyRead, this, [this] { raw += sock.readAll(); });
        connect(&sock, &QTcpSocket::disconnected, this, [this] {
            raw += sock.readAll();
            closed = true;
        });
        connect(&sock, &QTcpSocket::errorOccurred, this, [this] {
            if (sock.state() != QAbstractSocket::ConnectedState) closed = true;
        });
        connect(&sock, &QTcpSocket::connected, this, [this, request] { sock.write(request); });
        sock.connectToHost(QHostAddress(to), 9820);
    }
    bool waitDone(int ms = 20000) {
        return qtWaitFor([this] { return closed; }, ms);
    }
    int status() const {
        const int sp = raw.indexOf(' ');
        return sp < 0 ? 0 : raw.mid(sp + 1, 3).toInt();
    }
    QByteArray body() const {
        const int at = raw.indexOf("\r\n\r\n");
        return at < 0 ? QByteArray() : raw.mid(at + 4);
    }
    QByteArray header(const QByteArray& name) const {
        for (const QByteArray& line : raw.left(raw.indexOf("\r\n\r\n")).split('\n'))
            if (line.toLower().startsWith(name.toLower() + ":"))
                return line.mid(name.size() + 1).trimmed();
        return {};
    }
    nlohmann::ordered_json json() const {
        return nlohmann::ordered_json::parse(body().toStdString());
    }

    QTcpSocket sock;
    QByteArray raw;
    bool closed = false;
};

inline QByteArray request(const QByteArray& method, const QByteArray& target,
                          const QByteArray& body = {}, bool withBody = false) {
    QByteArray r = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (withBody || !body.isEmpty())
        r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// One request from the source address `from` to the room host at `host`, waited for (a
// POST always says its length).
inline std::unique_ptr<RawCall> callRoomHost(const QString& from, const QString& host,
                                             const QByteArray& method, const QByteArray& target,
                                             const QByteArray& body = {}, int waitMs = 20000) {
    auto e = std::make_unique<RawCall>(from, host, request(method, target, body, method == "POST"));
    EXPECT_TRUE(e->waitDone(waitMs));
    return e;
}

}  // namespace vq::test
