#pragma once
// The NAT's queues between its threads: unbounded, so nothing one thread hands another
// is dropped for lack of room (the flows bound what they queue themselves).
#include <memory>
#include <utility>

#include "wireguard/channel.h"

namespace vq::usernat {

using wg::Waker;

template <typename T>
struct Channel {
    using Queue = wg::BoundedChannel<T>;
    using Sender = typename Queue::Sender;
    using Receiver = typename Queue::Receiver;
    static std::pair<Sender, Receiver> create(std::shared_ptr<Waker> waker = nullptr) {
        return Queue::create(Queue::kUnbounded, std::move(waker));
    }
};

}  // namespace vq::usernat
