// Route choice and path choice of the outbound path, with real engine sessions and
// loopback sockets standing in for peers and relays.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "packets.h"
#include "rig.h"
#include "vq/common/overlay.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

constexpr uint32_t kMe = 0x64400001;  // 100.64.0.1

std::vector<uint8_t> ipv4_packet(uint32_t src, uint32_t dst) {
    return vq::test::ipv4_packet(src, dst, vq::test::kIcmp,
                                 vq::test::transport_for(vq::test::kIcmp));
}

std::vector<uint8_t> ipv6_packet(const Ipv6Bytes& dst, size_t len = 48) {
    std::vector<uint8_t> p(len, 0);
    p[0] = 0x60;
    if (len >= 40) std::copy(dst.begin(), dst.end(), p.begin() + 24);
    return p;
}

using Sink = rig::Endpoint;

class OutboundTest : public ::testing::Test {
  protected:
    void add_peer(uint32_t vid, std::vector<PeerRoute> routes) {
        Key32 mine, theirs;
        mine.fill(1);
        theirs.fill(uint8_t(vid));
        PeerSession p;
        p.wg = std::make_unique<WgSession>(mine, theirs, vid, clock_);
        p.vid = vid;
        p.public_key = theirs;
        p.routes = std::move(routes);
        st_->peers.table.emplace(vid, std::move(p));
    }
    static PeerRoute route(uint32_t vid, std::optional<uint32_t> source = std::nullopt) {
        return PeerRoute{source, vq::overlay_ipv4(vid), overlay_ipv6_bytes(vid)};
    }
    std::optional<uint32_t> owner(std::span<const uint8_t> pkt) {
        auto m = route_and_encapsulate(*st_, pkt, clock_->now());
        if (!m) return std::nullopt;
        EXPECT_EQ(m->datagram.size(), 148u);  // a fresh session starts with an initiation
        EXPECT_EQ(m->datagram[0], 1);
        EXPECT_EQ(st_->peers.table.at(m->vid).traffic.tx_hs_init, 1u);
        return m->vid;
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<DataPlaneState> st_ =
        rig::state({.identity = {.my_ipv4 = kMe}, .clock = clock_});
};

TEST_F(OutboundTest, ChoosesTheOwningPeer) {
    add_peer(7, {route(7)});
    add_peer(8, {route(8, 0x64460102)});  // a guest: only a source route
    add_peer(9, {route(9)});
    struct Case {
        const char* name;
        std::vector<uint8_t> pkt;
        std::optional<uint32_t> exit_vid;
        std::optional<uint32_t> want;
    } cases[] = {
        {"v4 to peer 7", ipv4_packet(kMe, vq::overlay_ipv4(7)), {}, 7},
        {"v4 from a secondary address", ipv4_packet(0x64460102, vq::overlay_ipv4(7)), {}, {}},
        {"v4 to a source-only route", ipv4_packet(kMe, vq::overlay_ipv4(8)), {}, {}},
        {"v4 to a source-only route, VPN on", ipv4_packet(kMe, vq::overlay_ipv4(8)), 9, 9},
        {"v6 to the guest", ipv6_packet(overlay_ipv6_bytes(8)), {}, 8},
        {"v6 to the internet, VPN on", ipv6_packet(Ipv6Bytes{0x20, 0x01}), 9, 9},
        {"v6 to the internet, exit gone", ipv6_packet(Ipv6Bytes{0x20, 0x01}), 42, {}},
        {"v4 unknown, no VPN", ipv4_packet(kMe, 0x08080808), {}, {}},
        {"short v6", ipv6_packet(overlay_ipv6_bytes(8), 39), {}, {}},
        {"too short", std::vector<uint8_t>(19, 0x45), {}, {}},
        {"version 5", std::vector<uint8_t>(40, 0x50), {}, {}},
    };
    for (auto& c : cases) {
        // Fresh sessions per case, so every chosen peer answers with an initiation.
        st_->peers.table.clear();
        add_peer(7, {route(7)});
        add_peer(8, {route(8, 0x64460102)});
        add_peer(9, {route(9)});
        st_->vpn.state.consume_vid = c.exit_vid;
        EXPECT_EQ(owner(c.pkt), c.want) << c.name;
    }
}

TEST_F(OutboundTest, EmptyTableDropsEverything) {
    st_->vpn.state.consume_vid = 9;
    EXPECT_FALSE(owner(ipv4_packet(kMe, vq::overlay_ipv4(7))));
}

TEST_F(OutboundTest, CopiesThePathData) {
    add_peer(7, {route(7)});
    auto& p = st_->peers.table.at(7);
    auto punch = *UdpSocket::bind_v4(0);
    p.endpoints = {SockAddr::v4(0x01020304, 1), SockAddr::v4(0x01020305, 2)};
    p.live = false;
    p.last_rx = clock_->now();
    clock_->advance(59s);
    auto m = route_and_encapsulate(*st_, ipv4_packet(kMe, vq::overlay_ipv4(7)), clock_->now());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->candidates, p.endpoints);
    EXPECT_FALSE(m->endpoint);
    EXPECT_TRUE(m->relay_ok);
    EXPECT_EQ(m->public_key, p.public_key);

