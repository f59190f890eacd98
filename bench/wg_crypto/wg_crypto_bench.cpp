// Transport throughput of the engine on one core: encapsulate + decapsulate of
// 1,400-byte packets, against bare ChaCha20-Poly1305 seal + open of the same buffers in
// the same run, once with libsodium and once with OpenSSL's EVP interface (the engine
// uses whichever is faster). Prints all three and the ratios. Then X25519, the cost of
// every handshake: libsodium against OpenSSL on the same keys, public keys from private
// ones and shared secrets, alternating, three rounds each.
//
//   bench_wg_crypto [seconds per measurement, default 2]

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wireguard/noise/tunnel.h"

using namespace vq::wg::noise;
using Clock = std::chrono::steady_clock;

namespace {
constexpr size_t kPacket = 1400;

template <typename F>
double gbits_per_s(double seconds, F&& step) {
    // Warm up, then run whole batches until the time is up.
    for (int i = 0; i < 2000; ++i) step();
    uint64_t n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    auto now = start;
    while (now < end) {
        for (int i = 0; i < 1000; ++i) step();
        n += 1000;
        now = Clock::now();
    }
    double secs = std::chrono::duration<double>(now - start).count();
    return double(n) * kPacket * 8 / secs / 1e9;
}
// Microseconds per operation, over 64 key pairs taken in turn.
template <typename F>
double us_per_op(double seconds, F&& op) {
    for (int i = 0; i < 64; ++i) op(i);
    uint64_t n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    auto now = start;
    while (now < end) {
        for (int i = 0; i < 64; ++i) op(i);
        n += 64;
        now = Clock::now();
    }
    return std::chrono::duration<double, std::micro>(now - start).count() / double(n);
}

bool x25519_rounds(double seconds) {
    std::vector<Key32> priv(64), pub(64);
    for (size_t i = 0; i < priv.size(); ++i) {
        priv[i] = x25519_random_private();
        pub[i] = x25519_public_from_private(x25519_random_private());
    }
    struct Impl {
        X25519Impl impl;
        const char* name;
        std::vector<double> base, shared;
    };
    Impl impls[] = {{X25519Impl::Sodium, "libsodium", {}, {}},
                    {X25519Impl::OpenSsl, "OpenSSL EVP", {}, {}}};
    bool ok = true;
    Key32 sink{};
    for (int round = 0; round < 3; ++round) {
        for (auto& m : impls) {
            m.base.push_back(us_per_op(
                seconds / 4, [&](int i) { sink[0] ^= x25519_public_with(m.impl, priv[i])[0]; }));
            m.shared.push_back(us_per_op(seconds / 4, [&](int i) {
                Key32 out;
                ok &= x25519_with(m.impl, out, priv[i], pub[(i + 1) % 64]);
                sink[0] ^= out[0];
            }));
        }
    }
    // OpenSSL at its best: our private keys imported once, as a cached static key would be.
    std::vector<EVP_PKEY*> imported;
    for (const auto& k : priv)
        imported.push_back(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), 32));
    std::vector<double> kept;
    for (int round = 0; round < 3; ++round) {
        kept.push_back(us_per_op(seconds / 4, [&](int i) {
            EVP_PKEY* peer =
                EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub[(i + 1) % 64].data(), 32);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(imported[i], nullptr);
            Key32 out;
            size_t len = out.size();
            ok &= ctx && peer && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
            sink[0] ^= out[0];
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(peer);
        }));
    }
    for (EVP_PKEY* k : imported) EVP_PKEY_free(k);
    printf("X25519, microseconds per operation, best and worst of 3 rounds:\n");
    for (auto& m : impls) {
        auto [b0, b1] = std::minmax_element(m.base.begin(), m.base.end());
        auto [s0, s1] = std::minmax_element(m.shared.begin(), m.shared.end());
        printf("  %-12s public from private %6.1f .. %6.1f   shared secret %6.1f .. %6.1f%s\n",
               m.name, *b0, *b1, *s0, *s1, m.impl == kX25519 ? "   (in use)" : "");
    }
    auto [k0, k1] = std::minmax_element(kept.begin(), kept.end());
    printf("  %-12s shared secret, private key imported once           %6.1f .. %6.1f\n",
           "OpenSSL EVP", *k0, *k1);
    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    printf("ratio OpenSSL/libsodium time: public %.3f, shared %.3f\n",
           best(impls[1].base) / best(impls[0].base),
           best(impls[1].shared) / best(impls[0].shared));
    // Keeps the results alive.
    [[maybe_unused]] volatile uint8_t keep = sink[0];
    if (!ok) fprintf(stderr, "an X25519 operation failed\n");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    crypto_init();
    Key32 ka = x25519_random_private(), kb = x25519_random_private();
    Tunnel a(ka, x25519_public_from_private(kb), std::nullopt, std::nullopt, 1);
    Tunnel b(kb, x25519_public_from_private(ka), std::nullopt, std::nullopt, 2);
    std::vector<uint8_t> m1(2048), m2(2048), m3(2048);
    auto init = a.format_handshake_initiation(m1, true);
    auto resp = b.decapsulate(nullptr, init.packet, m2);
    auto ka_msg = a.decapsulate(nullptr, resp.packet, m3);
    if (b.decapsulate(nullptr, ka_msg.packet, m1).kind != TunnResult::Kind::Done) {
        fprintf(stderr, "handshake failed\n");
        return 1;
    }

    std::vector<uint8_t> packet(kPacket, 0x5A);
    packet[0] = 0x45;
    packet[2] = kPacket >> 8;
    packet[3] = kPacket & 0xFF;
    std::vector<uint8_t> wire(kPacket + 64), plain(kPacket + 64);
    bool ok = true;
    double ours = gbits_per_s(seconds, [&] {
        auto e = a.encapsulate(packet, wire);
        auto d = b.decapsulate(nullptr, e.packet, plain);
        ok &= d.kind == TunnResult::Kind::WriteToTunnelV4;
    });

    Key32 key = x25519_random_private();
    uint8_t nonce[12] = {};
    uint64_t counter = 0;
    double bare = gbits_per_s(seconds, [&] {
        ++counter;
        memcpy(nonce + 4, &counter, 8);
        unsigned long long mac_len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            wire.data() + 16, wire.data() + 16 + kPacket, &mac_len, packet.data(), kPacket, nullptr,
            0, nullptr, nonce, key.data());
        ok &= crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                  plain.data(), nullptr, wire.data() + 16, kPacket, wire.data() + 16 + kPacket,
                  nullptr, 0, nonce, key.data()) == 0;
    });
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    ok &= EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
          EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1;
    double evp = gbits_per_s(seconds, [&] {
        ++counter;
        memcpy(nonce + 4, &counter, 8);
        int len = 0;
        ok &= EVP_EncryptInit_ex(enc, nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(enc, wire.data() + 16, &len, packet.data(), kPacket) == 1 &&
              EVP_EncryptFinal_ex(enc, wire.data() + 16 + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, wire.data() + 16 + kPacket) == 1;
        ok &=
            EVP_DecryptInit_ex(dec, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(dec, plain.data(), &len, wire.data() + 16, kPacket) == 1 &&
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, wire.data() + 16 + kPacket) == 1 &&
            EVP_DecryptFinal_ex(dec, plain.data() + len, &len) == 1;
    });
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    if (!ok) {
        fprintf(stderr, "a packet did not survive the round trip\n");
        return 1;
    }
    printf("engine encapsulate+decapsulate, 1400-byte packets, one core: %.2f Gbit/s\n", ours);
    printf("bare libsodium ChaCha20-Poly1305 seal+open, same buffers:    %.2f Gbit/s\n", bare);
    printf("bare OpenSSL EVP ChaCha20-Poly1305 seal+open, same buffers:  %.2f Gbit/s\n", evp);
    printf("ratio engine/best bare: %.3f (target >= 0.8)\n", ours / std::max(bare, evp));
    printf("ratio OpenSSL/libsodium: %.3f\n", evp / bare);
    return x25519_rounds(seconds) ? 0 : 1;
}
