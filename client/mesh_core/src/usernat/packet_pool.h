#pragma once
// The buffers of the packets the peers send toward the internet, handed round between
// the data plane's receive threads and the engine: a receive thread copies a packet into
// a buffer it took from here, the engine gives the buffer back once the packet is in the
// namespace or out of a flow's socket. So a packet for the NAT costs no allocation once
// the stream runs. The pool keeps at most kPacketPoolCap buffers, each of at most
// kPacketPoolBufferCap bytes; the rest are freed as before.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vq/common/mutex.h"

namespace vq::usernat {

inline constexpr size_t kPacketPoolCap = 4096;
inline constexpr size_t kPacketPoolBufferCap = 2048;

class PacketPool {
  public:
    using Buffer = std::vector<uint8_t>;

    // Moves up to `want` buffers into `spares`, beyond what it holds already.
    void take(std::vector<Buffer>& spares, size_t want) VQ_EXCLUDES(mu_);
    // Takes back the buffers of `used` (leaving it empty) as far as the caps allow.
    void give(std::vector<Buffer>& used) VQ_EXCLUDES(mu_);

  private:
    vq::Mutex mu_;  // a leaf: nothing else is locked while it is held
    std::vector<Buffer> free_ VQ_GUARDED_BY(mu_);
};

}  // namespace vq::usernat
