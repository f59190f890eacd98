// The protocol engine driven in-process: two tunnels, an injected clock, no sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "wireguard/noise/tunnel.h"

using namespace vq::wg::noise;
using Kind = TunnResult::Kind;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// A minimal IPv4 packet whose total length field matches its size.
Bytes ipv4_packet(size_t size, uint32_t tag) {
    Bytes p(size, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    for (size_t i = 20; i < size; ++i) p[i] = static_cast<uint8_t>(tag + i);
    return p;
}
Bytes ipv6_packet(size_t payload) {
    Bytes p(40 + payload, 0x66);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    return p;
}

sockaddr_in addr4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

struct Out {
    Kind kind;
    WireGuardError error{};
    Bytes bytes;
};
Out run(TunnResult r) {
    return {r.kind, r.error, Bytes(r.packet.begin(), r.packet.end())};
}

struct Peer {
    Key32 priv = x25519_random_private();
    Key32 pub = x25519_public_from_private(priv);
};

class TunnelPair : public ::testing::Test {
  protected:
    void SetUp() override { crypto_init(); }

    std::unique_ptr<Tunnel> make(const Peer& self, const Peer& peer, uint32_t index,
                                 std::optional<uint16_t> keepalive = std::nullopt,
                                 std::shared_ptr<RateLimiter> limiter = nullptr,
                                 std::optional<Key32> psk = std::nullopt) {
        return std::make_unique<Tunnel>(self.priv, peer.pub, psk, keepalive, index, limiter, clock);
    }
    void build(std::optional<uint16_t> keepalive = std::nullopt,
               std::optional<Key32> psk = std::nullopt) {
        a = make(pa, pb, 1, keepalive, nullptr, psk);
        b = make(pb, pa, 2, keepalive, nullptr, psk);
    }

    Out send(Tunnel& t, const Bytes& p) { return run(t.encapsulate(p, buf_for(p.size()))); }
    Out recv(Tunnel& t, const Bytes& d, const sockaddr* src = nullptr) {
        return run(t.decapsulate(src, d, buf_for(std::max(d.size(), t.queued_front_size() + 32))));
    }
    Out timers(Tunnel& t, bool may_initiate = true) {
        return run(t.update_timers(buf_for(0), may_initiate));
    }
    Out initiate(Tunnel& t, bool force = false) {
        return run(t.format_handshake_initiation(buf_for(0), force));
    }
    std::span<uint8_t> buf_for(size_t n) {
        scratch.assign(std::max<size_t>(n, 148) + 64, 0);
        return scratch;
    }

    // Full handshake, `from` initiating; ends with the keys confirmed on both sides.
    void handshake(Tunnel& from, Tunnel& to) {
        auto init = initiate(from, true);
        ASSERT_EQ(init.kind, Kind::WriteToNetwork);
        ASSERT_EQ(init.bytes.size(), kInitiationSize);
        auto resp = recv(to, init.bytes);
        ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << error_name(resp.error);
        ASSERT_EQ(resp.bytes.size(), kResponseSize);
        auto ka = recv(from, resp.bytes);
        ASSERT_EQ(ka.kind, Kind::WriteToNetwork) << error_name(ka.error);
        ASSERT_EQ(ka.bytes.size(), kKeepaliveSize);
        ASSERT_EQ(recv(to, ka.bytes).kind, Kind::Done);
        ASSERT_TRUE(from.has_current_session());
        ASSERT_TRUE(to.has_current_session());
    }
    void expect_delivery(Tunnel& from, Tunnel& to, const Bytes& packet) {
        auto m = send(from, packet);
        ASSERT_EQ(m.kind, Kind::WriteToNetwork) << error_name(m.error);
        ASSERT_EQ(m.bytes.size(), packet.size() + 32);
        auto d = recv(to, m.bytes);
        ASSERT_TRUE(d.kind == Kind::WriteToTunnelV4 || d.kind == Kind::WriteToTunnelV6)
            << error_name(d.error);
        ASSERT_EQ(d.bytes, packet);
    }

    std::shared_ptr<vq::FakeClock> clock = std::make_shared<vq::FakeClock>();
    Peer pa, pb;
    std::unique_ptr<Tunnel> a, b;
    Bytes scratch;
};

}  // namespace