    // A punched socket is used only while its remote is the confirmed endpoint.
    p.confirmed_endpoint = SockAddr::v4(0x01020304, 1);
    p.punched = PunchedSocket{SockAddr::v4(0x01020304, 1), punch};
    clock_->advance(6s);  // past the engine's 5 s wait for an unanswered initiation
    m = route_and_encapsulate(*st_, ipv4_packet(kMe, vq::overlay_ipv4(7)), clock_->now());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->punched_socket, punch);
    EXPECT_EQ(m->endpoint, p.confirmed_endpoint);
    EXPECT_FALSE(m->relay_ok);
}

TEST(SendToPeer, EndpointOnlyOrEveryCandidateThenRelay) {
    Sink a, b, relay, confirmed;
    auto main_sock = *UdpSocket::bind_v4(0);
    Key32 key;
    key.fill(0x33);
    std::vector<uint8_t> dgram{4, 0, 0, 0, 9};
    RelayLink link;
    link.udp = relay.addr();
    std::vector<SockAddr> cands{a.addr(), b.addr()};

    send_to_peer(*main_sock, link, nullptr, *main_sock, key, confirmed.addr(), cands, dgram, true);
    EXPECT_EQ(confirmed.drain().size(), 1u);
    EXPECT_TRUE(a.drain().empty());
    EXPECT_TRUE(relay.drain().empty());

    send_to_peer(*main_sock, link, nullptr, *main_sock, key, std::nullopt, cands, dgram, true);
    EXPECT_EQ(a.drain(), std::vector<std::vector<uint8_t>>{dgram});
    EXPECT_EQ(b.drain(), std::vector<std::vector<uint8_t>>{dgram});
    auto frames = relay.drain();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 5u + 32u + dgram.size());
    EXPECT_EQ(frames[0][0], 0x84);
    EXPECT_EQ(frames[0][4], 32 + dgram.size());
    EXPECT_EQ(frames[0][5], 0x33);

    send_to_peer(*main_sock, link, nullptr, *main_sock, key, std::nullopt, cands, dgram, false);
    EXPECT_EQ(a.drain().size(), 1u);
    EXPECT_TRUE(relay.drain().empty());
}

TEST(SendOne, NotesRelaySendsOnlyWhenTheRelayIsUsed) {
    FakeClock clock;
    Sink relay, peer;
    auto st = rig::state();
    Encapsulated m;
    m.datagram = {4, 1};
    m.relay_ok = true;

    send_one(*st, m, clock.now());  // no link
    EXPECT_FALSE(st->relay.last_send);
    st->relay.link = RelayLink{RelayLink::Kind::Udp, relay.addr(), nullptr};
    m.endpoint = peer.addr();
    send_one(*st, m, clock.now());  // a direct path
    EXPECT_FALSE(st->relay.last_send);
    EXPECT_EQ(peer.drain().size(), 1u);
    m.endpoint.reset();
    send_one(*st, m, clock.now());
    EXPECT_EQ(st->relay.last_send, clock.now());
    EXPECT_EQ(relay.drain().size(), 1u);
}

}  // namespace
}  // namespace vq::wg
