#pragma once
// The user-space NAT of the exit-gateway role, as the inbound path sees it: it takes the
// packets that peers send toward the internet.
#include <cstdint>
#include <vector>

namespace vq::wg {

class UserNat {
  public:
    virtual ~UserNat() = default;
    // Queues the packet without waiting; an engine that has ended drops it.
    virtual void inject(std::vector<uint8_t> packet) = 0;
};

}  // namespace vq::wg
