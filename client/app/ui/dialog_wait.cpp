#include "ui/dialog_wait.h"

#include <QMetaObject>

#include <qcoro/qcorosignal.h>

namespace vq {

DialogRelay::DialogRelay(QDialog* dialog) {
    auto forward = [this](int result) {
        if (sent_) return;
        sent_ = true;
        QMetaObject::invokeMethod(
            this, [this, result] { emit done(result); }, Qt::QueuedConnection);
    };
    connect(dialog, &QDialog::finished, this, forward);
    connect(dialog, &QObject::destroyed, this, [forward] { forward(QDialog::Rejected); });
}

QCoro::Task<int> dialogResult(QDialog* dialog) {
    auto* relay = new DialogRelay(dialog);
    const int result = co_await qCoro(relay, &DialogRelay::done);
    relay->deleteLater();
    co_return result;
}

}  // namespace vq
