#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace vq::wg::noise {
namespace {

// A failing primitive here means a broken installation, not bad input: there is
// no meaningful way to continue the protocol, so stop loudly.
[[noreturn]] void fatal(const char* what) {
    fprintf(stderr, "wireguard crypto: %s\n", what);
    std::abort();
}

// The handshake hashes a few dozen short inputs per message: the algorithms are fetched
// once, and each thread keeps its contexts, so no call pays for a provider lookup.
EVP_MAC* fetch_mac(const char* name) {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
    if (!m) fatal(name);
    return m;
}
EVP_MAC* blake2s_mac_alg() {
    static EVP_MAC* mac = fetch_mac("BLAKE2SMAC");
    return mac;
}
EVP_MAC* hmac_alg() {
    static EVP_MAC* mac = fetch_mac("HMAC");
    return mac;
}
const EVP_MD* blake2s_md() {
    static EVP_MD* md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
        if (!m) fatal("BLAKE2s-256 unavailable");
        return m;
    }();
    return md;
}

struct HashContexts {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(blake2s_mac_alg());
    EVP_MAC_CTX* hmac = [] {
        EVP_MAC_CTX* c = EVP_MAC_CTX_new(hmac_alg());
        char digest_name[] = "BLAKE2S-256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end()};
        if (c && EVP_MAC_CTX_set_params(c, params) != 1) {
            EVP_MAC_CTX_free(c);
            c = nullptr;
        }
        return c;
    }();
    HashContexts() {
        if (!digest || !keyed || !hmac) fatal("hash contexts");
    }
    ~HashContexts() {
        EVP_MD_CTX_free(digest);
        EVP_MAC_CTX_free(keyed);
        EVP_MAC_CTX_free(hmac);
    }
    HashContexts(const HashContexts&) = delete;
    HashContexts& operator=(const HashContexts&) = delete;
};
HashContexts& hash_contexts() {
    thread_local HashContexts c;
    return c;
}

void keyed_blake2s(uint8_t* out, size_t out_len, std::span<const uint8_t> key,
                   std::span<const uint8_t> data) {
    EVP_MAC_CTX* ctx = hash_contexts().keyed;
    size_t size = out_len;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_end()};
    size_t written = 0;
    if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx, out, &written, out_len) != 1 || written != out_len) {
        fatal("keyed BLAKE2s");
    }
}

// --- X25519 through OpenSSL's EVP interface ------------------------------------------
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Key32 openssl_public(const Key32& priv) {
    Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    Key32 pub{};
    size_t len = pub.size();
    if (!k || EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != pub.size())
        fatal("X25519 public key");
    return pub;
}

bool openssl_shared(Key32& out, const Key32& priv, const Key32& pub) {
    Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
    if (!mine || !theirs) fatal("X25519 keys");
    PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 0) != 1)
        fatal("X25519 derive");
    size_t len = out.size();
    // OpenSSL refuses an all-zero result, as libsodium does; the refusal leaves an
    // entry in the thread's error queue that nobody else would take.
    bool ok = EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
    if (!ok) {
        ERR_clear_error();
        sodium_memzero(out.data(), out.size());
    }
    return ok;
}

}  // namespace

void crypto_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) fatal("sodium_init");
        (void)blake2s_mac_alg();
        (void)hmac_alg();
        (void)blake2s_md();
    });
}

// Both take about as long on the machines we measured (bench/wg_crypto); libsodium's
// needs no allocation per call.
const X25519Impl kX25519 = X25519Impl::Sodium;

Key32 x25519_public_with(X25519Impl impl, const Key32& priv) {
    if (impl == X25519Impl::OpenSsl) return openssl_public(priv);
    Key32 pub{};
    crypto_scalarmult_base(pub.data(), priv.data());
    return pub;
}

bool x25519_with(X25519Impl impl, Key32& out, const Key32& priv, const Key32& pub) {
    if (impl == X25519Impl::OpenSsl) return openssl_shared(out, priv, pub);
    if (crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0) return true;
    sodium_memzero(out.data(), out.size());
    return false;
}

