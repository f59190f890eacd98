#pragma once
// This device as the internet exit of its peers, on the data plane's side. The NAT
// (usernat) relays what the peers send toward the internet; everything it sends back
// comes out of its emit thread as complete IP packets into the reply sink, in runs. The
// sink gathers a run into a batch of the outbound path (up to its size) and then:
//   1. each packet's destination is a peer's inner address;
//   2. `exit.clients` (the inbound path noted who sent from that address) gives the
//      peer, read for the whole batch under one lock and released; else the peer whose
//      overlay address it is;
//   3. with `peers` locked, the outbound path's step 2 gives each packet its peer's
//      header and counter, in the batch's order;
//   4. without the lock, the batch is sealed and leaves on the peers' paths (endpoint
//      in segmented runs, candidates, relay), as the outbound path's own batches do.
// Lock order: `exit` is released before `peers` is taken (see state.h).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "usernat/user_nat.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/data_plane/state.h"

namespace vq::wg {

// Replies 1 to 5 are logged, whatever becomes of them; after them one reply a minute,
// with the number left out since the line before: a download through the exit adds a
// line a minute to the log, not one per 50 packets.
inline constexpr uint64_t kReplyLogFirst = 5;
inline constexpr auto kReplyLogPeriod = std::chrono::seconds(60);

class ReplySink final : public usernat::ReplyRuns {
  public:
    // A fresh reply count. The state is held weakly: the NAT that calls the sink is
    // itself part of the state.
    explicit ReplySink(const std::shared_ptr<DataPlaneState>& state);
    ~ReplySink() override;

    void add(std::span<const uint8_t> packet) override;
    void end_run() override;
    // One packet as a run of its own.
    void operator()(std::span<const uint8_t> packet) {
        add(packet);
        end_run();
    }

  private:
    // Steps 2 to 4 for what the batch holds.
    void flush();

    std::weak_ptr<DataPlaneState> st_;
    uint64_t count_ = 0;  // replies so far; the batch's first has number first_ + 1
    uint64_t first_ = 0;
    std::optional<Instant> last_line_;  // when a reply was last logged
    uint64_t unlogged_ = 0;             // replies since then that were not
    std::unique_ptr<TxBatch> batch_;
    std::array<Ipv6Bytes, TxBatch::kMax> dst_{};  // IPv4 as ::ffff:a.b.c.d
    std::array<bool, TxBatch::kMax> v4_{};
};

// A running NAT as the inbound path hands it packets. Dropping it stops the NAT and
// waits for its threads, so the last holder lets go of it outside every lock.
class ExitNat final : public UserNat {
  public:
    explicit ExitNat(std::unique_ptr<usernat::UserNat> nat) : nat_(std::move(nat)) {}
    void inject_all(std::vector<std::vector<uint8_t>>& packets) override {
        nat_->inject_all(packets);
    }
    void take_spares(std::vector<std::vector<uint8_t>>& spares, size_t want) override {
        nat_->take_spares(spares, want);
    }
    const usernat::UserNat& nat() const { return *nat_; }

  private:
    std::unique_ptr<usernat::UserNat> nat_;
};

}  // namespace vq::wg
