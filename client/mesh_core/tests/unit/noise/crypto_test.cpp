// Known-answer tests of the primitive wrappers the handshake and transport use.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "vq/common/hex.h"
#include "wireguard/noise/crypto.h"

using namespace vq::wg::noise;

namespace {
std::vector<uint8_t> hx(std::string_view s) {
    return *vq::from_hex(s);
}
Key32 key(std::string_view s) {
    Key32 k{};
    auto v = hx(s);
    std::copy(v.begin(), v.end(), k.begin());
    return k;
}
std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
std::vector<uint8_t> range(int from, int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(from + i));
    return v;
}
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";
}  // namespace

class CryptoKat : public ::testing::Test {
  protected:
    void SetUp() override { crypto_init(); }
};

// RFC 7748 sections 5.2 and 6.1, against each implementation and the one in use.
class X25519Kat : public ::testing::TestWithParam<X25519Impl> {
  protected:
    void SetUp() override { crypto_init(); }
};

TEST_P(X25519Kat, KnownAnswers) {
    const X25519Impl impl = GetParam();
    Key32 alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Key32 bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(vq::to_hex(x25519_public_with(impl, alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    Key32 bob_pub = x25519_public_with(impl, bob);
    EXPECT_EQ(vq::to_hex(bob_pub),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    Key32 shared{};
    ASSERT_TRUE(x25519_with(impl, shared, alice, bob_pub));
    EXPECT_EQ(vq::to_hex(shared),
              "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    // Section 5.2: scalars and u-coordinates with the bits that clamping and masking drop.
    struct Vector {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Vector vectors[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& v : vectors) {
        Key32 out{};
        ASSERT_TRUE(x25519_with(impl, out, key(v.scalar), key(v.u))) << v.scalar;
        EXPECT_EQ(vq::to_hex(out), v.out) << v.scalar;
    }
}

// Peer keys of small order give an all-zero result for every scalar: both
// implementations refuse each of them, and leave no secret behind in `out`.
TEST_P(X25519Kat, RefusesLowOrderPeerKeys) {
    const X25519Impl impl = GetParam();
    const char* low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (= 0)
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 (= 1)
        "0000000000000000000000000000000000000000000000000000000000000080",  // 0, top bit set
    };
    Key32 priv = x25519_random_private();
    for (const char* u : low_order) {
        Key32 out;
        out.fill(0xAA);
        EXPECT_FALSE(x25519_with(impl, out, priv, key(u))) << u;
        EXPECT_EQ(out, Key32{}) << u;
    }
    // The two agree on ordinary keys.
    Key32 other = x25519_random_private();
    Key32 a{}, b{};
    ASSERT_TRUE(x25519_with(impl, a, priv, x25519_public_from_private(other)));
    ASSERT_TRUE(x25519(b, other, x25519_public_with(impl, priv)));
    EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Impl, X25519Kat,
                         ::testing::Values(X25519Impl::Sodium, X25519Impl::OpenSsl),
                         [](const auto& info) {
                             return info.param == X25519Impl::Sodium ? "libsodium" : "OpenSSL";
                         });

// RFC 8439 section 2.8.2.
TEST_F(CryptoKat, ChaCha20Poly1305) {
    Key32 k{};
    auto kr = range(0x80, 32);
    std::copy(kr.begin(), kr.end(), k.begin());
    std::array<uint8_t, 12> nonce{0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    auto aad = hx("50515253c0c1c2c3c4c5c6c7");
    auto pt = bytes(kSunscreen);
    std::vector<uint8_t> out(pt.size() + 16);
    aead_seal_ietf(out.data(), k, nonce, pt, aad);
    EXPECT_EQ(
        vq::to_hex(out),
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
        "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
        "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
}

TEST_F(CryptoKat, TransportNonceRoundTripAndTamper) {
    Key32 k = x25519_random_private();
    auto pt = bytes("payload");
    std::vector<uint8_t> sealed(pt.size() + 16), back(pt.size());
    aead_seal(sealed.data(), k, 42, pt, {});
    ASSERT_TRUE(aead_open(back.data(), k, 42, sealed, {}));
    EXPECT_EQ(back, pt);
    EXPECT_FALSE(aead_open(back.data(), k, 43, sealed, {}));
    sealed[0] ^= 1;
    EXPECT_FALSE(aead_open(back.data(), k, 42, sealed, {}));
    EXPECT_FALSE(aead_open(back.data(), k, 42, std::span<const uint8_t>(sealed).first(15), {}));
}

// Each thread keeps its context keyed while the key stays the same: messages under
// keys that change back and forth, and a forged message among them, must come out as
// libsodium seals and opens them one by one.
TEST_F(CryptoKat, KeyKeptBetweenMessagesMatchesFreshKeying) {
    const Key32 k1 = x25519_random_private(), k2 = x25519_random_private();
    const Key32* order[] = {&k1, &k1, &k2, &k1, &k2, &k2, &k1};
    auto aad = hx("0102");
    for (size_t i = 0; i < std::size(order); ++i) {
        const Key32& k = *order[i];
        std::vector<uint8_t> pt(100 + 37 * i, static_cast<uint8_t>(i));
        std::vector<uint8_t> ours(pt.size() + 16), want(pt.size() + 16);
        aead_seal(ours.data(), k, i, pt, aad);
        auto nonce = std::array<uint8_t, 12>{};
        nonce[4] = static_cast<uint8_t>(i);
        unsigned long long n = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &n, pt.data(), pt.size(), aad.data(),
                                                  aad.size(), nullptr, nonce.data(), k.data());
        EXPECT_EQ(ours, want) << "message " << i;

        std::vector<uint8_t> back(pt.size());
        auto forged = ours;
        forged.back() ^= 0x80;
        EXPECT_FALSE(aead_open(back.data(), k, i, forged, aad)) << "message " << i;
        const Key32& other = &k == &k1 ? k2 : k1;
        EXPECT_FALSE(aead_open(back.data(), other, i, ours, aad)) << "message " << i;
        ASSERT_TRUE(aead_open(back.data(), k, i, ours, aad)) << "message " << i;
        EXPECT_EQ(back, pt);
    }
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
// One key for a long run, as one peer's stream has it: each message after the first
// only changes the nonce of the kept context. Forged and truncated messages and
// messages without additional data among them change nothing for the next ones.
TEST_F(CryptoKat, LongRunUnderOneKeyMatchesLibsodium) {
    const Key32 k = x25519_random_private();
    for (uint64_t i = 0; i < 40; ++i) {
        std::vector<uint8_t> aad;
        if (i % 3 != 0) aad = hx("0a0b0c");
        std::vector<uint8_t> pt((i * 97) % 1500, static_cast<uint8_t>(i));
        std::vector<uint8_t> ours(pt.size() + 16), want(pt.size() + 16);
        aead_seal(ours.data(), k, 1000 + i, pt, aad);
        auto nonce = std::array<uint8_t, 12>{};
        for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<uint8_t>((1000 + i) >> (8 * b));
        unsigned long long n = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(want.data(), &n, pt.data(), pt.size(), aad.data(),
                                                  aad.size(), nullptr, nonce.data(), k.data());
        ASSERT_EQ(ours, want) << "message " << i;

        std::vector<uint8_t> back(pt.size());
        auto forged = ours;
        forged[i % forged.size()] ^= 0x01;
        EXPECT_FALSE(aead_open(back.data(), k, 1000 + i, forged, aad)) << "message " << i;
        EXPECT_FALSE(aead_open(back.data(), k, 1001 + i, ours, aad)) << "message " << i;
        if (i % 5 == 0) {
            EXPECT_FALSE(aead_open(back.data(), k, 1000 + i,
                                   std::span<const uint8_t>(ours).first(ours.size() - 1), aad));
        }
        ASSERT_TRUE(aead_open(back.data(), k, 1000 + i, ours, aad)) << "message " << i;
        EXPECT_EQ(back, pt) << "message " << i;
    }
}

TEST_F(CryptoKat, XChaCha20Poly1305) {
    Key32 k{};
    auto kr = range(0x80, 32);
    std::copy(kr.begin(), kr.end(), k.begin());
    std::array<uint8_t, 24> nonce{};
    auto nr = range(0x40, 24);
    std::copy(nr.begin(), nr.end(), nonce.begin());
    auto aad = hx("50515253c0c1c2c3c4c5c6c7");
    auto pt = bytes(kSunscreen);
    std::vector<uint8_t> out(pt.size() + 16);
    xaead_seal(out.data(), k, nonce, pt, aad);
    EXPECT_EQ(
        vq::to_hex(out),
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
        "2f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369"
        "488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");
    std::vector<uint8_t> back(pt.size());
    ASSERT_TRUE(xaead_open(back.data(), k, nonce, out, aad));
    EXPECT_EQ(back, pt);
    out.back() ^= 0x80;
    EXPECT_FALSE(xaead_open(back.data(), k, nonce, out, aad));
}

// RFC 7693 appendix B, and the reference keyed vectors of BLAKE2s.
TEST_F(CryptoKat, Blake2s) {
    EXPECT_EQ(vq::to_hex(blake2s(bytes("abc"))),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // Split input hashes like the whole.
    EXPECT_EQ(blake2s(bytes("a"), bytes("bc")), blake2s(bytes("abc")));
    auto k = range(0, 32);
    EXPECT_EQ(vq::to_hex(blake2s_mac32(k, {})),
              "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
    EXPECT_EQ(vq::to_hex(blake2s_mac32(k, range(0, 64))),
              "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4");
    // 16-byte output is a different parameter block, not a truncation.
    EXPECT_EQ(vq::to_hex(blake2s_mac16(k, bytes("hello"))), "1f946dc212a39570bc06fd378517a91e");
}

TEST_F(CryptoKat, HmacAndKdf) {
    auto k = range(0, 32);
    EXPECT_EQ(vq::to_hex(hmac_blake2s(k, bytes("Wire"), bytes("Guard"))),
              "5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d");
    EXPECT_EQ(vq::to_hex(
                  hmac_blake2s(bytes("key"), bytes("The quick brown fox jumps over the lazy dog"))),
              "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
    Hash32 ck{};
    std::copy(k.begin(), k.end(), ck.begin());
    Hash32 out[3];
    kdf(out, 3, ck, bytes("abc"));
    EXPECT_EQ(vq::to_hex(out[0]),
              "c67e0b211ebf48c12c6d41da8fcee207d4c325a8c30f054d97401b14ed212f9f");
    EXPECT_EQ(vq::to_hex(out[1]),
              "923b032867c597d1df124053325e553b104bf3b76180a46e0c21b44001ec50f6");
    EXPECT_EQ(vq::to_hex(out[2]),
              "73e5eae9c5d230ea6becb29ab8a49f627aff1eb27586b938a71ae090d4c7a184");
}
