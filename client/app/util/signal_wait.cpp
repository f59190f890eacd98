#include "util/signal_wait.h"

#include <qcoro/qcorosignal.h>

namespace vq::app {

QCoro::Task<bool> waitAny(AnyOf* w, std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
    auto r = co_await qCoro(w, &AnyOf::fired, timeout);
    co_return r.has_value();
}

}  // namespace vq::app
