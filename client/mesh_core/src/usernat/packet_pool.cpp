#include "usernat/packet_pool.h"

#include <algorithm>
#include <utility>

namespace vq::usernat {

void PacketPool::take(std::vector<Buffer>& spares, size_t want) {
    if (spares.size() >= want) return;
    vq::MutexLock g(mu_);
    size_t n = std::min(want - spares.size(), free_.size());
    for (size_t i = 0; i < n; ++i) {
        spares.push_back(std::move(free_.back()));
        free_.pop_back();
    }
}

void PacketPool::give(std::vector<Buffer>& used) {
    if (used.empty()) return;
    {
        vq::MutexLock g(mu_);
        for (Buffer& b : used) {
            if (free_.size() >= kPacketPoolCap) break;
            if (b.capacity() == 0 || b.capacity() > kPacketPoolBufferCap) continue;
            b.clear();
            free_.push_back(std::move(b));
        }
    }
    // What the pool did not keep is freed here, outside its lock.
    used.clear();
}

}  // namespace vq::usernat
