#pragma once
// The room channel on the network: an HTTP server on each listen address (TCP 9101,
// bound with IPV6_FREEBIND so it can come up before the adapter has the address) that
// serves only sync peers, and the sender that delivers queued jobs and results,
// retrying with back-off. Lives on the library's loop.
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>

#include "repeat_log.h"
#include "talk_state.h"

class QNetworkAccessManager;

namespace qhttp {
class Exchange;
class Server;
}  // namespace qhttp

namespace vq::core {

class TalkChannel : public QObject {
    Q_OBJECT
  public:
    TalkChannel(TalkState& state, QObject* parent = nullptr);
    ~TalkChannel() override;

    // Binds the state's listen addresses, closing those no longer listed.
    void rebind();
    // One pass: new orders, then due deliveries. Also run by a timer.
    void tick();
    void handle(qhttp::Exchange* e);
    // The clock of the refusals' log lines (milliseconds), for tests.
    void setLogClock(std::function<qint64()> clock) { logClock_ = std::move(clock); }
    // A peer's refused messages are logged once a minute per address and status; the
    // line after the window counts the ones not logged.
    static constexpr qint64 kRefusedMessageLogMs = 60'000;

  private:
    void deliver(const TalkState::Delivery& d);
    // Refused connections, logged at most every 30 s per address.
    void refusedLog(const QHostAddress& peer, const char* why);
    // A refused message, logged at most once a window per address and status.
    void refusedMessage(const QHostAddress& peer, int status, const std::string& why);
    qint64 logNow() const;

    TalkState& state_;
    QNetworkAccessManager* net_;
    QMap<QString, qhttp::Server*> servers_;
    QSet<uint64_t> inFlight_;
    QMap<QString, qint64> refusedLogged_;              // address -> when last logged (ms)
    RepeatLog refusedMessages_{kRefusedMessageLogMs};  // by "address status"
    std::function<qint64()> logClock_;
};

}  // namespace vq::core
