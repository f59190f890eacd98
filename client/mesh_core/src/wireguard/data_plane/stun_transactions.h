#pragma once
// The STUN bookkeeping of the WireGuard socket: the requests whose answers are still
// welcome, and what each server last said.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "vq/common/clock.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

// STUN requests sent from the WireGuard socket whose answers are still welcome. An
// answer counts only when it carries the id of a request sent less than 10 s ago, so
// a forged Binding response from a spoofed server address cannot move the public address.
class StunTransactions {
  public:
    static constexpr std::chrono::seconds kKeep{10};
    static constexpr size_t kMaxOutstanding = 64;
    using Id = std::array<uint8_t, 12>;

    void note_sent(const Id& id, Instant now);
    // True, once, for the id of an outstanding request; the entry is then forgotten.
    bool take(const Id& id, Instant now);
    size_t size() const { return pending_.size(); }

  private:
    void prune(Instant now);
    std::deque<std::pair<Id, Instant>> pending_;
};

// One server's last answer: the outside address it saw and when.
struct StunObservation {
    vq::net::SockAddr server;
    vq::net::SockAddr mapped;
    Instant at;
};

}  // namespace vq::wg
