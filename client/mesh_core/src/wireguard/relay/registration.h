#pragma once
// Proven registration with a personal relay. Public keys are no secret, so a bare
// registration frame naming a key cannot be trusted: anyone could move a victim's
// relayed frames to an address of their own. A registration therefore completes only
// with a proof of the private key, bound to where the client receives:
//
//   client -> relay  0x81 registration  key = client key                 (37 bytes)
//   relay -> client  0x82 challenge     key = relay static key, cookie   (53 bytes)
//   client -> relay  0x83 proof         key = client key, cookie, mac    (69 bytes)
//
//   cookie = BLAKE2s-MAC-128(relay secret, client key || source)
//   mac    = BLAKE2s-MAC-128(K, client key || relay key || cookie)
//   K      = BLAKE2s-256(label || X25519(client static, relay static))
//
// The source is the UDP address the registration came from, or the id of the TCP 443
// connection it came over. The relay keeps no state per client: the cookie carries it,
// under a secret that changes every 2 minutes (a cookie is good for 2 to 4 minutes). A
// cookie only reaches a client that receives at the address it registers, and a proof
// seen on the wire is useless from any other source. Refusals are silent.
//
// No I/O: the relay side and the client side take frames and `now` and return frames.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>

#include "vq/common/clock.h"
#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"

namespace vq::wg::relay {

inline constexpr uint8_t kChallenge = 0x82;  // relay -> client
inline constexpr uint8_t kProof = 0x83;      // client -> relay

inline constexpr size_t kCookieLen = 16;
inline constexpr size_t kProofMacLen = 16;
inline constexpr size_t kChallengeLen = 37 + kCookieLen;             // 53
inline constexpr size_t kProofLen = 37 + kCookieLen + kProofMacLen;  // 69

using Challenge = std::array<uint8_t, kChallengeLen>;
using Proof = std::array<uint8_t, kProofLen>;
using Cookie = std::array<uint8_t, kCookieLen>;

// Where a registration arrives: a UDP source address or a TCP 443 connection id.
using RegistrationSource = std::variant<vq::net::SockAddr, uint64_t>;

// The relay's side. Not thread-safe: the forwarding table's lock guards it.
class RegistrationGate {
  public:
    static constexpr std::chrono::seconds kSecretLife{120};
    // Challenges answered per second at most, with a burst allowance: a spoofed source
    // cannot turn the relay into a reflector of any volume.
    static constexpr double kChallengesPerSec = 50;
    static constexpr double kChallengeBurst = 100;

    RegistrationGate(const Key32& private_key, Instant now);
    ~RegistrationGate();
    RegistrationGate(const RegistrationGate&) = delete;
    RegistrationGate& operator=(const RegistrationGate&) = delete;

    const Key32& public_key() const { return public_key_; }

    // The challenge for `client` registering from `source`; nothing while the rate
    // limit is spent. The caller has already checked that the key may register.
    std::optional<Challenge> challenge(const Key32& client, const RegistrationSource& source,
                                       Instant now);
    // The client key that a proof frame proves for `source`; nothing for a malformed
    // frame, a cookie that is not current or not for this source, or a wrong MAC.
    std::optional<Key32> verify(std::span<const uint8_t> frame, const RegistrationSource& source,
                                Instant now);

  private:
    void rotate(Instant now);
    Cookie cookie(const std::array<uint8_t, 32>& secret, const Key32& client,
                  const RegistrationSource& source) const;
    std::optional<std::array<uint8_t, 32>> proof_key(const Key32& client);

    Key32 private_key_{};
    Key32 public_key_{};
    std::array<uint8_t, 32> secret_{};
    std::array<uint8_t, 32> previous_{};
    Instant rotated_at_;
    double tokens_ = kChallengeBurst;
    Instant refilled_at_;
    // Proof keys by client key, so a flood of bad proofs costs no Diffie-Hellman each.
    std::unordered_map<Key32, std::array<uint8_t, 32>, Key32Hash> proof_keys_;
};

// The client's side: answers its relay's challenges.
class RegistrationProver {
  public:
    explicit RegistrationProver(const Key32& private_key);
    ~RegistrationProver();
    RegistrationProver(const RegistrationProver&) = delete;
    RegistrationProver& operator=(const RegistrationProver&) = delete;

    const Key32& public_key() const { return public_key_; }
    // The proof answering a challenge frame; nothing for a malformed frame or a relay
    // key that gives no shared secret.
    std::optional<Proof> answer(std::span<const uint8_t> challenge);

  private:
    Key32 private_key_{};
    Key32 public_key_{};
    // The last relay's key and the proof key derived for it.
    std::optional<std::pair<Key32, std::array<uint8_t, 32>>> cached_;
};

// A challenge frame: exactly 53 bytes, type 0x82, length field 48.
bool is_challenge(std::span<const uint8_t> frame);
// A proof frame: exactly 69 bytes, type 0x83, length field 64.
bool is_proof(std::span<const uint8_t> frame);

}  // namespace vq::wg::relay