TEST_F(TunnelPair, HandshakeEitherWayThenTenThousandPackets) {
    for (bool a_starts : {true, false}) {
        build();
        if (a_starts) {
            handshake(*a, *b);
        } else {
            handshake(*b, *a);
        }
        for (uint32_t i = 0; i < 5000; ++i) {
            expect_delivery(*a, *b, ipv4_packet(20 + i % 1380, i));
            expect_delivery(*b, *a, ipv4_packet(1400 - i % 1380, i));
        }
        expect_delivery(*a, *b, ipv6_packet(100));
    }
}

TEST_F(TunnelPair, PresharedKeyMustMatch) {
    Key32 psk = x25519_random_private();
    build(std::nullopt, psk);
    handshake(*a, *b);
    expect_delivery(*a, *b, ipv4_packet(60, 1));

    a = make(pa, pb, 1, std::nullopt, nullptr, psk);
    b = make(pb, pa, 2);  // no key
    auto init = initiate(*a, true);
    auto resp = recv(*b, init.bytes);
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
    auto r = recv(*a, resp.bytes);
    EXPECT_EQ(r.kind, Kind::Err);
    EXPECT_EQ(r.error, WireGuardError::InvalidAeadTag);
}

TEST_F(TunnelPair, PaddingIsTrimmedAndGarbageRefused) {
    build();
    handshake(*a, *b);
    // A sender that pads to 16 bytes: the IP length tells what to deliver.
    Bytes p = ipv4_packet(37, 7);
    Bytes padded = p;
    padded.resize(48, 0);
    auto m = send(*a, padded);
    auto d = recv(*b, m.bytes);
    ASSERT_EQ(d.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(d.bytes, p);
    Bytes junk(30, 0x11);  // version nibble 1
    m = send(*a, junk);
    EXPECT_EQ(recv(*b, m.bytes).error, WireGuardError::InvalidPacket);
}

TEST_F(TunnelPair, ReplayAndWindow) {
    build();
    handshake(*a, *b);
    auto first = send(*a, ipv4_packet(40, 1));
    auto second = send(*a, ipv4_packet(40, 2));
    // Reordered delivery inside the window is fine, a repeat is not.
    EXPECT_EQ(recv(*b, second.bytes).kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(recv(*b, first.bytes).kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(recv(*b, first.bytes).error, WireGuardError::DuplicateCounter);
    EXPECT_EQ(recv(*b, second.bytes).error, WireGuardError::DuplicateCounter);

    auto old = send(*a, ipv4_packet(40, 3));
    Bytes late_ok;
    for (uint64_t i = 0; i < ReplayWindow::kWindow + 10; ++i) {
        auto m = send(*a, ipv4_packet(40, 4));
        if (i == ReplayWindow::kWindow - 100) late_ok = m.bytes;  // still inside at the end
    }
    auto newest = send(*a, ipv4_packet(40, 5));
    ASSERT_EQ(recv(*b, newest.bytes).kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(recv(*b, old.bytes).error, WireGuardError::InvalidCounter);
    EXPECT_EQ(recv(*b, late_ok).kind, Kind::WriteToTunnelV4);
}

TEST_F(TunnelPair, KeepaliveAfterTenSecondsOfOneWayData) {
    build();
    handshake(*a, *b);
    clock->advance(1s);
    expect_delivery(*a, *b, ipv4_packet(60, 1));
    clock->advance(9900ms);
    EXPECT_EQ(timers(*b).kind, Kind::Done);
    clock->advance(100ms);
    auto k = timers(*b);
    ASSERT_EQ(k.kind, Kind::WriteToNetwork);
    EXPECT_EQ(k.bytes.size(), kKeepaliveSize);
    EXPECT_EQ(recv(*a, k.bytes).kind, Kind::Done);  // a keepalive delivers nothing
    EXPECT_EQ(timers(*b).kind, Kind::Done);         // and only one
}

TEST_F(TunnelPair, PersistentKeepaliveEveryFifteenSeconds) {
    build(15);
    handshake(*a, *b);
    clock->advance(14900ms);
    EXPECT_EQ(timers(*a).kind, Kind::Done);
    clock->advance(100ms);
    auto k = timers(*a);
    ASSERT_EQ(k.kind, Kind::WriteToNetwork);
    EXPECT_EQ(k.bytes.size(), kKeepaliveSize);
    EXPECT_EQ(timers(*a).kind, Kind::Done);
}

TEST_F(TunnelPair, RetryEveryFiveSecondsAndGiveUpAtNinety) {
    build();
    auto queued = ipv4_packet(100, 9);
    auto first = send(*a, queued);  // no keys: the packet waits, an initiation goes out
    ASSERT_EQ(first.kind, Kind::WriteToNetwork);
    ASSERT_EQ(first.bytes.size(), kInitiationSize);
    EXPECT_EQ(a->queued_count(), 1u);
    EXPECT_EQ(initiate(*a).kind, Kind::Done);  // refused while the first is fresh
    clock->advance(4900ms);
    EXPECT_EQ(timers(*a).kind, Kind::Done);
    int retries = 0;
    Bytes last = first.bytes;
    for (auto t = 4900ms; t < 95s; t += 100ms) {
        clock->advance(100ms);
        auto r = timers(*a);
        if (r.kind == Kind::WriteToNetwork) {
            ASSERT_EQ(r.bytes.size(), kInitiationSize);
            EXPECT_NE(r.bytes, last);
            last = r.bytes;
            ++retries;
        }
    }
    // 90 s of attempts, one every 5 to 5.33 s.
    EXPECT_GE(retries, 16);
    EXPECT_LE(retries, 17);
    EXPECT_FALSE(a->handshake_in_flight());
    EXPECT_EQ(a->queued_count(), 0u);
    clock->advance(60s);
    EXPECT_EQ(timers(*a).kind, Kind::Done);
}

// Each way the timers start a handshake: held back, it leaves the tunnel as it was and
// is made by the next call that may initiate.
TEST_F(TunnelPair, AHeldBackInitiationStaysDue) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    std::vector<Case> cases = {
        {"retry of an unanswered initiation",
         [&] {
             build();
             ASSERT_EQ(send(*a, ipv4_packet(100, 1)).bytes.size(), kInitiationSize);
             clock->advance(5400ms);
         }},
        {"rekey after 120 s",
         [&] {
             build();
             handshake(*a, *b);
             clock->advance(120s);
             expect_delivery(*a, *b, ipv4_packet(60, 2));
         }},
        {"persistent keepalive without a session",
         [&] {
             build(15);
             clock->advance(15s);
         }},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto before = a->state_fingerprint();
        EXPECT_EQ(timers(*a, false).kind, Kind::Done) << c.name;
        EXPECT_EQ(timers(*a, false).kind, Kind::Done) << c.name;
        EXPECT_EQ(a->state_fingerprint(), before) << c.name;
        clock->advance(250ms);
        auto init = timers(*a);
        EXPECT_EQ(init.kind, Kind::WriteToNetwork) << c.name;
        EXPECT_EQ(init.bytes.size(), kInitiationSize) << c.name;
    }
}

TEST_F(TunnelPair, QueuedPacketGoesOutWhenTheHandshakeCompletes) {
    build();
    auto packet = ipv4_packet(1200, 3);
    auto init = send(*a, packet);
    auto resp = recv(*b, init.bytes);
    auto data = recv(*a, resp.bytes);
    ASSERT_EQ(data.kind, Kind::WriteToNetwork);
    EXPECT_EQ(data.bytes.size(), packet.size() + 32);
    auto d = recv(*b, data.bytes);
    ASSERT_EQ(d.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(d.bytes, packet);
}

TEST_F(TunnelPair, RekeyAfter120RejectAfter180ZeroAfter540) {
    build();
    handshake(*a, *b);
    clock->advance(119s);
    expect_delivery(*a, *b, ipv4_packet(60, 1));
    EXPECT_EQ(timers(*a).kind, Kind::Done);
    clock->advance(1s);
    expect_delivery(*a, *b, ipv4_packet(60, 2));  // still sent on the old keys...
    auto init = timers(*a);                       // ...and the initiator rekeys
    ASSERT_EQ(init.kind, Kind::WriteToNetwork);
    EXPECT_EQ(init.bytes.size(), kInitiationSize);
    expect_delivery(*b, *a, ipv4_packet(60, 3));  // the responder does not rekey on time
    EXPECT_EQ(timers(*b).kind, Kind::Done);
    auto stale = send(*a, ipv4_packet(60, 7));

    // Nobody answers; at 180 s the old keys are refused both ways.
    auto late = send(*b, ipv4_packet(60, 4));
    clock->advance(60s);
    auto r = send(*a, ipv4_packet(60, 5));
    EXPECT_TRUE((r.kind == Kind::WriteToNetwork && r.bytes.size() == kInitiationSize) ||
                r.kind == Kind::Done);
    EXPECT_FALSE(a->has_current_session());
    EXPECT_EQ(recv(*a, late.bytes).error, WireGuardError::ConnectionExpired);

    // At 540 s after the last handshake every key is gone.
    clock->advance(539s - 180s);
    EXPECT_NE(timers(*b).kind, Kind::Err);
    auto before = b->state_fingerprint();
    clock->advance(1s);
    EXPECT_EQ(timers(*b).kind, Kind::Done);
    EXPECT_NE(b->state_fingerprint(), before);
    EXPECT_FALSE(b->last_handshake().has_value());
    EXPECT_EQ(recv(*b, stale.bytes).error, WireGuardError::NoCurrentSession);
}

TEST_F(TunnelPair, RepeatedInitiationGetsTheSameAnswerUntilConfirmed) {
    build();
    auto init = initiate(*a, true);
    auto r1 = recv(*b, init.bytes);
    auto r2 = recv(*b, init.bytes);  // the initiator resends the same bytes
    ASSERT_EQ(r2.kind, Kind::WriteToNetwork);
    EXPECT_EQ(r1.bytes, r2.bytes);
    auto ka = recv(*a, r2.bytes);
    ASSERT_EQ(ka.kind, Kind::WriteToNetwork);
    EXPECT_EQ(recv(*a, r1.bytes).error, WireGuardError::UnexpectedPacket);
    ASSERT_EQ(recv(*b, ka.bytes).kind, Kind::Done);
    auto again = recv(*b, init.bytes);
    EXPECT_EQ(again.error, WireGuardError::WrongTai64nTimestamp);
    expect_delivery(*a, *b, ipv4_packet(50, 1));
}

// Anyone on the path can send a captured initiation again, from anywhere: only the
// initiator's own resends (from where the first copy came) get the stored answer, and a
// copy from elsewhere changes nothing, whatever way each came (a relayed one has no
// address).
TEST_F(TunnelPair, ARepeatedInitiationIsAnsweredOnlyTowardWhereItFirstCame) {
    sockaddr_in lan = addr4("10.9.0.1", 40000);
    sockaddr_in lan_other_port = addr4("10.9.0.1", 40001);
    sockaddr_in elsewhere = addr4("203.0.113.5", 40000);
    sockaddr_in6 mapped{};  // 10.9.0.1:40000 as a dual-stack socket reports it
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(40000);
    inet_pton(AF_INET6, "::ffff:10.9.0.1", &mapped.sin6_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(40000);
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    sockaddr_in6 v6_other_scope = v6;
    v6_other_scope.sin6_scope_id = 3;
    auto sa = [](const auto& a) { return reinterpret_cast<const sockaddr*>(&a); };
    const sockaddr* relayed = nullptr;
    struct Case {
        const char* what;
        const sockaddr* first;
        const sockaddr* repeat;
        bool answered;
    } cases[] = {
        {"the same address and port", sa(lan), sa(lan), true},
        {"the same address, mapped into IPv6", sa(lan), sa(mapped), true},
        {"another port", sa(lan), sa(lan_other_port), false},
        {"another address", sa(lan), sa(elsewhere), false},
        {"through a relay after a direct one", sa(lan), relayed, false},
        {"direct after a relayed one", relayed, sa(lan), false},
        {"through a relay again", relayed, relayed, true},
        {"the same IPv6 address", sa(v6), sa(v6), true},
        {"an IPv6 address of another scope", sa(v6), sa(v6_other_scope), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        build();
        auto init = initiate(*a, true);
        auto first = recv(*b, init.bytes, c.first);
        ASSERT_EQ(first.kind, Kind::WriteToNetwork);
        ASSERT_EQ(first.bytes.size(), kResponseSize);
        const Hash32 before = b->state_fingerprint();
        auto again = recv(*b, init.bytes, c.repeat);
        if (c.answered) {
            ASSERT_EQ(again.kind, Kind::WriteToNetwork);
            EXPECT_EQ(again.bytes, first.bytes);
            continue;
        }
        EXPECT_EQ(again.kind, Kind::Err);
        EXPECT_EQ(again.error, WireGuardError::UnexpectedPacket);
        EXPECT_TRUE(again.bytes.empty());
        EXPECT_EQ(b->state_fingerprint(), before);
        // The initiator's own resend is still answered, and the handshake completes.
        auto resend = recv(*b, init.bytes, c.first);
        ASSERT_EQ(resend.kind, Kind::WriteToNetwork);
        EXPECT_EQ(resend.bytes, first.bytes);
        auto ka = recv(*a, resend.bytes);
        ASSERT_EQ(ka.kind, Kind::WriteToNetwork);
        ASSERT_EQ(recv(*b, ka.bytes, c.first).kind, Kind::Done);
        expect_delivery(*a, *b, ipv4_packet(50, 1));
    }
}

TEST_F(TunnelPair, CookieRoundTripUnderLoad) {
    auto limiter = std::make_shared<RateLimiter>(pb.pub, 3, clock);
    b = make(pb, pa, 2, std::nullopt, limiter);
    a = make(pa, pb, 1);
    auto src = addr4("10.9.0.1", 40000);
    auto* sa = reinterpret_cast<const sockaddr*>(&src);

    // A flood of fresh initiations from one address: the first `limit` are answered.
    int answered = 0;
    Out cookie{};
    for (int i = 0; i < 10; ++i) {
        clock->advance(20ms);
        auto init = initiate(*a, true);
        auto r = recv(*b, init.bytes, sa);
        ASSERT_EQ(r.kind, Kind::WriteToNetwork);
        if (r.bytes.size() == kResponseSize) ++answered;
        if (r.bytes.size() == kCookieReplySize) cookie = r;
    }
    EXPECT_EQ(answered, 3);
    ASSERT_EQ(cookie.bytes.size(), kCookieReplySize);
    EXPECT_EQ(cookie.bytes[0], kCookieReply);
    // The cookie answers the last initiation only.
    ASSERT_EQ(recv(*a, cookie.bytes).kind, Kind::Done);

    // With the cookie, a's next initiation carries mac2 and gets through despite the load.
    clock->advance(20ms);
    auto init = initiate(*a, true);
    auto resp = recv(*b, init.bytes, sa);
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
    ASSERT_EQ(resp.bytes.size(), kResponseSize);
    ASSERT_EQ(recv(*a, resp.bytes).kind, Kind::WriteToNetwork);

    // A relayed handshake has no address to bind a cookie to: processed under load.
    clock->advance(20ms);
    Tunnel c(pa.priv, pb.pub, std::nullopt, std::nullopt, 7, nullptr, clock);
    auto other = run(c.format_handshake_initiation(buf_for(0), true));
    EXPECT_EQ(recv(*b, other.bytes, nullptr).bytes.size(), kResponseSize);

    // The cookie secret lasts 120 s: a cookie made from it stops working after that.
    Tunnel a2(pa.priv, pb.pub, std::nullopt, std::nullopt, 5, nullptr, clock);
    auto flood_until_cookie = [&](Tunnel& t) {
        for (int i = 0; i < 10; ++i) {
            clock->advance(20ms);
            auto init = run(t.format_handshake_initiation(buf_for(0), true));
            auto r = recv(*b, init.bytes, sa);
            if (r.bytes.size() == kCookieReplySize) return r;
        }
        return Out{};
    };
    clock->advance(100s);
    auto cookie2 = flood_until_cookie(a2);
    ASSERT_EQ(cookie2.bytes.size(), kCookieReplySize);
    ASSERT_EQ(recv(a2, cookie2.bytes).kind, Kind::Done);
    clock->advance(10s);
    Tunnel loader(pa.priv, pb.pub, std::nullopt, std::nullopt, 6, nullptr, clock);  // no cookie
    ASSERT_EQ(flood_until_cookie(loader).bytes.size(), kCookieReplySize);  // over the limit again
    auto with_cookie = run(a2.format_handshake_initiation(buf_for(0), true));
    EXPECT_EQ(recv(*b, with_cookie.bytes, sa).bytes.size(), kResponseSize);  // secret unchanged
    clock->advance(11s);                                                     // secret now rotated
    ASSERT_EQ(flood_until_cookie(loader).bytes.size(), kCookieReplySize);
    with_cookie = run(a2.format_handshake_initiation(buf_for(0), true));
    EXPECT_EQ(recv(*b, with_cookie.bytes, sa).bytes.size(), kCookieReplySize);

    // The count is per second: a second later the limit applies afresh.
    clock->advance(1s);
    limiter->reset_count_if_due();
    EXPECT_EQ(limiter->count(), 0u);
}

TEST_F(TunnelPair, RejectingAnotherPeersDatagramChangesNothing) {
    build(15);
    handshake(*a, *b);
    expect_delivery(*a, *b, ipv4_packet(60, 1));
    // A third device c talks to a with the same local key as b would see.
    Peer pc;
    Tunnel c_to_b(pc.priv, pb.pub, std::nullopt, std::nullopt, 9, nullptr, clock);
    Tunnel b_to_c(pb.priv, pc.pub, std::nullopt, std::nullopt, 10, nullptr, clock);
    auto c_init = run(c_to_b.format_handshake_initiation(buf_for(0), true));
    auto c_resp = recv(b_to_c, c_init.bytes);
    auto c_ka = recv(c_to_b, c_resp.bytes);
    ASSERT_EQ(recv(b_to_c, c_ka.bytes).kind, Kind::Done);
    auto c_data = send(b_to_c, ipv4_packet(80, 2));
    Tunnel d(pc.priv, pa.pub, std::nullopt, std::nullopt, 11, nullptr, clock);
    auto d_init = run(d.format_handshake_initiation(buf_for(0), true));
    auto d_resp = recv(*a, d_init.bytes);  // a wrong-key initiation to a: quiet

    struct Case {
        const char* what;
        Bytes datagram;
        WireGuardError expected;
    } cases[] = {
        {"initiation from another static key", c_init.bytes, WireGuardError::WrongKey},
        {"transport for another session", c_data.bytes, WireGuardError::WrongIndex},
        {"keepalive for another session", c_ka.bytes, WireGuardError::WrongIndex},
        {"response for another session", c_resp.bytes, WireGuardError::WrongIndex},
        {"empty datagram", Bytes{}, WireGuardError::UnexpectedPacket},
    };
    EXPECT_EQ(d_resp.error, WireGuardError::WrongKey);
    for (auto& c : cases) {
        auto before = b->state_fingerprint();
        auto r = recv(*b, c.datagram);
        EXPECT_EQ(r.kind, Kind::Err) << c.what;
        EXPECT_EQ(r.error, c.expected) << c.what << ": " << error_name(r.error);
        EXPECT_EQ(b->state_fingerprint(), before) << c.what;
    }
    // Invalid datagrams addressed to b do not change it either.
    auto good = send(*a, ipv4_packet(60, 3));
    Bytes forged = good.bytes;
    forged.back() ^= 1;
    auto before = b->state_fingerprint();
    EXPECT_EQ(recv(*b, forged).error, WireGuardError::InvalidAeadTag);
    EXPECT_EQ(b->state_fingerprint(), before);
    EXPECT_EQ(recv(*b, good.bytes).kind, Kind::WriteToTunnelV4);
}

TEST_F(TunnelPair, AHeldReceiveTimeIsReadOnceAndLetGoWithTheRun) {
    build();
    handshake(*a, *b);
    clock->advance(179s);
    auto m1 = send(*a, ipv4_packet(60, 1));
    auto m2 = send(*a, ipv4_packet(60, 2));
    auto m3 = send(*a, ipv4_packet(60, 3));
    {
        ReceiveTimeHold run;
        run.hold(*b);
        run.hold(*b);  // once is enough
        EXPECT_TRUE(b->receive_time_held());
        EXPECT_EQ(recv(*b, m1.bytes).kind, Kind::WriteToTunnelV4);
        // The run's messages take the time its first one read: still within 180 s.
        clock->advance(2s);
        EXPECT_EQ(recv(*b, m2.bytes).kind, Kind::WriteToTunnelV4);
    }
    EXPECT_FALSE(b->receive_time_held());
    // Let go: the clock is read again, and the keys are past their time.
    EXPECT_EQ(recv(*b, m3.bytes).error, WireGuardError::ConnectionExpired);
}

TEST(WireIndex, PeekAndOwnership) {
    crypto_init();
    auto clock = std::make_shared<vq::FakeClock>();
    Peer p, q;
    Tunnel t(p.priv, q.pub, std::nullopt, std::nullopt, 0x123456, nullptr, clock);
    Bytes init(kInitiationSize, 0);
    auto r = t.format_handshake_initiation(init, true);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    EXPECT_FALSE(peek_receiver_index(init).has_value());  // initiations name no receiver
    uint32_t sender = vq::load_le32(init.data() + kInitSender);
    EXPECT_EQ(tunnel_of_wire_index(sender), 0x123456u);
    EXPECT_TRUE(t.owns_wire_index(sender));
    EXPECT_FALSE(t.owns_wire_index(sender + 0x100));

    Bytes data(48, 0);
    data[0] = kTransportData;
    vq::store_le32(data.data() + kDataReceiver, 0xABCDEF01);
    EXPECT_EQ(peek_receiver_index(data), 0xABCDEF01u);
    data[1] = 1;  // reserved bytes must be zero
    EXPECT_FALSE(peek_receiver_index(data).has_value());
    EXPECT_FALSE(peek_receiver_index(Bytes(31, 4)).has_value());

    // The initiator of an initiation is found with the responder's key alone.
    auto local = make_identity(q.priv);
    EXPECT_EQ(initiation_sender(local, init), p.pub);
    init[50] ^= 1;
    EXPECT_FALSE(initiation_sender(local, init).has_value());
}

TEST_F(TunnelPair, DeferredSealsMayRunInAnyOrderBeforeSending) {
    build();
    handshake(*a, *b);
    std::vector<DeferredSeal> seals;
    std::vector<Bytes> wire(4);
    std::vector<Bytes> packets;
    a->defer_seals(&seals);
    for (uint32_t i = 0; i < wire.size(); ++i) {
        packets.push_back(ipv4_packet(100 + i * 200, i));
        wire[i].assign(packets[i].size() + 32, 0);
        auto r = a->encapsulate(packets[i], wire[i]);
        ASSERT_EQ(r.kind, Kind::WriteToNetwork);
        ASSERT_EQ(r.packet.size(), packets[i].size() + 32);
    }
    a->defer_seals(nullptr);
    ASSERT_EQ(seals.size(), wire.size());
    // Not sealed yet: the peer refuses the message as it stands.
    EXPECT_EQ(recv(*b, wire[0]).kind, Kind::Err);
    for (size_t i = seals.size(); i-- > 0;) seal_deferred(seals[i]);
    for (size_t i = 0; i < wire.size(); ++i) {
        auto d = recv(*b, wire[i]);
        ASSERT_EQ(d.kind, Kind::WriteToTunnelV4) << error_name(d.error);
        EXPECT_EQ(d.bytes, packets[i]);
    }
    // Without the list, sealing is immediate again.
    expect_delivery(*a, *b, ipv4_packet(300, 9));
}

// Tunnels built from cached static values complete a handshake only when the values
// belong to the keys both ends hold now: values left from before either key changed,
// or a wrong cached Diffie-Hellman result, make the handshake fail instead of being used.
TEST_F(TunnelPair, CachedStaticValuesMustMatchTheKeysInUse) {
    Peer a_old, a_new, b_old, b_new;
    auto pair = [](const Peer& self, const Peer& other) {
        return make_static_pair(share_identity(self.priv), other.pub);
    };
    auto tampered = [&](const Peer& self, const Peer& other) {
        auto p = std::make_shared<StaticPair>(*pair(self, other));
        p->static_static[7] ^= 0x10;
        return std::shared_ptr<const StaticPair>(p);
    };
    struct Case {
        const char* name;
        std::shared_ptr<const StaticPair> initiator, responder;
        bool completes;
    };
    const Case cases[] = {
        {"both current", pair(a_new, b_new), pair(b_new, a_new), true},
        {"peer changed its key; initiator kept the old pair", pair(a_new, b_old),
         pair(b_new, a_new), false},
        {"we changed our key; initiator kept the old pair", pair(a_old, b_new), pair(b_new, a_new),
         false},
        {"initiator changed its key; responder kept the old pair", pair(a_new, b_new),
         pair(b_new, a_old), false},
        {"initiator's cached DH wrong", tampered(a_new, b_new), pair(b_new, a_new), false},
        {"responder's cached DH wrong", pair(a_new, b_new), tampered(b_new, a_new), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel from(c.initiator, std::nullopt, std::nullopt, 1, nullptr, clock);
        Tunnel to(c.responder, std::nullopt, std::nullopt, 2, nullptr, clock);
        if (c.completes) {
            handshake(from, to);
            expect_delivery(from, to, ipv4_packet(100, 1));
            continue;
        }
        auto init = initiate(from, true);
        ASSERT_EQ(init.kind, Kind::WriteToNetwork);
        EXPECT_EQ(recv(to, init.bytes).kind, Kind::Err);
        EXPECT_FALSE(to.has_current_session());
    }
}

// The sessions that replace one another for a peer share its static values, and every
// one of them still completes handshakes.
TEST_F(TunnelPair, RebuiltTunnelsShareTheirPeersStaticValues) {
    auto statics = make_static_pair(share_identity(pa.priv), pb.pub);
    b = make(pb, pa, 100);
    for (uint32_t index = 1; index <= 3; ++index) {
        SCOPED_TRACE(index);
        Tunnel t(statics, std::nullopt, std::nullopt, index, nullptr, clock);
        EXPECT_EQ(t.statics().get(), statics.get());
        clock->advance(1s);  // a newer timestamp than the last initiation's
        handshake(t, *b);
        expect_delivery(*b, t, ipv4_packet(60, index));
    }
}

// Initiations made ahead of time give the same handshakes; one made for other keys (the
// peer's old key, or our old one) is never used, and none is used twice.
TEST_F(TunnelPair, PreparedInitiationsAreUsedOnceAndOnlyForTheirKeys) {
    Peer a_old, b_old;
    auto statics = make_static_pair(share_identity(pa.priv), pb.pub);
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<const StaticPair>> offered;
    };
    const Case cases[] = {
        {"none", {}},
        {"two for these keys", {statics, statics}},
        {"one for the peer's old key", {make_static_pair(share_identity(pa.priv), b_old.pub)}},
        {"one for our old key", {make_static_pair(share_identity(a_old.priv), pb.pub)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel from(statics, std::nullopt, std::nullopt, 1, nullptr, clock);
        for (const auto& keys : c.offered) from.offer_prepared(prepare_initiation(keys));
        ASSERT_EQ(from.prepared_count(), c.offered.size());
        b = make(pb, pa, 2);
        std::set<Bytes> ephemerals;
        for (int round = 0; round < 3; ++round) {
            clock->advance(1s);
            auto init = initiate(from, true);
            ASSERT_EQ(init.kind, Kind::WriteToNetwork);
            ephemerals.insert(Bytes(init.bytes.begin() + 8, init.bytes.begin() + 40));
            auto resp = recv(*b, init.bytes);
            ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << round << " " << error_name(resp.error);
            ASSERT_EQ(recv(from, resp.bytes).kind, Kind::WriteToNetwork);
            expect_delivery(from, *b, ipv4_packet(80, round));
        }
        EXPECT_EQ(ephemerals.size(), 3u);
        EXPECT_EQ(from.prepared_count(), 0u);
    }
    // A low-order peer key gets nothing prepared.
    EXPECT_EQ(prepare_initiation(make_static_pair(share_identity(pa.priv), Key32{})), nullptr);
}