Key32 x25519_public_from_private(const Key32& priv) {
    return x25519_public_with(kX25519, priv);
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
    return x25519_with(kX25519, out, priv, pub);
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
// One context per thread and direction. A context keeps its key from one message to
// the next while the key stays the same (one peer's stream), so only the nonce is set
// afresh: keying and OpenSSL's parameter look-ups are a good part of a small message's
// cost. The tag goes in and out through prepared parameters for the same reason.
//
// Where the library allows it, the nonce of a keyed context is set as a parameter (the
// whole 12 bytes as the "fixed" part of the nonce) instead of through a new cipher
// start: the start asks the cipher for its nonce length through a parameter look-up
// first, and opening then sets the nonce and the expected tag in one call. Each thread
// checks once that this gives what libsodium gives, and otherwise starts the cipher for
// every message as before.
struct EvpAead {
    struct Side {
        EVP_CIPHER_CTX* ctx = nullptr;
        Key32 key{};         // the key `ctx` holds, while `keyed`
        bool keyed = false;  // false until a message went through with `key`
    };
    Side seal, open;
    bool nonce_by_param = false;
    EvpAead() {
        seal.ctx = EVP_CIPHER_CTX_new();
        open.ctx = EVP_CIPHER_CTX_new();
        if (!seal.ctx || !open.ctx ||
            EVP_EncryptInit_ex(seal.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
            EVP_DecryptInit_ex(open.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) {
            EVP_CIPHER_CTX_free(seal.ctx);
            EVP_CIPHER_CTX_free(open.ctx);
            seal.ctx = open.ctx = nullptr;
        }
    }
    ~EvpAead() {
        EVP_CIPHER_CTX_free(seal.ctx);
        EVP_CIPHER_CTX_free(open.ctx);
        sodium_memzero(seal.key.data(), seal.key.size());
        sodium_memzero(open.key.data(), open.key.size());
    }
    EvpAead(const EvpAead&) = delete;
    EvpAead& operator=(const EvpAead&) = delete;
};

// Whether two keys are equal, in time that does not depend on where they differ
// (libsodium's compare is several times slower, and this runs for every message).
bool same_key(const Key32& a, const Key32& b) {
    uint64_t diff = 0;
    for (size_t i = 0; i < a.size(); i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

// Starts a message on `side`: the nonce always, the key only where the context holds
// another. The side counts as unkeyed until the message has gone through. With
// `by_param`, a context that holds the key takes the nonce as a parameter, and for
// opening the expected `tag` in the same call (`tag_set` then says so).
bool evp_start(EvpAead::Side& side, bool encrypt, const Key32& key,
               const std::array<uint8_t, 12>& nonce, bool by_param, uint8_t* tag, bool& tag_set) {
    tag_set = false;
    const uint8_t* k = key.data();
    if (side.keyed && same_key(side.key, key)) {
        k = nullptr;
        if (by_param) {
            side.keyed = false;
            std::array<uint8_t, 12> n = nonce;
            OSSL_PARAM p[3] = {
                OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, n.data(),
                                                  n.size()),
                tag ? OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen)
                    : OSSL_PARAM_construct_end(),
                OSSL_PARAM_construct_end()};
            if (EVP_CIPHER_CTX_set_params(side.ctx, p) != 1) return false;
            tag_set = tag != nullptr;
            return true;
        }
    }
    side.keyed = false;
    int ok = encrypt ? EVP_EncryptInit_ex(side.ctx, nullptr, nullptr, k, nonce.data())
                     : EVP_DecryptInit_ex(side.ctx, nullptr, nullptr, k, nonce.data());
    return ok == 1;
}

void evp_keyed(EvpAead::Side& side, const Key32& key) {
    if (side.keyed) return;
    side.key = key;
    side.keyed = true;
}

bool evp_tag(EVP_CIPHER_CTX* c, uint8_t* tag, bool get) {
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen),
                       OSSL_PARAM_construct_end()};
    return (get ? EVP_CIPHER_CTX_get_params(c, p) : EVP_CIPHER_CTX_set_params(c, p)) == 1;
}

int int_len(size_t n) {
    return static_cast<int>(n);
}

// One message through a context; false where OpenSSL failed (nothing usable in `out`).
bool evp_seal(EvpAead::Side& side, bool by_param, uint8_t* out, const Key32& key,
              const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> plain,
              std::span<const uint8_t> aad) {
    EVP_CIPHER_CTX* c = side.ctx;
    int len = 0;
    bool tag_set = false;
    uint8_t* tag = out + plain.size();
    if (c && evp_start(side, true, key, nonce, by_param, nullptr, tag_set) &&
        (aad.empty() ||
         EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int_len(aad.size())) == 1) &&
        (plain.empty() ||
         EVP_EncryptUpdate(c, out, &len, plain.data(), int_len(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(c, tag, &len) == 1 && evp_tag(c, tag, true)) {
        evp_keyed(side, key);
        return true;
    }
    return false;
}

// The tag is checked by the final step; a message that fails leaves `out` holding
// unauthenticated bytes, which the caller never uses. A forged message still leaves the
// context holding `key`: the final step ends a message whatever its tag.
bool evp_open(EvpAead::Side& side, bool by_param, uint8_t* out, const Key32& key,
              const std::array<uint8_t, 12>& nonce, std::span<const uint8_t> sealed,
              std::span<const uint8_t> aad) {
    EVP_CIPHER_CTX* c = side.ctx;
    size_t n = sealed.size() - kTagLen;
    int len = 0;
    uint8_t tag[kTagLen];
    std::memcpy(tag, sealed.data() + n, kTagLen);
    bool tag_set = false;
    if (!evp_start(side, false, key, nonce, by_param, tag, tag_set)) return false;
    if (!(aad.empty() ||
          EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int_len(aad.size())) == 1) ||
        !(n == 0 || EVP_DecryptUpdate(c, out, &len, sealed.data(), int_len(n)) == 1) ||
        (!tag_set && !evp_tag(c, tag, false)))
        return false;
    bool ok = EVP_DecryptFinal_ex(c, out + n, &len) == 1;
    evp_keyed(side, key);
    return ok;
}

// Whether a keyed context takes its next nonce as a parameter correctly: messages under
// one key, each with a new nonce, sealed and opened (a forged one among them) as
// libsodium does. The contexts are left unkeyed.
bool nonce_param_works(EvpAead& a) {
    if (!a.seal.ctx || !a.open.ctx) return false;
    Key32 key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(7 * i + 1);
    std::array<uint8_t, 100> plain{};
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
    std::array<uint8_t, 2> aad{0x01, 0x02};
    bool ok = true;
    for (uint64_t counter = 1; ok && counter <= 3; ++counter) {
        auto nonce = transport_nonce(counter);
        std::array<uint8_t, plain.size() + kTagLen> want{}, got{};
        std::array<uint8_t, plain.size()> back{};
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            want.data(), want.data() + plain.size(), nullptr, plain.data(), plain.size(),
            aad.data(), aad.size(), nullptr, nonce.data(), key.data());
        ok = evp_seal(a.seal, true, got.data(), key, nonce, plain, aad) && got == want;
        got.back() ^= 1;
        ok = ok && !evp_open(a.open, true, back.data(), key, nonce, got, aad);
        got.back() ^= 1;
        ok = ok && evp_open(a.open, true, back.data(), key, nonce, got, aad) && back == plain;
    }
    a.seal.keyed = a.open.keyed = false;
    return ok;
}

EvpAead& evp_aead() {
    thread_local EvpAead a;
    thread_local bool checked = (a.nonce_by_param = nonce_param_works(a), true);
    (void)checked;
    return a;
}

}  // namespace

