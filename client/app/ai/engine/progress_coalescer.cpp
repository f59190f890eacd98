#include "ai/engine/progress_coalescer.h"

namespace vq::app {

ProgressCoalescer::ProgressCoalescer(AppTime& time, Callback cb)
    : time_(time), cb_(std::move(cb)) {}

ProgressCoalescer::~ProgressCoalescer() = default;

void ProgressCoalescer::push(QString reply, QList<AiAction> actions) {
    producer_ = nullptr;
    pending_ = std::make_pair(std::move(reply), std::move(actions));
    offer();
}

void ProgressCoalescer::pushLazy(Producer producer) {
    pending_.reset();
    producer_ = std::move(producer);
    offer();
}

void ProgressCoalescer::offer() {
    const qint64 now = time_.monotonicMs();
    if (!lastDelivery_ || now - *lastDelivery_ >= kWindowMs) {
        deliver();
        return;
    }
    if (!timer_ || !timer_->isActive())
        timer_ = time_.after(*lastDelivery_ + kWindowMs - now, &context_, [this] { deliver(); });
}

void ProgressCoalescer::flush() {
    if (pending_ || producer_) deliver();
}

void ProgressCoalescer::deliver() {
    if (timer_) timer_->stop();
    std::optional<std::pair<QString, QList<AiAction>>> state;
    if (producer_) {
        state = producer_();
        producer_ = nullptr;
    } else {
        state.swap(pending_);
    }
    pending_.reset();
    if (!state) return;
    lastDelivery_ = time_.monotonicMs();
    if (cb_) cb_(state->first, state->second);
}

}  // namespace vq::app
