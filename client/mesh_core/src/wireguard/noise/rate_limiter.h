#pragma once
// Handshake load control shared by every tunnel of one local static key: counts
// handshake messages per second and, above the limit, answers messages whose mac2
// is not valid with a cookie reply instead of doing the expensive handshake work.

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "crypto.h"
#include "errors.h"
#include "vq/common/clock.h"

namespace vq::wg::noise {

class RateLimiter {
  public:
    RateLimiter(const Key32& local_public, uint64_t limit,
                std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared());
    ~RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // The periodic reset of the handshake count.
    void reset_count();
    // Resets at most once per second; the count is per second, not per message.
    void reset_count_if_due();

    // Checks mac1 of a handshake initiation or response addressed to this key and,
    // when the key is under load and a source is known, mac2. Gives Done when the
    // message may be processed, an error, or WriteToNetwork with a cookie reply in dst.
    TunnResult verify_handshake(std::span<const uint8_t> msg, const sockaddr* src,
                                std::span<uint8_t> dst);

    const Key32& local_public() const { return local_public_; }
    uint64_t limit() const { return limit_; }
    uint64_t count() const;

    // Remembers which static key sent the initiation with a given mac1, so the other
    // tunnels of this key that are offered the same datagram can turn it down without
    // repeating the Diffie-Hellman.
    void remember_initiator(const Mac16& mac1, const Key32& initiator);
    std::optional<Key32> known_initiator(const Mac16& mac1) const;

  private:
    Mac16 cookie_for(const sockaddr* src, vq::Instant now);

    Key32 local_public_;
    uint64_t limit_;
    std::shared_ptr<vq::Clock> clock_;
    Hash32 mac1_key_;
    Hash32 cookie_key_;

    mutable std::mutex mu_;
    uint64_t count_ = 0;
    vq::Instant last_reset_;
    Mac16 last_counted_mac1_{};
    Key32 secret_{};
    vq::Instant secret_born_;
    bool have_secret_ = false;
    Mac16 memo_mac1_{};
    Key32 memo_initiator_{};
    bool have_memo_ = false;
};

// Address bytes that a cookie is bound to: the IP address alone, so a peer whose
// NAT changes its port keeps its cookie.
size_t cookie_address_bytes(const sockaddr* src, uint8_t out[16]);

}  // namespace vq::wg::noise
