#pragma once
// The handle the data plane keeps while this device is an internet exit: packets go
// in through inject(); the engine runs on its own thread until the handle goes.
#include <atomic>
#include <memory>
#include <vector>

#include "usernat/channel.h"
#include "usernat/engine.h"
#include "usernat/packet_pool.h"
#include "vq/common/thread.h"

namespace vq::usernat {

class UserNat {
  public:
    // Builds the engine (its TCP namespace and emit thread) and starts the engine
    // thread. `replies` receives every packet for the peers, in runs, on the emit thread.
    static Result<std::unique_ptr<UserNat>> start(std::unique_ptr<ReplyRuns> replies, LogFn log,
                                                  EngineOptions options = {});
    // The same with each packet handed to `reply` at once.
    static Result<std::unique_ptr<UserNat>> start(ReplyFn reply, LogFn log,
                                                  EngineOptions options = {}) {
        return start(std::make_unique<EachReply>(std::move(reply)), std::move(log),
                     std::move(options));
    }
    // Stops the engine and waits until every thread of it has ended and its
    // namespace is gone.
    ~UserNat();
    UserNat(const UserNat&) = delete;
    UserNat& operator=(const UserNat&) = delete;

    // Queues one packet without waiting; once the engine has ended it is dropped.
    void inject(std::vector<uint8_t> packet);
    // Queues the packets in their order with one hand-over (one wake-up of the engine,
    // which then coalesces them into the namespace together); `packets` is left empty.
    void inject_all(std::vector<std::vector<uint8_t>>& packets);
    // Tops `spares` up to `want` buffers the engine is done with (as far as it has
    // them), for the next packets to be copied into.
    void take_spares(std::vector<std::vector<uint8_t>>& spares, size_t want) {
        pool_->take(spares, want);
    }

    const EngineStats& stats() const { return *stats_; }
    const std::string& namespace_name() const { return namespace_name_; }

  private:
    UserNat() = default;

    Channel<Packet>::Sender tx_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Waker> waker_;
    std::shared_ptr<const EngineStats> stats_;
    std::shared_ptr<PacketPool> pool_;
    std::string namespace_name_;
    vq::Thread engine_thread_;
};

}  // namespace vq::usernat
