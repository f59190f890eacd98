#pragma once
// Stand-ins for the helper daemon on 127.0.0.1:17900 (this test's own network
// namespace), for what the real daemon never answers. POSIX sockets on a thread of
// their own: the client half-closes before the answer, which QTcpSocket cannot serve.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/service_client.h"

namespace vq::test {

// A listening socket on 127.0.0.1:port, or -1.
int listenOn(quint16 port);

struct FakeReply {
    QByteArray body;
    bool close = true;  // false: answer, then stay silent until the client gives up
};

// Serves one connection: reads the request to its end, then answers. Returns the request.
// With `stop`, a client that never finishes its request is left once `stop` turns true
// (the test ends while the app still holds a connection open).
QByteArray serveOne(int listener, const std::function<FakeReply(const QByteArray&)>& answer,
                    const std::atomic<bool>* stop = nullptr);

class FakeDaemon {
  public:
    using Handler = std::function<FakeReply(const QByteArray& request)>;
    explicit FakeDaemon(Handler handler, quint16 port = vq::app::service_client::kDaemonPort);
    // The same answer to every request.
    explicit FakeDaemon(QByteArray reply, bool close = true,
                        quint16 port = vq::app::service_client::kDaemonPort);
    ~FakeDaemon();
    bool listening() const { return fd_ >= 0; }
    // Every request served so far, in order.
    QList<QByteArray> requests();

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards requests_
    QList<QByteArray> requests_;
    std::thread thread_;
};

// A daemon that answers by command: {"ok":true} unless told otherwise, "get_status"
// with service_version 28, "get_wg_info" with a key, one LAN candidate and grade 1.
class CommandDaemon {
  public:
    using Json = nlohmann::ordered_json;
    CommandDaemon();

    // The answer to `cmd` from now on, or only to its next request.
    void reply(const QString& cmd, const QByteArray& json);
    void replyOnce(const QString& cmd, const QByteArray& json);
    // The requests received (of one command, or all), parsed.
    QList<Json> requests(const QString& cmd = {});
    int count(const QString& cmd) { return int(requests(cmd).size()); }
    void clear();

  private:
    FakeReply answer(const QByteArray& request);

    std::mutex mu_;  // guards the maps and the log
    QHash<QString, QByteArray> replies_;
    QHash<QString, QList<QByteArray>> once_;
    QList<Json> log_;
    FakeDaemon fake_;
};

}  // namespace vq::test
