#pragma once
// A cap on the size of one HTTP answer. The coordination server's answers are read into
// memory whole, and a server that sends without end (hostile, or broken) would take all
// of it: the body is read as it arrives and the transfer aborted as soon as it passes the
// cap, by its announced length or by what arrived.
#include <QByteArray>
#include <QObject>
#include <QPointer>

class QNetworkReply;

namespace vq::app {

class CappedBody : public QObject {
    Q_OBJECT
  public:
    // Watches `reply` from now on; the reply must not be read by anyone else.
    CappedBody(QNetworkReply* reply, qint64 cap);

    bool exceeded() const { return exceeded_; }
    // The body once the reply finished (empty after the cap was passed).
    QByteArray take();
    qint64 cap() const { return cap_; }

  private:
    void pull();
    void checkLength();
    void stop();

    QPointer<QNetworkReply> reply_;
    qint64 cap_;
    QByteArray body_;
    bool exceeded_ = false;
};

}  // namespace vq::app
