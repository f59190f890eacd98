#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vq::wg::noise {
namespace {

// A failing primitive here means a broken installation, not bad input: there is
// no meaningful way to continue the protocol, so stop loudly.
[[noreturn]] void fatal(const char* what) {
    fprintf(stderr, "wireguard crypto: %s\n", what);
    std::abort();
}

EVP_MAC* blake2s_mac_alg() {
    static EVP_MAC* mac = [] {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
        if (!m) fatal("BLAKE2SMAC unavailable");
        return m;
    }();
    return mac;
}

void keyed_blake2s(uint8_t* out, size_t out_len, std::span<const uint8_t> key,
                   std::span<const uint8_t> data) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2s_mac_alg());
    if (!ctx) fatal("EVP_MAC_CTX_new");
    size_t size = out_len;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_end()};
    size_t written = 0;
    if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx, out, &written, out_len) != 1 || written != out_len) {
        EVP_MAC_CTX_free(ctx);
        fatal("keyed BLAKE2s");
    }
    EVP_MAC_CTX_free(ctx);
}

}  // namespace

void crypto_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) fatal("sodium_init");
        (void)blake2s_mac_alg();
    });
}

Key32 x25519_public_from_private(const Key32& priv) {
    Key32 pub{};
    crypto_scalarmult_base(pub.data(), priv.data());
    return pub;
}

Key32 x25519_random_private() {
    Key32 k{};
    randombytes_buf(k.data(), k.size());
    // Clamp so the stored form matches what other tools show for the same key.
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    return k;
}

Key32 generate_static_private_key() {
    crypto_init();
    Key32 tmp;
    randombytes_buf(tmp.data(), tmp.size());
    Key32 out = tmp;
    sodium_memzero(tmp.data(), tmp.size());
    return out;
}

Key32 static_public_key(const Key32& priv) {
    crypto_init();
    Key32 copy = priv;
    Key32 pub = x25519_public_from_private(copy);
    sodium_memzero(copy.data(), copy.size());
    return pub;
}

bool x25519(Key32& out, const Key32& priv, const Key32& pub) {
    return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

static std::array<uint8_t, 12> transport_nonce(uint64_t counter) {
    std::array<uint8_t, 12> n{};
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    return n;
}

namespace {

// ChaCha20-Poly1305 goes through OpenSSL, whose vector code seals and opens about half
// as fast again as libsodium's on the machines we measured (bench/wg_crypto compares
// the two on the same buffers); libsodium remains for a library without the cipher.
// One context per thread and direction, keyed afresh for every message.
struct EvpAead {
    EVP_CIPHER_CTX* seal = nullptr;
    EVP_CIPHER_CTX* open = nullptr;
    EvpAead() {
        seal = EVP_CIPHER_CTX_new();
        open = EVP_CIPHER_CTX_new();
        if (!seal || !open ||
            EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
            EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) {
            EVP_CIPHER_CTX_free(seal);
            EVP_CIPHER_CTX_free(open);
            seal = open = nullptr;
        }
    }
    ~EvpAead() {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
    }
    EvpAead(const EvpAead&) = delete;
    EvpAead& operator=(const EvpAead&) = delete;
};

EvpAead& evp_aead() {
    thread_local EvpAead a;
    return a;
}

int int_len(size_t n) {
    return static_cast<int>(n);
}

}  // namespace

void aead_seal_ietf(uint8_t* out, const Key32& key, const std::array<uint8_t, 12>& nonce,
                    std::span<const uint8_t> plain, std::span<const uint8_t> aad) {
    EVP_CIPHER_CTX* c = evp_aead().seal;
    int len = 0;
    uint8_t* tag = out + plain.size();
    if (c && EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        (aad.empty() ||
         EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int_len(aad.size())) == 1) &&
        (plain.empty() ||
         EVP_EncryptUpdate(c, out, &len, plain.data(), int_len(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(c, tag, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int_len(kTagLen), tag) == 1)
        return;
    unsigned long long mac_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, tag, &mac_len, plain.data(),
                                                       plain.size(), aad.data(), aad.size(),
                                                       nullptr, nonce.data(), key.data());
}

void aead_seal(uint8_t* out, const Key32& key, uint64_t counter, std::span<const uint8_t> plain,
               std::span<const uint8_t> aad) {
    aead_seal_ietf(out, key, transport_nonce(counter), plain, aad);
}

bool aead_open(uint8_t* out, const Key32& key, uint64_t counter, std::span<const uint8_t> sealed,
               std::span<const uint8_t> aad) {
    if (sealed.size() < kTagLen) return false;
    auto nonce = transport_nonce(counter);
    size_t n = sealed.size() - kTagLen;
    EVP_CIPHER_CTX* c = evp_aead().open;
    if (c) {
        // The tag is checked by the final step; a message that fails leaves `out` holding
        // unauthenticated bytes, which the caller never uses.
        int len = 0;
        uint8_t tag[kTagLen];
        std::memcpy(tag, sealed.data() + n, kTagLen);
        return EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
               (aad.empty() ||
                EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int_len(aad.size())) == 1) &&
               (n == 0 || EVP_DecryptUpdate(c, out, &len, sealed.data(), int_len(n)) == 1) &&
               EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int_len(kTagLen), tag) == 1 &&
               EVP_DecryptFinal_ex(c, out + n, &len) == 1;
    }
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
               out, nullptr, sealed.data(), n, sealed.data() + n, aad.data(), aad.size(),
               nonce.data(), key.data()) == 0;
}

