#include "wireguard/relay/registration.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "wireguard/noise/crypto.h"
#include "wireguard/relay/relay_frame.h"

namespace vq::wg::relay {

namespace {

namespace crypto = vq::wg::noise;
using Secret = std::array<uint8_t, 32>;

constexpr std::string_view kProofLabel = "corvane relay registration v1";
constexpr size_t kMaxProofKeys = 1024;

void put_be(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// Header and key of a keyed frame whose body is `body_len` bytes.
void write_head(uint8_t* out, uint8_t type, size_t body_len, const Key32& key) {
    out[0] = type;
    put_be(out + 1, body_len, 4);
    std::memcpy(out + kHeaderLen, key.data(), kKeyLen);
}

bool exact_frame(std::span<const uint8_t> f, uint8_t type, size_t len) {
    return f.size() == len && f[0] == type && frame_body_len(f) == len - kHeaderLen;
}

Key32 key_of(std::span<const uint8_t> frame) {
    Key32 k;
    std::memcpy(k.data(), frame.data() + kHeaderLen, k.size());
    return k;
}

// The bytes a cookie binds besides the key: the whole UDP address (family, address,
// port, and the IPv6 scope), or the TCP connection id. A tag keeps the two apart.
size_t source_bytes(const RegistrationSource& source, uint8_t out[32]) {
    if (const auto* id = std::get_if<uint64_t>(&source)) {
        out[0] = 'T';
        put_be(out + 1, *id, 8);
        return 9;
    }
    const auto& a = std::get<vq::net::SockAddr>(source);
    size_t n = 0;
    out[n++] = 'U';
    if (a.is_v4()) {
        out[n++] = 4;
        put_be(out + n, a.v4_host(), 4);
        n += 4;
    } else if (a.is_v6()) {
        out[n++] = 6;
        in6_addr v6 = a.v6_addr();
        std::memcpy(out + n, v6.s6_addr, 16);
        n += 16;
        put_be(out + n, a.scope_id(), 4);
        n += 4;
    } else {
        out[n++] = 0;
    }
    put_be(out + n, a.empty() ? 0 : a.port(), 2);
    return n + 2;
}

std::optional<Secret> derive_proof_key(const Key32& private_key, const Key32& other) {
    Key32 shared;
    if (!crypto::x25519(shared, private_key, other)) return std::nullopt;
    auto label =
        std::span(reinterpret_cast<const uint8_t*>(kProofLabel.data()), kProofLabel.size());
    Secret k = crypto::blake2s(label, shared);
    crypto::wipe(shared);
    return k;
}

crypto::Mac16 proof_mac(const Secret& k, const Key32& client, const Key32& relay_key,
                        std::span<const uint8_t> cookie) {
    std::array<uint8_t, 32 + 32 + kCookieLen> data;
    std::memcpy(data.data(), client.data(), 32);
    std::memcpy(data.data() + 32, relay_key.data(), 32);
    std::memcpy(data.data() + 64, cookie.data(), kCookieLen);
    return crypto::blake2s_mac16(k, data);
}

}  // namespace

bool is_challenge(std::span<const uint8_t> frame) {
    return exact_frame(frame, kChallenge, kChallengeLen);
}

bool is_proof(std::span<const uint8_t> frame) {
    return exact_frame(frame, kProof, kProofLen);
}

// ---------------------------------------------------------------------------------
// Relay side.

RegistrationGate::RegistrationGate(const Key32& private_key, Instant now)
    : private_key_(private_key),
      public_key_(crypto::x25519_public_from_private(private_key)),
      rotated_at_(now),
      refilled_at_(now) {
    crypto::crypto_init();
    crypto::random_bytes(secret_);
    crypto::random_bytes(previous_);
}

RegistrationGate::~RegistrationGate() {
    crypto::wipe(private_key_);
    crypto::wipe(secret_);
    crypto::wipe(previous_);
    for (auto& [key, k] : proof_keys_) crypto::wipe(k);
}

void RegistrationGate::rotate(Instant now) {
    if (now - rotated_at_ < kSecretLife) return;
    // Secrets change on a fixed 2-minute grid, however rarely anyone asks, so no
    // cookie outlives two lifetimes. After two or more steps both secrets are stale.
    auto steps = (now - rotated_at_) / kSecretLife;
    if (steps >= 2) {
        crypto::random_bytes(previous_);
    } else {
        previous_ = secret_;
    }
    crypto::random_bytes(secret_);
    rotated_at_ += steps * kSecretLife;
}

Cookie RegistrationGate::cookie(const Secret& secret, const Key32& client,
                                const RegistrationSource& source) const {
    std::array<uint8_t, 32 + 32> data;
    std::memcpy(data.data(), client.data(), 32);
    size_t n = source_bytes(source, data.data() + 32);
    return crypto::blake2s_mac16(secret, std::span(data.data(), 32 + n));
}

std::optional<Challenge> RegistrationGate::challenge(const Key32& client,
                                                     const RegistrationSource& source,
                                                     Instant now) {
    if (now > refilled_at_) {
        double secs = std::chrono::duration<double>(now - refilled_at_).count();
        tokens_ = std::min(kChallengeBurst, tokens_ + secs * kChallengesPerSec);
        refilled_at_ = now;
    }
    if (tokens_ < 1) return std::nullopt;
    tokens_ -= 1;
    rotate(now);
    Challenge out;
    write_head(out.data(), kChallenge, kChallengeLen - kHeaderLen, public_key_);
    Cookie c = cookie(secret_, client, source);
    std::memcpy(out.data() + kMinKeyedFrame, c.data(), c.size());
    return out;
}

std::optional<std::array<uint8_t, 32>> RegistrationGate::proof_key(const Key32& client) {
    if (auto it = proof_keys_.find(client); it != proof_keys_.end()) return it->second;
    auto k = derive_proof_key(private_key_, client);
    if (!k) return std::nullopt;
    if (proof_keys_.size() >= kMaxProofKeys) {
        for (auto& [key, old] : proof_keys_) crypto::wipe(old);
        proof_keys_.clear();
    }
    proof_keys_.emplace(client, *k);
    return k;
}

std::optional<Key32> RegistrationGate::verify(std::span<const uint8_t> frame,
                                              const RegistrationSource& source, Instant now) {
    if (!is_proof(frame)) return std::nullopt;
    rotate(now);
    Key32 client = key_of(frame);
    std::span<const uint8_t> got_cookie = frame.subspan(kMinKeyedFrame, kCookieLen);
    std::span<const uint8_t> got_mac = frame.subspan(kMinKeyedFrame + kCookieLen, kProofMacLen);

    // Both cookies are computed and compared whatever the first comparison says.
    Cookie current = cookie(secret_, client, source);
    Cookie earlier = cookie(previous_, client, source);
    bool fresh = crypto::equal_ct(current.data(), got_cookie.data(), kCookieLen);
    bool recent = crypto::equal_ct(earlier.data(), got_cookie.data(), kCookieLen);
    if (!(fresh | recent)) return std::nullopt;

    auto k = proof_key(client);
    if (!k) return std::nullopt;
    crypto::Mac16 want = proof_mac(*k, client, public_key_, got_cookie);
    if (!crypto::equal_ct(want.data(), got_mac.data(), kProofMacLen)) return std::nullopt;
    return client;
}

// ---------------------------------------------------------------------------------
// Client side.

RegistrationProver::RegistrationProver(const Key32& private_key)
    : private_key_(private_key), public_key_(crypto::x25519_public_from_private(private_key)) {
    crypto::crypto_init();
}

RegistrationProver::~RegistrationProver() {
    crypto::wipe(private_key_);
    if (cached_) crypto::wipe(cached_->second);
}

std::optional<Proof> RegistrationProver::answer(std::span<const uint8_t> challenge) {
    if (!is_challenge(challenge)) return std::nullopt;
    Key32 relay_key = key_of(challenge);
    if (!cached_ || cached_->first != relay_key) {
        auto k = derive_proof_key(private_key_, relay_key);
        if (!k) return std::nullopt;
        if (cached_) crypto::wipe(cached_->second);
        cached_ = std::make_pair(relay_key, *k);
    }
    std::span<const uint8_t> got_cookie = challenge.subspan(kMinKeyedFrame, kCookieLen);
    Proof out;
    write_head(out.data(), kProof, kProofLen - kHeaderLen, public_key_);
    std::memcpy(out.data() + kMinKeyedFrame, got_cookie.data(), kCookieLen);
    crypto::Mac16 mac = proof_mac(cached_->second, public_key_, relay_key, got_cookie);
    std::memcpy(out.data() + kMinKeyedFrame + kCookieLen, mac.data(), kProofMacLen);
    return out;
}

}  // namespace vq::wg::relay
