#pragma once
// This device as the internet exit of its peers, on the data plane's side. The NAT
// (usernat) relays what the peers send toward the internet; everything it sends back
// comes out of its emit thread as complete IP packets into the reply sink:
//   1. the packet's destination is a peer's inner address;
//   2. `exit.clients` (the inbound path noted who sent from that address) gives the
//      peer, read and released at once; else the peer whose overlay address it is;
//   3. with `peers` locked, that peer's session encrypts it;
//   4. without the lock, it leaves on the peer's path (endpoint, candidates, relay).
// Lock order: `exit` is released before `peers` is taken (see state.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "usernat/user_nat.h"
#include "wireguard/data_plane/state.h"

namespace vq::wg {

// Replies 1 to 5 and every 50th are logged, whatever becomes of them.
inline constexpr uint64_t kReplyLogFirst = 5;
inline constexpr uint64_t kReplyLogEvery = 50;

class ReplySink {
  public:
    // A fresh reply count. The state is held weakly: the NAT that calls the sink is
    // itself part of the state.
    explicit ReplySink(const std::shared_ptr<DataPlaneState>& state);
    void operator()(std::vector<uint8_t> packet);

  private:
    std::weak_ptr<DataPlaneState> st_;
    std::shared_ptr<std::atomic<uint64_t>> count_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// A running NAT as the inbound path hands it packets. Dropping it stops the NAT and
// waits for its threads, so the last holder lets go of it outside every lock.
class ExitNat final : public UserNat {
  public:
    explicit ExitNat(std::unique_ptr<usernat::UserNat> nat) : nat_(std::move(nat)) {}
    void inject_all(std::vector<std::vector<uint8_t>>& packets) override {
        nat_->inject_all(packets);
    }
    const usernat::UserNat& nat() const { return *nat_; }

  private:
    std::unique_ptr<usernat::UserNat> nat_;
};

}  // namespace vq::wg