void xaead_seal(uint8_t* out, const Key32& key, const std::array<uint8_t, 24>& nonce,
                std::span<const uint8_t> plain, std::span<const uint8_t> aad) {
    unsigned long long mac_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out, out + plain.size(), &mac_len, plain.data(), plain.size(), aad.data(), aad.size(),
        nullptr, nonce.data(), key.data());
}

bool xaead_open(uint8_t* out, const Key32& key, const std::array<uint8_t, 24>& nonce,
                std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
    if (sealed.size() < kTagLen) return false;
    size_t n = sealed.size() - kTagLen;
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
               out, nullptr, sealed.data(), n, sealed.data() + n, aad.data(), aad.size(),
               nonce.data(), key.data()) == 0;
}

Hash32 blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    Hash32 h{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, h.data(), &len) != 1 || len != h.size()) {
        EVP_MD_CTX_free(ctx);
        fatal("BLAKE2s-256");
    }
    EVP_MD_CTX_free(ctx);
    return h;
}

Mac16 blake2s_mac16(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Mac16 m{};
    keyed_blake2s(m.data(), m.size(), key, data);
    return m;
}

Hash32 blake2s_mac32(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Hash32 m{};
    keyed_blake2s(m.data(), m.size(), key, data);
    return m;
}

Hash32 hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> a,
                    std::span<const uint8_t> b) {
    static EVP_MAC* hmac = [] {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!m) fatal("HMAC unavailable");
        return m;
    }();
    Hash32 out{};
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
    if (!ctx) fatal("EVP_MAC_CTX_new");
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    size_t written = 0;
    if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx, a.data(), a.size()) != 1 ||
        EVP_MAC_update(ctx, b.data(), b.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1 || written != out.size()) {
        EVP_MAC_CTX_free(ctx);
        fatal("HMAC-BLAKE2s");
    }
    EVP_MAC_CTX_free(ctx);
    return out;
}

void kdf(Hash32* out, size_t n, const Hash32& chaining_key, std::span<const uint8_t> input) {
    Hash32 t0 = hmac_blake2s(chaining_key, input);
    uint8_t ctr = 1;
    Hash32 prev = hmac_blake2s(t0, std::span<const uint8_t>(&ctr, 1));
    out[0] = prev;
    for (size_t i = 1; i < n; ++i) {
        ctr = static_cast<uint8_t>(i + 1);
        prev = hmac_blake2s(t0, prev, std::span<const uint8_t>(&ctr, 1));
        out[i] = prev;
    }
    wipe(t0);
    wipe(prev);
}

void random_bytes(std::span<uint8_t> out) {
    randombytes_buf(out.data(), out.size());
}
uint32_t random_uniform(uint32_t upper) {
    return randombytes_uniform(upper);
}
void wipe(void* p, size_t n) {
    sodium_memzero(p, n);
}
bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n) {
    return sodium_memcmp(a, b, n) == 0;
}

}  // namespace vq::wg::noise
