#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "vq/common/clock.h"
#include "vq/common/overlay.h"
#include "wireguard/data_plane/peers.h"

namespace vq::wg {
namespace {

SockAddr addr(const char* text) {
    return *SockAddr::parse(text);
}

std::string key_hex(uint8_t b) {
    return std::string(64, "0123456789abcdef"[b & 15]);
}

PeerConfig peer_config(uint32_t vid, std::string key, std::vector<std::string> eps = {},
                       std::string ipv4 = "", std::string src = "", bool live = true) {
    PeerConfig p;
    p.virtual_id = vid;
    p.wg_public_key = std::move(key);
    p.endpoints = std::move(eps);
    p.ipv4 = std::move(ipv4);
    p.my_source_ipv4 = std::move(src);
    p.live = live;
    return p;
}

SharedUdpSocket udp() {
    auto s = UdpSocket::bind_v4(0);
    EXPECT_TRUE(s.has_value());
    return *s;
}

TEST(PeerSession, ArmResendReplacesAndResetsTries) {
    FakeClock clock;
    PeerSession s;
    std::vector<uint8_t> a{1, 2}, b{1, 3, 4};
    s.arm_resend(a, clock.now());
    s.resend->tries_left = 1;
    clock.advance(5s);
    s.arm_resend(b, clock.now());
    ASSERT_TRUE(s.resend);
    EXPECT_EQ(s.resend->packet, b);
    EXPECT_EQ(s.resend->tries_left, 2);
    EXPECT_EQ(s.resend->due, clock.now() + 1s);
}

TEST(PeerSession, RelayOkFollowsLiveAndSixtySeconds) {
    FakeClock clock;
    PeerSession s;
    s.live = false;
    EXPECT_FALSE(s.relay_ok(clock.now()));
    s.last_rx = clock.now();
    clock.advance(59s + 999ms);
    EXPECT_TRUE(s.relay_ok(clock.now()));
    clock.advance(1ms);
    EXPECT_FALSE(s.relay_ok(clock.now()));
    s.live = true;
    EXPECT_TRUE(s.relay_ok(clock.now()));
}

TEST(PeerSession, LanEndpointWinsWhileHeardRecently) {
    FakeClock clock;
    auto sock = udp();
    PeerSession s;
    s.rebuild_streak = 4;
    auto lan = addr("192.168.1.20:51820");
    auto pub = addr("203.0.113.5:40000");
    EXPECT_EQ(s.note_inbound(lan, sock, false, clock.now()),
              std::make_pair(true, InboundEvent::None));
    EXPECT_EQ(s.rebuild_streak, 0u);
    s.last_rx = clock.now();
    s.rebuild_streak = 3;

    clock.advance(10s);
    EXPECT_EQ(s.note_inbound(pub, sock, false, clock.now()),
              std::make_pair(false, InboundEvent::None));
    EXPECT_EQ(*s.confirmed_endpoint, lan);
    EXPECT_EQ(s.rebuild_streak, 3u);

    clock.advance(10s);  // 20 s since the last packet: stale
    EXPECT_EQ(s.note_inbound(pub, sock, false, clock.now()),
              std::make_pair(true, InboundEvent::None));
    EXPECT_EQ(*s.confirmed_endpoint, pub);
    EXPECT_EQ(s.rebuild_streak, 0u);
}

TEST(PeerSession, PublicEndpointRoamsAtOnce) {
    FakeClock clock;
    auto sock = udp();
    PeerSession s;
    s.note_inbound(addr("198.51.100.1:1000"), sock, false, clock.now());
    s.last_rx = clock.now();
    auto [on, ev] = s.note_inbound(addr("198.51.100.2:2000"), sock, false, clock.now());
    EXPECT_TRUE(on);
    EXPECT_EQ(*s.confirmed_endpoint, addr("198.51.100.2:2000"));
    // A private source replaces a private endpoint too.
    s.note_inbound(addr("10.0.0.1:1"), sock, false, clock.now());
    EXPECT_TRUE(s.note_inbound(addr("10.0.0.2:1"), sock, false, clock.now()).first);
}

TEST(PeerSession, PunchedSocketAdoptedKeptAndReleased) {
    FakeClock clock;
    auto main_sock = udp();
    auto punch = udp();
    PeerSession s;
    auto a = addr("203.0.113.9:5000");
    EXPECT_EQ(s.note_inbound(a, punch, true, clock.now()),
              std::make_pair(true, InboundEvent::Adopted));
    EXPECT_EQ(s.note_inbound(a, punch, true, clock.now()),
              std::make_pair(true, InboundEvent::None));
    EXPECT_EQ(s.note_inbound(a, main_sock, false, clock.now()),
              std::make_pair(true, InboundEvent::None));
    ASSERT_TRUE(s.punched);
    EXPECT_EQ(s.punched->socket, punch);
    auto b = addr("203.0.113.9:5001");
    EXPECT_EQ(s.note_inbound(b, main_sock, false, clock.now()),
              std::make_pair(true, InboundEvent::Released));
    EXPECT_FALSE(s.punched);
}

TEST(PeerSession, PrivateAddressRanges) {
    struct Case {
        const char* a;
        bool priv;
    } cases[] = {
        {"10.1.2.3:1", true},    {"11.0.0.1:1", false},      {"169.254.0.9:1", true},
        {"172.16.0.1:1", true},  {"172.31.255.1:1", true},   {"172.32.0.1:1", false},
        {"192.168.0.1:1", true}, {"192.169.0.1:1", false},   {"[fc00::1]:1", true},
        {"[fdff::1]:1", true},   {"[fe80::1]:1", true},      {"[febf::1]:1", true},
        {"[fec0::1]:1", false},  {"[2001:db8::1]:1", false}, {"100.64.0.1:1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_addr(addr(c.a)), c.priv) << c.a;
}

TEST(PeerLivenessReport, StatesAndPaths) {
    FakeClock clock;
    Instant t0 = clock.now();
    clock.advance(100s);
    Instant now = clock.now();
    struct Case {
        std::optional<int> heard_ago;
        bool endpoint;
        bool relay;
        LivenessState state;
        PathKind path;
    } cases[] = {
        {std::nullopt, true, true, LivenessState::Dropped, PathKind::Direct},
        {19, false, false, LivenessState::Connected, PathKind::None},
        {25, true, false, LivenessState::Stale, PathKind::Direct},
        {25, false, true, LivenessState::Stale, PathKind::Relay},
        {25, false, false, LivenessState::Dropped, PathKind::None},
    };
    for (const auto& c : cases) {
        PeerSession s;
        s.vid = 42;
        if (c.heard_ago) s.last_rx = now - std::chrono::seconds(*c.heard_ago);
        if (c.endpoint) s.confirmed_endpoint = addr("1.2.3.4:5");
        s.via_relay = c.relay;
        s.traffic.tx_data = 7;
        PeerLiveness l = liveness_of(s, now);
        EXPECT_EQ(l.state, c.state);
        EXPECT_EQ(l.path, c.path);
        EXPECT_EQ(l.virtual_id, 42u);
        EXPECT_EQ(l.traffic.tx_data, 7u);
        if (c.heard_ago)
            EXPECT_EQ(l.silent_secs, uint64_t(*c.heard_ago));
        else
            EXPECT_FALSE(l.silent_secs);
    }
    PeerSession s;
    s.last_direct_rx = t0;
    s.last_relay_rx = now - 1500ms;
    PeerLiveness l = liveness_of(s, now);
    EXPECT_EQ(l.direct_silent_secs, 100u);
    EXPECT_EQ(l.relay_silent_secs, 1u);
    EXPECT_FALSE(l.silent_secs);
}

TEST(GroupPeerRoutes, MergesByKeyUnderSmallestVid) {
    auto k = key_hex(1);
    auto groups =
        group_peer_routes({peer_config(9, k, {"1.1.1.1:1", "2.2.2.2:2"}, "", "", false),
                           peer_config(5, k, {"2.2.2.2:2", "3.3.3.3:3"}, "100.64.9.9", "", true)},
                          1);
    ASSERT_EQ(groups.size(), 1u);
    const auto& g = groups[0];
    EXPECT_EQ(g.vid, 5u);
    EXPECT_TRUE(g.live);
    ASSERT_EQ(g.endpoints.size(), 3u);
    EXPECT_EQ(g.endpoints[2], addr("3.3.3.3:3"));
    ASSERT_EQ(g.routes.size(), 2u);
    EXPECT_EQ(g.routes[0].ipv4, vq::overlay_ipv4(9));
    EXPECT_EQ(g.routes[1].ipv4, 0x64400909u);
    EXPECT_EQ(g.routes[0].ipv6, overlay_ipv6_bytes(9));
    EXPECT_EQ(g.routes[1].ipv6, overlay_ipv6_bytes(5));
}

TEST(GroupPeerRoutes, SkipsOwnVidAndUnusableKeys) {
    std::vector<std::string> skipped;
    auto groups = group_peer_routes(
        {peer_config(0, key_hex(1)), peer_config(3, std::string(63, 'a')),
         peer_config(4, std::string(65, 'a')), peer_config(5, std::string(63, 'a') + "g"),
         peer_config(6, key_hex(2), {"bogus", "[::1]:7", "1.2.3.4"}),
         peer_config(7, std::string(64, 'A')), peer_config(7, key_hex(3)),
         peer_config(8, key_hex(4), {"x\ny"})},
        0);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].vid, 6u);
    ASSERT_EQ(groups[0].endpoints.size(), 1u);
    EXPECT_EQ(groups[0].endpoints[0], addr("[::1]:7"));
    EXPECT_EQ(groups[1].vid, 7u);
    EXPECT_EQ(groups[1].public_key, *vq::key32_from_hex(std::string(64, 'A')));

    // Each entry left out, and each endpoint dropped, is named with the reason.
    group_peer_routes(
        {peer_config(0, key_hex(1)), peer_config(3, std::string(63, 'a')),
         peer_config(6, key_hex(2), {"bogus", "[::1]:7", "1.2.3.4"}), peer_config(7, key_hex(5)),
         peer_config(7, key_hex(3)), peer_config(8, key_hex(4), {"x\ny"})},
        0, &skipped);
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           "set_peers: peer vid 0 left out: it is this device's own virtual id",
                           "set_peers: peer vid 3 left out: its wg_public_key is not 64 "
                           "hexadecimal digits",
                           "set_peers: peer vid 6 endpoint \"bogus\" left out: not an address "
                           "and port",
                           "set_peers: peer vid 6 endpoint \"1.2.3.4\" left out: not an address "
                           "and port",
                           "set_peers: peer vid 7 left out: an earlier peer of the list has this "
                           "virtual id with another key",
                           "set_peers: peer vid 8 endpoint \"x?y\" left out: not an address and "
                           "port",
                       }));
}

