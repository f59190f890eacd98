#include "chat/wake_up.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <exception>

#include "util/app_time.h"

namespace vq::app {

void WakeUp::fire() {
    if (fired_) return;
    fired_ = true;
    if (!waiter_) return;
    auto self = shared_from_this();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
            if (self->resumed_ || !self->waiter_) return;
            self->resumed_ = true;
            self->waiter_.resume();
        },
        Qt::QueuedConnection);
}

QCoro::Task<bool> waitFor(std::shared_ptr<WakeUp> w, AppTime& time, qint64 ms, QObject* context) {
    if (w->fired()) co_return true;
    auto timeout = std::make_shared<bool>(false);
    std::weak_ptr<WakeUp> weak = w;
    auto timer = time.after(ms, context, [weak, timeout] {
        if (auto s = weak.lock(); s && !s->fired()) {
            *timeout = true;
            s->fire();
        }
    });
    co_await *w;
    co_return !*timeout;
}

}  // namespace vq::app