void aead_seal_ietf(uint8_t* out, const Key32& key, const std::array<uint8_t, 12>& nonce,
                    std::span<const uint8_t> plain, std::span<const uint8_t> aad) {
    EvpAead& a = evp_aead();
    if (evp_seal(a.seal, a.nonce_by_param, out, key, nonce, plain, aad)) return;
    unsigned long long mac_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        out, out + plain.size(), &mac_len, plain.data(), plain.size(), aad.data(), aad.size(),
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
    EvpAead& a = evp_aead();
    if (a.open.ctx) return evp_open(a.open, a.nonce_by_param, out, key, nonce, sealed, aad);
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
    EVP_MD_CTX* ctx = hash_contexts().digest;
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, h.data(), &len) != 1 || len != h.size()) {
        fatal("BLAKE2s-256");
    }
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
    Hash32 out{};
    EVP_MAC_CTX* ctx = hash_contexts().hmac;  // its digest is set once
    // A null key would mean "the previous key again" to a context in reuse.
    static const uint8_t kNoKey = 0;
    const uint8_t* k = key.empty() ? &kNoKey : key.data();
    size_t written = 0;
    if (EVP_MAC_init(ctx, k, key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, a.data(), a.size()) != 1 ||
        EVP_MAC_update(ctx, b.data(), b.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1 || written != out.size()) {
        fatal("HMAC-BLAKE2s");
    }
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