TEST(GroupPeerRoutes, AddressesFromTextOrVid) {
    auto groups = group_peer_routes({peer_config(4194304, key_hex(1), {}, "0.0.0.0", "100.70.1.2"),
                                     peer_config(0x10203, key_hex(2), {}, "not an ip", "0.0.0.0"),
                                     peer_config(8, key_hex(3), {}, "10.1.2.3")},
                                    1);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].routes[0].ipv4, 0x64400000u);  // only the low 22 bits count
    EXPECT_EQ(groups[0].routes[0].source, 0x64460102u);
    EXPECT_EQ(groups[1].routes[0].ipv4, 0x64410203u);
    EXPECT_FALSE(groups[1].routes[0].source);
    EXPECT_EQ(groups[2].routes[0].ipv4, 0x0A010203u);
    Ipv6Bytes v6 = overlay_ipv6_bytes(0x10203);
    EXPECT_EQ(v6[12], 0);
    EXPECT_EQ(v6[13], 1);
    EXPECT_EQ(v6[14], 2);
    EXPECT_EQ(v6[15], 3);
}

TEST(GroupPeerRoutes, KeyStillMatches) {
    auto groups = group_peer_routes({peer_config(7, key_hex(1))}, 0);
    Key32 k1, k2;
    k1.fill(0x11);
    k2.fill(0x22);
    EXPECT_TRUE(session_key_still_matches(7, k1, groups));
    EXPECT_FALSE(session_key_still_matches(7, k2, groups));
    EXPECT_TRUE(session_key_still_matches(8, k2, groups));
}

}  // namespace
}  // namespace vq::wg
