// Route choice and path choice of the outbound path, with real engine sessions and
// loopback sockets standing in for peers and relays.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "packets.h"
#include "rig.h"
#include "vq/common/overlay.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/relay/relay_frame.h"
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
    st->relay.link = RelayLink::over_udp(relay.addr());
    m.endpoint = peer.addr();
    send_one(*st, m, clock.now());  // a direct path
    EXPECT_FALSE(st->relay.last_send);
    EXPECT_EQ(peer.drain().size(), 1u);
    m.endpoint.reset();
    send_one(*st, m, clock.now());
    EXPECT_EQ(st->relay.last_send, clock.now());
    EXPECT_EQ(relay.drain().size(), 1u);
}

TEST_F(OutboundTest, BatchOfAnUnconfirmedPeerGoesToEveryCandidateThenTheRelayInRuns) {
    Sink a, b, relay;
    add_peer(7, {route(7)});
    PeerSession& p = st_->peers.table.at(7);
    p.endpoints = {a.addr(), b.addr()};
    p.live = true;
    st_->relay.link = RelayLink::over_udp(relay.addr());

    TxBatch batch;
    auto fill = [&](size_t n) {
        batch.reset();
        for (size_t i = 0; i < n; ++i) {
            auto pkt = ipv4_packet(kMe, vq::overlay_ipv4(7));
            std::copy(pkt.begin(), pkt.end(), batch.next_slot().begin());
            batch.place(pkt.size());
        }
    };
    fill(3);
    batch.encapsulate(*st_, clock_->now());
    ASSERT_EQ(batch.made.size(), 1u);  // the initiation; the packets wait for it
    batch.send(*st_, clock_->now());

    auto at_a = a.drain();
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].size(), 148u);
    EXPECT_EQ(b.drain(), at_a);
    auto frames = relay.drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], relay::send_frame(relay::Key(p.public_key), at_a[0]));
    EXPECT_EQ(st_->relay.last_send, clock_->now());

    // A peer that may not use the relay is only sent to its candidates.
    p.live = false;
    clock_->advance(std::chrono::seconds(6));
    st_->relay.last_send.reset();
    fill(1);
    batch.encapsulate(*st_, clock_->now());
    batch.send(*st_, clock_->now());
    EXPECT_EQ(a.drain().size(), 1u);
    EXPECT_TRUE(relay.drain().empty());
    EXPECT_FALSE(st_->relay.last_send);
}

TEST(UdpRuns, EqualSizedDatagramsToOneDestinationLeaveTogetherInOrder) {
    Sink x, y;
    auto sock = *UdpSocket::bind_v4(0);
    std::vector<uint8_t> buf;
    std::vector<udp_batch::Datagram> list;
    auto add = [&](size_t len, uint8_t fill, const SockAddr& to) {
        list.push_back({buf.size(), len, to});
        buf.insert(buf.end(), len, fill);
    };
    add(100, 1, x.addr());
    add(100, 2, x.addr());
    add(60, 3, x.addr());  // a shorter last one ends the run
    add(100, 4, y.addr());
    add(100, 5, x.addr());
    sock->with_fd([&](int fd) { udp_batch::send_runs(fd, true, buf, list); });
    auto got_x = x.drain();
    ASSERT_EQ(got_x.size(), 4u);
    EXPECT_EQ(got_x[0], std::vector<uint8_t>(100, 1));
    EXPECT_EQ(got_x[2], std::vector<uint8_t>(60, 3));
    EXPECT_EQ(got_x[3], std::vector<uint8_t>(100, 5));
    EXPECT_EQ(y.drain(), std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(100, 4)});
}

TEST(CryptoThreads, SettingAndCores) {
    struct Case {
        const char* setting;
        unsigned cores;
        std::optional<size_t> want;
    };
    const Case cases[] = {
        {nullptr, 8, 4},
        {"", 8, 4},
        {nullptr, 5, 3},
        {nullptr, 4, 2},
        {nullptr, 2, 0},
        {" 3 ", 8, 3},
        {"3", 2, 0},
        {"3", 4, 2},
        {"0", 8, 0},
        {"64", 32, kMaxCryptoThreads},
        {"-1", 8, std::nullopt},
        {"two", 8, std::nullopt},
        {"3x", 8, std::nullopt},
        {"99999999999999999999999", 8, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crypto_threads_from(c.setting, c.cores), c.want)
            << (c.setting ? c.setting : "(unset)") << " on " << c.cores << " cores";
}

}  // namespace
}  // namespace vq::wg
