#include "rate_limiter.h"

#include <netinet/in.h>

#include <cstring>

#include "messages.h"

namespace vq::wg::noise {

namespace {
std::span<const uint8_t> label(const char* s) {
    return {reinterpret_cast<const uint8_t*>(s), strlen(s)};
}
}  // namespace

size_t cookie_address_bytes(const sockaddr* src, uint8_t out[16]) {
    if (!src) return 0;
    if (src->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(src);
        memcpy(out, &in->sin_addr, 4);
        return 4;
    }
    if (src->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(src);
        memcpy(out, &in6->sin6_addr, 16);
        return 16;
    }
    return 0;
}

RateLimiter::RateLimiter(const Key32& local_public, uint64_t limit,
                         std::shared_ptr<vq::Clock> clock)
    : local_public_(local_public), limit_(limit), clock_(std::move(clock)) {
    crypto_init();
    mac1_key_ = blake2s(label(kLabelMac1), local_public_);
    cookie_key_ = blake2s(label(kLabelCookie), local_public_);
    last_reset_ = clock_->now();
}

RateLimiter::~RateLimiter() {
    wipe(secret_);
}

void RateLimiter::reset_count() {
    std::lock_guard lk(mu_);
    count_ = 0;
    last_reset_ = clock_->now();
}

void RateLimiter::reset_count_if_due() {
    auto now = clock_->now();
    std::lock_guard lk(mu_);
    if (now - last_reset_ >= std::chrono::seconds(1)) {
        count_ = 0;
        last_reset_ = now;
    }
}

uint64_t RateLimiter::count() const {
    std::lock_guard lk(mu_);
    return count_;
}

void RateLimiter::remember_initiator(const Mac16& mac1, const Key32& initiator) {
    std::lock_guard lk(mu_);
    memo_mac1_ = mac1;
    memo_initiator_ = initiator;
    have_memo_ = true;
}

std::optional<Key32> RateLimiter::known_initiator(const Mac16& mac1) const {
    std::lock_guard lk(mu_);
    if (have_memo_ && memo_mac1_ == mac1) return memo_initiator_;
    return std::nullopt;
}

// Caller holds mu_.
Mac16 RateLimiter::cookie_for(const sockaddr* src, vq::Instant now) {
    if (!have_secret_ || now - secret_born_ >= kCookieSecretLifetime) {
        random_bytes(secret_);
        secret_born_ = now;
        have_secret_ = true;
    }
    uint8_t addr[16];
    size_t n = cookie_address_bytes(src, addr);
    return blake2s_mac16(secret_, std::span<const uint8_t>(addr, n));
}

TunnResult RateLimiter::verify_handshake(std::span<const uint8_t> msg, const sockaddr* src,
                                         std::span<uint8_t> dst) {
    const size_t mac1_off = msg.size() - 32;
    const size_t mac2_off = msg.size() - 16;
    Mac16 mac1 = blake2s_mac16(mac1_key_, msg.first(mac1_off));
    if (!equal_ct(mac1.data(), msg.data() + mac1_off, 16)) {
        return TunnResult::err(WireGuardError::InvalidMac);
    }
    // Relayed datagrams carry no source the cookie could be bound to.
    if (!src) return TunnResult::done();

    auto now = clock_->now();
    Mac16 cookie;
    {
        std::lock_guard lk(mu_);
        if (now - last_reset_ >= std::chrono::seconds(1)) {
            count_ = 0;
            last_reset_ = now;
        }
        // The data plane offers one datagram to several tunnels in turn: count it once.
        if (!(last_counted_mac1_ == mac1)) {
            ++count_;
            last_counted_mac1_ = mac1;
        }
        if (count_ <= limit_) return TunnResult::done();
        cookie = cookie_for(src, now);
    }
    Mac16 mac2 = blake2s_mac16(cookie, msg.first(mac2_off));
    if (equal_ct(mac2.data(), msg.data() + mac2_off, 16)) return TunnResult::done();

    if (dst.size() < kCookieReplySize)
        return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    uint8_t* out = dst.data();
    memset(out, 0, kCookieReplySize);
    out[0] = kCookieReply;
    memcpy(out + kCookieReceiver, msg.data() + 4, 4);  // the sender index of both handshake kinds
    std::array<uint8_t, 24> nonce;
    random_bytes(nonce);
    memcpy(out + kCookieNonce, nonce.data(), nonce.size());
    xaead_seal(out + kCookieSealed, cookie_key_, nonce, cookie, mac1);
    wipe(cookie);
    return TunnResult::network(dst.first(kCookieReplySize));
}

}  // namespace vq::wg::noise
