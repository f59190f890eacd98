#include "ui/dialog_wait.h"

#include <QMetaObject>

#include <utility>

namespace vq {

namespace {
int g_alive = 0;
}  // namespace

DialogRelay::DialogRelay(QDialog* dialog) {
    ++g_alive;
    auto forward = [this](int result) {
        if (sent_) return;
        sent_ = true;
        // Queued on the relay: a relay destroyed with its waiter drops the call.
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                this->result = result;
                if (waiter) std::exchange(waiter, {}).resume();
            },
            Qt::QueuedConnection);
    };
    connect(dialog, &QDialog::finished, this, forward);
    connect(dialog, &QObject::destroyed, this, [forward] { forward(QDialog::Rejected); });
}

DialogRelay::~DialogRelay() {
    --g_alive;
}

int DialogRelay::alive() {
    return g_alive;
}

DialogWait::DialogWait(QDialog* dialog) : relay_(new DialogRelay(dialog)) {}

DialogWait dialogResult(QDialog* dialog) {
    return DialogWait(dialog);
}

}  // namespace vq
