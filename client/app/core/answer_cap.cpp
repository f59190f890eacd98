#include "core/answer_cap.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace vq::app {

CappedBody::CappedBody(QNetworkReply* reply, qint64 cap) : reply_(reply), cap_(cap) {
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, &CappedBody::checkLength);
    QObject::connect(reply, &QNetworkReply::readyRead, this, &CappedBody::pull);
}

void CappedBody::checkLength() {
    if (exceeded_ || !reply_) return;
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > cap_) stop();
}

void CappedBody::pull() {
    if (exceeded_ || !reply_) return;
    // One byte past the cap is enough to know.
    body_.append(reply_->read(cap_ + 1 - body_.size()));
    if (body_.size() > cap_) stop();
}

void CappedBody::stop() {
    exceeded_ = true;
    body_ = QByteArray();
    // From the loop, not from inside the reply's own signal: its end resumes the reader,
    // which may destroy this object before the signal returns.
    QMetaObject::invokeMethod(reply_, &QNetworkReply::abort, Qt::QueuedConnection);
}

QByteArray CappedBody::take() {
    pull();
    return exceeded_ ? QByteArray() : std::exchange(body_, QByteArray());
}

}  // namespace vq::app
