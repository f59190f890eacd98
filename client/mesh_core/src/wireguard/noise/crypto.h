#pragma once
// Thin wrappers over libsodium (X25519, ChaCha20-Poly1305, XChaCha20-Poly1305)
// and OpenSSL 3 (BLAKE2s, keyed BLAKE2s, HMAC-BLAKE2s). Nothing here implements a
// cipher itself; the wrappers fix sizes and give the handshake code one vocabulary.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vq/common/hex.h"

namespace vq::wg::noise {

using Key32 = vq::Key32;
using Hash32 = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;

inline constexpr size_t kTagLen = 16;

// Must be called once before any other function here (idempotent, thread-safe).
void crypto_init();

// --- X25519 -------------------------------------------------------------------
// Two implementations are at hand; the functions below use kX25519, the faster on the
// machines we measured (bench/wg_crypto compares them on the same inputs). Both clamp
// the scalar and both refuse a result of all zeros (a low-order peer key).
enum class X25519Impl { Sodium, OpenSsl };
extern const X25519Impl kX25519;
Key32 x25519_public_with(X25519Impl impl, const Key32& priv);
[[nodiscard]] bool x25519_with(X25519Impl impl, Key32& out, const Key32& priv, const Key32& pub);

Key32 x25519_public_from_private(const Key32& priv);
// Fresh random private key, clamped so the stored form matches what other tools show.
Key32 x25519_random_private();
// A device's static private key: 32 bytes from the secure random source, kept as drawn
// (the scalar multiplication clamps). Safe to call before crypto_init.
Key32 generate_static_private_key();
// The public key of a static private key; safe to call before crypto_init.
Key32 static_public_key(const Key32& priv);
// False when the result would be the all-zero point (low-order peer key); `out` is
// then all zeros.
[[nodiscard]] bool x25519(Key32& out, const Key32& priv, const Key32& pub);

// --- ChaCha20-Poly1305 with the transport nonce layout (4 zero bytes, 64-bit LE counter)
// out must hold plain.size() + 16 bytes; in-place operation (out == plain.data()) is fine.
void aead_seal(uint8_t* out, const Key32& key, uint64_t counter, std::span<const uint8_t> plain,
               std::span<const uint8_t> aad);
// out must hold sealed.size() - 16 bytes. False on a bad tag or a too-short input.
[[nodiscard]] bool aead_open(uint8_t* out, const Key32& key, uint64_t counter,
                             std::span<const uint8_t> sealed, std::span<const uint8_t> aad);

// Raw IETF form with an explicit 12-byte nonce (for known-answer tests).
void aead_seal_ietf(uint8_t* out, const Key32& key, const std::array<uint8_t, 12>& nonce,
                    std::span<const uint8_t> plain, std::span<const uint8_t> aad);

// --- XChaCha20-Poly1305 (cookie replies) ------------------------------------------
void xaead_seal(uint8_t* out, const Key32& key, const std::array<uint8_t, 24>& nonce,
                std::span<const uint8_t> plain, std::span<const uint8_t> aad);
[[nodiscard]] bool xaead_open(uint8_t* out, const Key32& key, const std::array<uint8_t, 24>& nonce,
                              std::span<const uint8_t> sealed, std::span<const uint8_t> aad);

// --- BLAKE2s --------------------------------------------------------------------------
Hash32 blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// Keyed BLAKE2s with a 16-byte output (mac1 / mac2 / cookie values); key 1..32 bytes.
Mac16 blake2s_mac16(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Keyed BLAKE2s with a 32-byte output.
Hash32 blake2s_mac32(std::span<const uint8_t> key, std::span<const uint8_t> data);
Hash32 hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> a,
                    std::span<const uint8_t> b = {});

// HKDF as the handshake uses it: T0 = HMAC(ck, input), T1 = HMAC(T0, 0x1),
// Ti = HMAC(T0, T(i-1) || i). `n` outputs (1..3) are written to out[0..n).
void kdf(Hash32* out, size_t n, const Hash32& chaining_key, std::span<const uint8_t> input);

// --- misc -----------------------------------------------------------------------
void random_bytes(std::span<uint8_t> out);
uint32_t random_uniform(uint32_t upper);  // [0, upper)
void wipe(void* p, size_t n);
template <typename T>
void wipe(T& v) {
    wipe(&v, sizeof(v));
}
[[nodiscard]] bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace vq::wg::noise
