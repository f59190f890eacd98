// The session wrapper: outcome mapping, the shared rate limiter, the error output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "wireguard/wg_session.h"

using namespace vq::wg;
using K = SessionOutput::Kind;

namespace {
struct Keys {
    vq::Key32 priv = noise::x25519_random_private();
    vq::Key32 pub = noise::x25519_public_from_private(priv);
};
std::vector<uint8_t> ipv4(size_t n) {
    std::vector<uint8_t> p(n, 0xAB);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    return p;
}

class Sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        noise::crypto_init();
        a = std::make_unique<WgSession>(ka.priv, kb.pub, 1, clock);
        b = std::make_unique<WgSession>(kb.priv, ka.pub, 2, clock);
    }
    void connect() {
        auto init = a->initiate_handshake();
        ASSERT_EQ(init.kind, K::ToNetwork);
        auto resp = b->handle_incoming(nullptr, init.bytes);
        ASSERT_EQ(resp.kind, K::ToNetwork);
        auto ka_msg = a->handle_incoming(nullptr, resp.bytes);
        ASSERT_EQ(ka_msg.kind, K::ToNetwork);
        ASSERT_EQ(b->handle_incoming(nullptr, ka_msg.bytes).kind, K::Done);
    }
    std::shared_ptr<vq::FakeClock> clock = std::make_shared<vq::FakeClock>();
    Keys ka, kb;
    std::unique_ptr<WgSession> a, b;
};
}  // namespace

TEST_F(Sessions, DataBothWaysAndKeepaliveIsDone) {
    connect();
    auto m = a->encapsulate(ipv4(1400));
    ASSERT_EQ(m.kind, K::ToNetwork);
    EXPECT_EQ(m.bytes.size(), 1432u);
    auto d = b->handle_incoming(nullptr, m.bytes);
    ASSERT_EQ(d.kind, K::ToTunnel);
    EXPECT_EQ(d.bytes, ipv4(1400));
    clock->advance(std::chrono::seconds(10));
    auto k = b->update_timers();
    ASSERT_EQ(k.kind, K::ToNetwork);
    EXPECT_EQ(a->handle_incoming(nullptr, k.bytes).kind, K::Done);
}

TEST_F(Sessions, QueuedPacketsAfterHandshake) {
    auto first = a->encapsulate(ipv4(100));  // no keys yet: an initiation
    ASSERT_EQ(first.kind, K::ToNetwork);
    EXPECT_EQ(first.bytes.size(), 148u);
    EXPECT_EQ(a->encapsulate(ipv4(1300)).kind, K::Nothing);  // waits for the same handshake
    auto resp = b->handle_incoming(nullptr, first.bytes);
    auto data = a->handle_incoming(nullptr, resp.bytes);  // the first waiting packet
    ASSERT_EQ(data.kind, K::ToNetwork);
    EXPECT_EQ(b->handle_incoming(nullptr, data.bytes).bytes, ipv4(100));
    auto rest = a->drain_queued();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(b->handle_incoming(nullptr, rest[0]).bytes, ipv4(1300));
}

TEST_F(Sessions, SharedRateLimiterPerLocalKey) {
    Keys kc;
    WgSession a2(ka.priv, kc.pub, 3, clock);
    WgSession c(kc.priv, ka.pub, 4, clock);
    EXPECT_EQ(a->rate_limiter(), a2.rate_limiter());
    EXPECT_NE(a->rate_limiter(), c.rate_limiter());
    EXPECT_EQ(a->rate_limiter()->limit(), 100u);
}

TEST_F(Sessions, InitiationRefusedWhileOneIsFresh) {
    ASSERT_EQ(a->initiate_handshake().kind, K::ToNetwork);
    EXPECT_EQ(a->initiate_handshake().kind, K::Nothing);
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(a->initiate_handshake().kind, K::ToNetwork);
}

TEST_F(Sessions, QuietAndLoudRejections) {
    connect();
    auto m = a->encapsulate(ipv4(60));
    ASSERT_EQ(b->handle_incoming(nullptr, m.bytes).kind, K::ToTunnel);

    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        const char* stderr_text;  // empty: nothing written
    };
    auto wrong_index = m.bytes;
    wrong_index[5] ^= 0x55;  // receiver index of another session
    std::vector<Case> cases = {
        {"empty", {}, ""},
        {"wrong index", wrong_index, ""},
        {"replay", m.bytes,
         "session_manager: failed to process incoming packet: DuplicateCounter\n"},
        {"junk", std::vector<uint8_t>(40, 9),
         "session_manager: failed to process incoming packet: WrongPacketType\n"},
    };
    uint64_t count_before = b->rate_limiter()->count();
    for (auto& c : cases) {
        testing::internal::CaptureStderr();
        auto r = b->handle_incoming(nullptr, c.datagram);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.kind, K::Nothing) << c.what;
        EXPECT_EQ(err, c.stderr_text) << c.what;
    }
    EXPECT_EQ(b->rate_limiter()->count(), count_before);
    EXPECT_TRUE(is_quiet_error("WrongKey"));
    EXPECT_FALSE(is_quiet_error("InvalidMac"));
}

TEST_F(Sessions, HandshakeFloodAboveTheLimitGetsCookieReplies) {
    sockaddr_storage src{};
    auto* in = reinterpret_cast<sockaddr_in*>(&src);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0x0A000001);
    // 150 fresh initiations within one second from one address: the shared limiter of
    // b's key (limit 100) answers the first 100 and sends cookies for the rest.
    int answered = 0, cookies = 0, accepted = 0;
    for (int i = 0; i < 150; ++i) {
        clock->advance(std::chrono::milliseconds(2));  // distinct handshake timestamps
        WgSession fresh(ka.priv, kb.pub, 100 + i, clock);
        auto init = fresh.initiate_handshake();
        auto r = b->handle_incoming(reinterpret_cast<const sockaddr*>(&src), init.bytes);
        ASSERT_EQ(r.kind, K::ToNetwork);
        if (r.bytes.size() == 92) ++answered;
        if (r.bytes.size() == 64) {
            ++cookies;
            if (fresh.handle_incoming(nullptr, r.bytes).kind == K::CookieAccepted) ++accepted;
        }
    }
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(cookies, 50);
    EXPECT_EQ(accepted, 50);
    // A second later the count starts again.
    clock->advance(std::chrono::seconds(1));
    WgSession later(ka.priv, kb.pub, 999, clock);
    EXPECT_EQ(b->handle_incoming(reinterpret_cast<const sockaddr*>(&src),
                                 later.initiate_handshake().bytes)
                  .bytes.size(),
              92u);
}
