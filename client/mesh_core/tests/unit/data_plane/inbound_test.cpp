// The inbound handler and the receive dispatch with two real engine sessions: "ours"
// sits in the peer table behind WgInbound, "theirs" plays the remote device on a
// loopback socket. The adapter is one end of a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "ice/stun.h"
#include "packets.h"
#include "rig.h"
#include "vq/common/bytes.h"
#include "vq/common/overlay.h"
#include "wireguard/data_plane/receive.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/guest_filter.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

using rig::kMyVid;
using rig::kPeerVid;
using rig::public_of;
const uint32_t kMe4 = vq::overlay_ipv4(kMyVid);
const uint32_t kPeer4 = vq::overlay_ipv4(kPeerVid);
using rig::kGuestSource;

using rig::random_key;

// An IPv4 or IPv6 packet with a transport header: ICMP, TCP (with `flags`) or UDP.
std::vector<uint8_t> v4(uint32_t src, uint32_t dst, uint8_t proto = 1, uint16_t dport = 0,
                        uint8_t flags = 0x02) {
    return vq::test::ipv4_packet(src, dst, proto, vq::test::transport_for(proto, dport, flags), 0);
}
std::vector<uint8_t> v6(const Ipv6Bytes& src, const Ipv6Bytes& dst, uint8_t next = 58,
                        uint16_t dport = 0, uint8_t flags = 0x02) {
    return vq::test::ipv6_packet(src, dst, next, vq::test::transport_for(next, dport, flags));
}

PeerRoute route(uint32_t vid, std::optional<uint32_t> source = std::nullopt) {
    return PeerRoute{source, vq::overlay_ipv4(vid), overlay_ipv6_bytes(vid)};
}

class RecordingNat : public UserNat {
  public:
    void inject_all(std::vector<std::vector<uint8_t>>& run) override {
        ++hand_overs;
        for (auto& p : run) packets.push_back(std::move(p));
        run.clear();
    }
    std::vector<std::vector<uint8_t>> packets;
    size_t hand_overs = 0;
};

class InboundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        guest_filter::reset_for_tests();
        my_priv_ = random_key();
        their_priv_ = random_key();
        theirs_ = std::make_unique<WgSession>(their_priv_, public_of(my_priv_), 77 << 8, clock_);
        build({});
    }
    // The state, handler and peer of a test, with these settings.
    void build(Settings settings) {
        Identity id;
        id.private_key = my_priv_;
        st_ = rig::state({.identity = id,
                          .settings = settings,
                          .tun = adapter_.tun,
                          .socket = my_sock_,
                          .router = nullptr,
                          .log = lines_.sink(),
                          .clock = clock_});
        inbound_ = std::make_shared<WgInbound>(st_);
        add_peer({route(kPeerVid)});
    }
    void TearDown() override { guest_filter::reset_for_tests(); }

    void add_peer(std::vector<PeerRoute> routes) {
        PeerSession p;
        p.wg = std::make_unique<WgSession>(my_priv_, public_of(their_priv_), 5 << 8, clock_);
        p.vid = kPeerVid;
        p.public_key = public_of(their_priv_);
        p.routes = std::move(routes);
        st_->peers.table[kPeerVid] = std::move(p);
    }
    PeerSession& peer() { return st_->peers.table.at(kPeerVid); }

    SockAddr their_addr() { return SockAddr::v4(0x7F000001, their_sock_->local_addr()->port()); }

    // What the remote receives next, waiting at most `limit_ms` (sends on loopback arrive
    // at once, so a short limit is enough to say nothing came).
    std::vector<uint8_t> recv_theirs(int limit_ms = 2000) {
        return recv_on(*their_sock_, limit_ms);
    }
    static std::vector<uint8_t> recv_on(UdpSocket& sock, int limit_ms) {
        std::vector<uint8_t> buf(2048);
        ssize_t n = -1;
        sock.with_fd([&](int fd) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, limit_ms) == 1) n = ::recv(fd, buf.data(), buf.size(), 0);
        });
        buf.resize(n < 0 ? 0 : size_t(n));
        return buf;
    }
    // Packets written to the adapter since the last call, headers stripped.
    std::vector<std::vector<uint8_t>> adapter() { return adapter_.written(); }
    void handle(std::span<const uint8_t> d, std::optional<SockAddr> from = std::nullopt) {
        inbound_->handle(d, from ? *from : their_addr(), my_sock_, false, rx_counter_);
    }
    // The remote initiates; we answer; the remote's first data confirms the keys.
    void handshake() {
        SessionOutput init = theirs_->initiate_handshake();
        ASSERT_EQ(init.kind, SessionOutput::Kind::ToNetwork);
        handle(init.bytes);
        auto resp = recv_theirs();
        ASSERT_EQ(resp.size(), 92u);
        ASSERT_EQ(resp[0], 2);
        SessionOutput ka = theirs_->handle_incoming(std::optional<SockAddr>(my_addr()), resp);
        ASSERT_EQ(ka.kind, SessionOutput::Kind::ToNetwork);  // the initiator's keepalive
        handle(ka.bytes);
    }
    SockAddr my_addr() { return SockAddr::v4(0x7F000001, my_sock_->local_addr()->port()); }
    void send(const std::vector<uint8_t>& packet) {
        SessionOutput m = theirs_->encapsulate(packet);
        ASSERT_EQ(m.kind, SessionOutput::Kind::ToNetwork);
        ASSERT_EQ(m.bytes[0], 4);
        handle(m.bytes);
    }
    std::vector<std::string> lines() { return lines_.take(); }
    size_t count_lines(const std::vector<std::string>& ls, const std::string& needle) {
        return std::count_if(ls.begin(), ls.end(),
                             [&](const std::string& l) { return l.find(needle) != l.npos; });
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    rig::PairAdapter adapter_{"tuntest"};
    Key32 my_priv_{}, their_priv_{};
    std::unique_ptr<WgSession> theirs_;
    SharedUdpSocket my_sock_ = *UdpSocket::bind_v4(0);
    SharedUdpSocket their_sock_ = *UdpSocket::bind_v4(0);
    rig::LineLog lines_;
    std::shared_ptr<DataPlaneState> st_;
    std::shared_ptr<WgInbound> inbound_;
    uint64_t rx_counter_ = 0;
};

TEST_F(InboundTest, HandshakeThenPacketsReachTheAdapter) {
    handshake();
    EXPECT_EQ(peer().traffic.rx_hs_init, 1u);
    EXPECT_EQ(peer().traffic.rx_keepalive, 1u);
    EXPECT_EQ(peer().confirmed_endpoint, their_addr());
    EXPECT_EQ(peer().last_rx, clock_->now());
    EXPECT_EQ(peer().last_direct_rx, clock_->now());

    auto p4 = v4(kPeer4, kMe4);
    auto p6 = v6(overlay_ipv6_bytes(kPeerVid), overlay_ipv6_bytes(kMyVid));
    send(p4);
    send(p6);
    auto got = adapter();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], p4);
    EXPECT_EQ(got[1], p6);
    EXPECT_EQ(peer().traffic.rx_data, 2u);
    EXPECT_EQ(rx_counter_, 2u);
    auto ls = lines();
    EXPECT_EQ(
        count_lines(ls, "data_plane: recv #1 from vid 2 (28 B, overlay/local→TUN) src 127.0.0.1:"),
        1u);
    EXPECT_EQ(count_lines(ls, "data_plane: recv #2 from vid 2 (48 B, overlay/local→TUN)"), 1u);
}

TEST_F(InboundTest, DatagramsOfNoPeerChangeNothing) {
    handshake();
    PeerTraffic before = peer().traffic;
    std::vector<uint8_t> junk_init(148, 0);
    junk_init[0] = 1;
    std::vector<uint8_t> junk_data(64, 0);
    junk_data[0] = 4;
    vq::store_be32(&junk_data[4], 0x12345678);
    handle(junk_init);
    handle(junk_data);
    EXPECT_EQ(peer().traffic, before);
    EXPECT_TRUE(adapter().empty());
}

// Initiations from keys no peer has, among 1,000 configured peers: each is counted once
// by the handshake limit (one Diffie-Hellman each, whatever the peer count), identical
// copies included, and past the limit they get cookie replies, as the real peer does.
TEST_F(InboundTest, HandshakeFloodIsCountedPerMessageWhateverThePeerCount) {
    for (uint32_t vid = 1000; vid < 2000; ++vid) {
        PeerSession p;
        Key32 k = random_key();
        p.wg = std::make_unique<WgSession>(my_priv_, public_of(k), vid << 8, clock_);
        p.vid = vid;
        p.public_key = public_of(k);
        st_->peers.table[vid] = std::move(p);
    }
    auto limiter = peer().wg->rate_limiter();
    limiter->reset_count();
    WgSession stranger(random_key(), public_of(my_priv_), 9 << 8, clock_);
    std::vector<uint8_t> replayed = stranger.initiate_handshake().bytes;
    for (int i = 0; i < 60; ++i) {
        clock_->advance(std::chrono::milliseconds(1));
        WgSession fresh(random_key(), public_of(my_priv_), 100 + i, clock_);
        handle(fresh.initiate_handshake().bytes);
        handle(replayed);
    }
    EXPECT_EQ(limiter->count(), 120u);
    EXPECT_EQ(peer().traffic, PeerTraffic{});
    // 20 over the limit of 100: each got a cookie reply and nothing else came back.
    int cookies = 0;
    for (auto r = recv_theirs(); !r.empty(); r = recv_theirs())
        cookies += r.size() == 64 && r[0] == 3;
    EXPECT_EQ(cookies, 20);
    // Still under load: the real peer is asked for its cookie too, then gets through.
    SessionOutput init = theirs_->initiate_handshake();
    handle(init.bytes);
    auto cookie = recv_theirs();
    ASSERT_EQ(cookie.size(), 64u);
    EXPECT_EQ(theirs_->handle_incoming(std::optional<SockAddr>(my_addr()), cookie).kind,
              SessionOutput::Kind::CookieAccepted);
    clock_->advance(std::chrono::seconds(6));
    init = theirs_->initiate_handshake();
    ASSERT_EQ(init.kind, SessionOutput::Kind::ToNetwork);
    limiter->reset_count();
    handle(init.bytes);
    auto resp = recv_theirs();
    EXPECT_EQ(resp.size(), 92u);
    EXPECT_EQ(peer().traffic.rx_hs_init, 1u);
}

TEST_F(InboundTest, OffPathInitiationIsAnsweredAndCountedAsOffPath) {
    // A confirmed LAN path, heard a moment ago: an arrival from elsewhere is off path.
    peer().confirmed_endpoint = SockAddr::v4(0x0A000005, 51820);
    peer().last_rx = clock_->now();
    Instant heard = *peer().last_rx;
    clock_->advance(2s);
    SessionOutput init = theirs_->initiate_handshake();
    handle(init.bytes);
    auto resp = recv_theirs();
    EXPECT_EQ(resp.size(), 92u);  // still answered, to where it came from
    EXPECT_EQ(peer().traffic.rx_off_path, 1u);
    EXPECT_EQ(peer().traffic.rx_hs_init, 0u);
    EXPECT_EQ(peer().last_rx, heard);
    EXPECT_FALSE(peer().last_direct_rx);
}

// Anyone on the path can send a captured initiation again from an address of its own:
// while the keys it made are unconfirmed, and after. No answer goes there and the peer's
// path stays where it was. The peer itself moving does move its path: a newer initiation
// from its new place, and its data from a new place.
TEST_F(InboundTest, AReplayedInitiationMovesNoPeer) {
    SharedUdpSocket replayer = *UdpSocket::bind_v4(0);
    SharedUdpSocket roamed = *UdpSocket::bind_v4(0);
    auto addr_of = [](const SharedUdpSocket& s) {
        return SockAddr::v4(0x7F000001, s->local_addr()->port());
    };
    const int kNothing = 300;  // loopback delivers at once: nothing by then is nothing

    SessionOutput init = theirs_->initiate_handshake();
    ASSERT_EQ(init.kind, SessionOutput::Kind::ToNetwork);
    handle(init.bytes);
    const std::vector<uint8_t> resp = recv_theirs();
    ASSERT_EQ(resp.size(), 92u);
    ASSERT_EQ(peer().confirmed_endpoint, their_addr());
    const PeerTraffic answered = peer().traffic;

    // Unconfirmed keys: the copy from elsewhere gets nothing; the initiator's own resend
    // gets the same answer as before.
    handle(init.bytes, addr_of(replayer));
    EXPECT_TRUE(recv_on(*replayer, kNothing).empty());
    EXPECT_EQ(peer().confirmed_endpoint, their_addr());
    EXPECT_EQ(peer().traffic, answered);
    handle(init.bytes);
    EXPECT_EQ(recv_theirs(), resp);
    EXPECT_EQ(peer().confirmed_endpoint, their_addr());

    SessionOutput ka = theirs_->handle_incoming(std::optional<SockAddr>(my_addr()), resp);
    ASSERT_EQ(ka.kind, SessionOutput::Kind::ToNetwork);
    handle(ka.bytes);
    ASSERT_EQ(peer().traffic.rx_keepalive, 1u);

    // Confirmed keys: the copy from elsewhere still moves nothing, and later packets go
    // to the peer.
    const PeerTraffic confirmed = peer().traffic;
    handle(init.bytes, addr_of(replayer));
    EXPECT_TRUE(recv_on(*replayer, kNothing).empty());
    EXPECT_EQ(peer().confirmed_endpoint, their_addr());
    EXPECT_EQ(peer().traffic, confirmed);

    // The peer moved: its newer initiation from its new address is answered there, and
    // its path follows.
    clock_->advance(1s);
    SessionOutput newer = theirs_->initiate_handshake();
    ASSERT_EQ(newer.kind, SessionOutput::Kind::ToNetwork);
    ASSERT_NE(newer.bytes, init.bytes);
    handle(newer.bytes, addr_of(roamed));
    const std::vector<uint8_t> resp2 = recv_on(*roamed, 2000);
    ASSERT_EQ(resp2.size(), 92u);
    EXPECT_EQ(peer().confirmed_endpoint, addr_of(roamed));
    EXPECT_TRUE(recv_theirs(kNothing).empty());
    SessionOutput ka2 = theirs_->handle_incoming(std::optional<SockAddr>(my_addr()), resp2);
    ASSERT_EQ(ka2.kind, SessionOutput::Kind::ToNetwork);
    handle(ka2.bytes, addr_of(roamed));

    // And its data from yet another address moves it again.
    SessionOutput data = theirs_->encapsulate(v4(kPeer4, kMe4));
    ASSERT_EQ(data.kind, SessionOutput::Kind::ToNetwork);
    handle(data.bytes, addr_of(replayer));
    EXPECT_EQ(peer().confirmed_endpoint, addr_of(replayer));
    EXPECT_EQ(adapter().size(), 1u);
}

TEST_F(InboundTest, SpoofedSourceOfOwnAccountPeerIsDroppedWithOneLinePer30s) {
    handshake();
    lines();
    send(v4(vq::overlay_ipv4(9), kMe4));  // another device's address
    send(v4(0x08080808, kMe4));
    EXPECT_TRUE(adapter().empty());
    auto ls = lines();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0], "data_plane: drop — vid 2 세션의 출발지 " + vq::overlay_ipv4_text(9) +
                         "은 그 피어의 주소가 아님 (출발지 위장 또는 미지의 주소)");
    clock_->advance(29s);
    send(v4(vq::overlay_ipv4(9), kMe4));
    EXPECT_TRUE(lines().empty());
    clock_->advance(1s);
    send(v4(vq::overlay_ipv4(9), kMe4));
    EXPECT_EQ(lines().size(), 1u);
    // Counted as received all the same: the datagram itself was authentic.
    EXPECT_EQ(peer().traffic.rx_data, 4u);
}

TEST_F(InboundTest, OtherAccountPeerMayOnlyUseIpv6) {
    add_peer({route(kPeerVid, kGuestSource)});
    guest_filter::set_guest_caps({{kGuestSource, guest_filter::kCapOverlay}});
    handshake();
    lines();
    send(v4(kPeer4, kGuestSource, 1));
    send(v4(kPeer4, kGuestSource, 1));
    auto ls = lines();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0],
              "data_plane: drop — vid 2 세션의 출발지 " + vq::ipv4_text(kPeer4) +
                  "은 그 피어의 주소가 아님 (다른 계정 피어: IPv6 ULA만 허용, §17.0a-계정경계)");
    auto p6 = v6(overlay_ipv6_bytes(kPeerVid), overlay_ipv6_bytes(kMyVid));
    send(p6);
    EXPECT_EQ(adapter(), std::vector<std::vector<uint8_t>>{p6});
}

TEST_F(InboundTest, GuestPacketsAgainstTheCapabilityTable) {
    add_peer({route(kPeerVid, kGuestSource)});
    handshake();
    const auto g6 = overlay_ipv6_bytes(kPeerVid);
    const auto me6 = overlay_ipv6_bytes(kMyVid);
    auto syn = [&](uint16_t port) { return v6(g6, me6, 6, port, 0x02); };
    struct Case {
        const char* name;
        std::optional<uint32_t> caps;  // none: the table was never sent
        std::vector<uint8_t> packet;
        bool admitted;
    } cases[] = {
        {"no table: ICMP passes", std::nullopt, v6(g6, me6), true},
        {"no table: SYN to 9800 refused", std::nullopt, syn(9800), false},
        {"bit 0: SYN to 9800", 1, syn(9800), true},
        {"bit 0: SYN to 22", 1, syn(22), false},
        {"bit 0: ACK to 22", 1, v6(g6, me6, 6, 22, 0x10), true},
        {"bit 0: UDP to 53", 1, v6(g6, me6, 17, 53), false},
        {"bit 0: UDP to 50000", 1, v6(g6, me6, 17, 50000), true},
        {"bit 4: SYN to 9101", 16, syn(9101), true},
        {"bit 2: SYN to 22", 4, syn(22), true},
        {"bit 2: to the internet", 4, v6(g6, Ipv6Bytes{0x20, 0x01, 0x0d, 0xb8}), false},
        {"bit 1: to the internet", 2, v6(g6, Ipv6Bytes{0x20, 0x01, 0x0d, 0xb8}), true},
    };
    for (const auto& c : cases) {
        guest_filter::reset_for_tests();
        if (c.caps) guest_filter::set_guest_caps({{kGuestSource, *c.caps}});
        adapter();
        send(c.packet);
        EXPECT_EQ(adapter().size(), c.admitted ? 1u : 0u) << c.name;
    }
}

TEST_F(InboundTest, GuestRefusalIsLoggedOncePer30sPerPort) {
    add_peer({route(kPeerVid, kGuestSource)});
    guest_filter::set_guest_caps({{kGuestSource, guest_filter::kCapWebdav}});
    handshake();
    lines();
    const auto g6 = overlay_ipv6_bytes(kPeerVid);
    const auto me6 = overlay_ipv6_bytes(kMyVid);
    send(v6(g6, me6, 6, 22));
    clock_->advance(10s);
    send(v6(g6, me6, 6, 22));
    auto ls = lines();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0], "guest_filter: 차단 — 게스트 " + vq::ipv4_text(kGuestSource) +
                         " → 포트 22 (권한 없는 TCP 접속; 콘솔에서 해당 권한을 체크해야 열립니다)");
    send(v6(g6, me6, 6, 23));
    EXPECT_EQ(lines().size(), 1u);
    clock_->advance(21s);
    send(v6(g6, me6, 6, 22));
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_TRUE(adapter().empty());
}

TEST_F(InboundTest, ExitPeerMayDeliverInternetSourcesButNotForeignOverlayOnes) {
    handshake();
    lines();
    auto from_internet = v4(0x5DB8D822, kMe4);  // 93.184.216.34
    auto from_other_device = v4(vq::overlay_ipv4(9), kMe4);
    auto own = v4(kPeer4, kMe4);

    send(from_internet);  // not the exit: dropped
    EXPECT_TRUE(adapter().empty());

    st_->vpn.state.consume_vid = kPeerVid;
    send(from_internet);
    send(from_other_device);
    send(own);
    auto got = adapter();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], from_internet);
    EXPECT_EQ(got[1], own);
    auto six = v6(Ipv6Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                  overlay_ipv6_bytes(kMyVid));
    send(six);
    send(v6(overlay_ipv6_bytes(9), overlay_ipv6_bytes(kMyVid)));
    EXPECT_EQ(adapter(), std::vector<std::vector<uint8_t>>{six});
}

TEST_F(InboundTest, ProbeAnswerWakesTheProbeOnce) {
    const uint32_t target = 0x0A0B0C0D;  // the probe target is a setting
    Settings settings;
    settings.exit_probe_target = target;
    build(settings);
    handshake();
    st_->vpn.state.consume_vid = kPeerVid;
    std::promise<void> p;
    auto f = p.get_future();
    st_->exit.probe_waiter = std::move(p);
    send(v4(0x01010101, kMe4, 17, 40000));
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    send(v4(target, kMe4, 17, 40000));
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(st_->exit.probe_waiter);
    send(v4(target, kMe4, 17, 40000));
    EXPECT_EQ(adapter().size(), 3u);
}

TEST_F(InboundTest, InternetBoundPacketsGoToTheNatWhileItRuns) {
    handshake();
    lines();
    auto out = v4(kPeer4, 0x5DB8D822, 6, 443);
    send(out);  // no NAT: the adapter, with the NAT's kind in the line
    EXPECT_EQ(adapter().size(), 1u);
    EXPECT_EQ(count_lines(lines(), "(40 B, internet-bound→NAT)"), 1u);

    auto nat = std::make_shared<RecordingNat>();
    st_->exit.usernat = nat;
    send(out);
    EXPECT_TRUE(adapter().empty());
    ASSERT_EQ(nat->packets.size(), 1u);
    EXPECT_EQ(nat->packets[0], out);
    Ipv6Bytes key{};
    key[10] = key[11] = 0xff;
    vq::store_be32(&key[12], kPeer4);
    EXPECT_EQ(st_->exit.clients.at(key), kPeerVid);
}

// The NAT's engine wakes once for a whole receive run and coalesces its packets into the
// namespace together; the packets keep their order, and those for the adapter still go
// there.
TEST_F(InboundTest, ARunsPacketsReachTheNatInOneHandOverInOrder) {
    handshake();
    auto nat = std::make_shared<RecordingNat>();
    st_->exit.usernat = nat;
    std::vector<std::vector<uint8_t>> sent, sealed;
    for (uint16_t port = 1; port <= 20; ++port) {
        // Every fifth packet is for this device, the others for the internet.
        sent.push_back(port % 5 == 0 ? v4(kPeer4, kMe4, 17, port)
                                     : v4(kPeer4, 0x5DB8D822, 6, port));
        SessionOutput m = theirs_->encapsulate(sent.back());
        ASSERT_EQ(m.kind, SessionOutput::Kind::ToNetwork);
        sealed.push_back(m.bytes);
    }
    std::vector<std::span<const uint8_t>> run(sealed.begin(), sealed.end());
    inbound_->handle_run(run, their_addr(), my_sock_, false, rx_counter_);

    EXPECT_EQ(nat->hand_overs, 1u);
    std::vector<std::vector<uint8_t>> to_nat, to_me;
    for (const auto& p : sent) (vq::load_be32(&p[16]) == kMe4 ? to_me : to_nat).push_back(p);
    EXPECT_EQ(nat->packets, to_nat);
    EXPECT_EQ(adapter(), to_me);

    // The exit role ends: nothing is kept for a NAT that is gone.
    st_->exit.usernat.reset();
    send(sent[0]);
    EXPECT_EQ(nat->hand_overs, 1u);
    EXPECT_EQ(adapter().size(), 1u);
}

TEST_F(InboundTest, ReceiveLineForTheFirstFiveAndEvery2000th) {
    handshake();
    lines();
    for (int i = 0; i < 4000; ++i) send(v4(kPeer4, kMe4));
    adapter();
    auto ls = lines();
    std::vector<std::string> numbers;
    for (const auto& l : ls) {
        auto at = l.find("recv #");
        if (at != l.npos) numbers.push_back(l.substr(at + 6, l.find(' ', at + 6) - at - 6));
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "5", "2000", "4000"}));
}

// ---------------------------------------------------------------------------------
// Relayed messages.

TEST_F(InboundTest, RelayedHandshakeIsAnsweredThroughTheRelay) {
    Key32 their_pub = public_of(their_priv_);
    SessionOutput init = theirs_->initiate_handshake();
    auto frame = relay::recv_frame(relay::Key(their_pub), init.bytes);
    std::vector<std::vector<uint8_t>> replies;
    RelayReplyFn reply = [&](std::span<const uint8_t> f) {
        replies.emplace_back(f.begin(), f.end());
    };

    EXPECT_TRUE(process_relay_recv(*st_, frame, true, reply, clock_->now()));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size(), 37u + 92u);
    EXPECT_EQ(replies[0][0], 0x84);
    EXPECT_EQ(std::memcmp(&replies[0][5], their_pub.data(), 32), 0);
    EXPECT_EQ(replies[0][37], 2);
    EXPECT_EQ(peer().traffic.rx_relay, 1u);
    EXPECT_TRUE(peer().via_relay);
    EXPECT_TRUE(peer().relay_carried);
    EXPECT_EQ(peer().last_relay_rx, clock_->now());
    EXPECT_FALSE(peer().confirmed_endpoint);

    // The remote completes and sends data through the local forwarding table.
    std::span<const uint8_t> resp(replies[0].data() + 37, 92);
    SessionOutput ka = theirs_->handle_incoming(std::optional<SockAddr>(), resp);
    ASSERT_EQ(ka.kind, SessionOutput::Kind::ToNetwork);
    peer().via_relay = peer().relay_carried = false;
    EXPECT_TRUE(process_relay_recv(*st_, relay::recv_frame(relay::Key(their_pub), ka.bytes), false,
                                   reply, clock_->now()));
    auto p = v4(kPeer4, kMe4);
    SessionOutput data = theirs_->encapsulate(p);
    EXPECT_TRUE(process_relay_recv(*st_, relay::recv_frame(relay::Key(their_pub), data.bytes),
                                   false, reply, clock_->now()));
    EXPECT_EQ(adapter(), std::vector<std::vector<uint8_t>>{p});
    EXPECT_FALSE(peer().via_relay);  // frames from the local table leave it alone
    EXPECT_FALSE(peer().relay_carried);
    EXPECT_EQ(peer().traffic.rx_relay, 3u);

    // Relayed packets get the source check too.
    data = theirs_->encapsulate(v4(vq::overlay_ipv4(9), kMe4));
    EXPECT_TRUE(process_relay_recv(*st_, relay::recv_frame(relay::Key(their_pub), data.bytes),
                                   false, reply, clock_->now()));
    EXPECT_TRUE(adapter().empty());
}

TEST_F(InboundTest, RelayFramesThatDoNotFitAreRefused) {
    Key32 their_pub = public_of(their_priv_);
    SessionOutput init = theirs_->initiate_handshake();
    auto good = relay::recv_frame(relay::Key(their_pub), init.bytes);
    RelayReplyFn reply = [](std::span<const uint8_t>) {};
    auto bad_type = good;
    bad_type[0] = 0x84;
    auto bad_len = good;
    bad_len[4] ^= 1;
    auto unknown_key = relay::recv_frame(relay::Key(random_key()), init.bytes);
    std::vector<uint8_t> short_frame(good.begin(), good.begin() + 36);
    for (auto* f : {&bad_type, &bad_len, &unknown_key, &short_frame})
        EXPECT_FALSE(process_relay_recv(*st_, *f, true, reply, clock_->now()));
    EXPECT_EQ(peer().traffic, PeerTraffic{});
    EXPECT_FALSE(peer().via_relay);
}

// ---------------------------------------------------------------------------------
// The dispatch of "wg-rx".

class DispatchTest : public InboundTest {
  protected:
    void SetUp() override {
        InboundTest::SetUp();
        rx_ = std::make_unique<RxPath>(st_);
        st_->stun.servers = {server_a_, server_b_};
    }
    // A Binding success response carrying `mapped` (IPv4 or IPv6) for transaction `id`.
    static std::vector<uint8_t> binding_success(const vq::ice::TransactionId& id,
                                                const SockAddr& mapped) {
        bool six = mapped.is_v6();
        std::vector<uint8_t> m(20 + 4 + (six ? 20 : 8), 0);
        m[0] = 0x01;
        m[1] = 0x01;
        m[3] = uint8_t(m.size() - 20);
        vq::store_be32(&m[4], vq::ice::kStunMagicCookie);
        std::copy(id.begin(), id.end(), m.begin() + 8);
        m[21] = 0x20;  // XOR-MAPPED-ADDRESS
        m[23] = uint8_t(six ? 20 : 8);
        m[25] = six ? 2 : 1;
        uint16_t xport = mapped.port() ^ 0x2112;
        m[26] = uint8_t(xport >> 8);
        m[27] = uint8_t(xport);
        if (!six) {
            vq::store_be32(&m[28], mapped.v4_host() ^ vq::ice::kStunMagicCookie);
        } else {
            in6_addr a = mapped.v6_addr();
            for (int i = 0; i < 16; ++i) m[28 + i] = a.s6_addr[i] ^ m[4 + i];
        }
        return m;
    }
    vq::ice::TransactionId asked() {
        auto id = vq::ice::new_transaction_id();
        st_->stun.pending.note_sent(id, clock_->now());
        return id;
    }
    void dispatch(std::span<const uint8_t> d, const SockAddr& from) {
        rx_->dispatch(d, from, rx_counter_);
    }

    std::unique_ptr<RxPath> rx_;
    SockAddr server_a_ = *SockAddr::parse("192.0.2.1:19302");
    SockAddr server_b_ = *SockAddr::parse("192.0.2.2:3478");
    SockAddr mapped4_ = *SockAddr::parse("198.51.100.7:40001");
    SockAddr mapped6_ = *SockAddr::parse("[2001:db8::7]:40001");
};

TEST_F(DispatchTest, StunAnswerToOurRequestUpdatesTheReflexiveAddress) {
    dispatch(binding_success(asked(), mapped4_), server_a_);
    EXPECT_EQ(st_->stun.reflexive, mapped4_);
    EXPECT_EQ(st_->stun.last_reply, clock_->now());
    ASSERT_EQ(st_->stun.observations.size(), 1u);
    EXPECT_EQ(st_->stun.observations[0].server, server_a_);
    EXPECT_EQ(lines(), std::vector<std::string>{"data_plane: reflexive address learned: " +
                                                mapped4_.to_string()});

    // The same address again: time and observation move, no line.
    clock_->advance(5s);
    dispatch(binding_success(asked(), mapped4_), server_a_);
    EXPECT_EQ(st_->stun.last_reply, clock_->now());
    EXPECT_EQ(st_->stun.observations[0].at, clock_->now());
    EXPECT_TRUE(lines().empty());

    // IPv6 from the second server leaves the IPv4 address in place, silently.
    dispatch(binding_success(asked(), mapped6_), server_b_);
    EXPECT_EQ(st_->stun.reflexive, mapped4_);
    EXPECT_EQ(st_->stun.observations.size(), 2u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(DispatchTest, Ipv4AnswerReplacesAnIpv6ReflexiveAddress) {
    st_->stun.reflexive = mapped6_;
    dispatch(binding_success(asked(), mapped4_), server_b_);
    EXPECT_EQ(st_->stun.reflexive, mapped4_);
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(DispatchTest, StunAnswersWithoutOurTransactionAreIgnored) {
    auto id = asked();
    struct Case {
        const char* name;
        vq::ice::TransactionId id;
        SockAddr from;
        Duration after;
    } cases[] = {
        {"unknown id", vq::ice::new_transaction_id(), server_a_, 0s},
        {"unlisted source", id, *SockAddr::parse("192.0.2.9:3478"), 0s},
        {"expired request", id, server_a_, 10s},
    };
    for (const auto& c : cases) {
        clock_->advance(c.after);
        dispatch(binding_success(c.id, mapped4_), c.from);
        EXPECT_FALSE(st_->stun.reflexive) << c.name;
        EXPECT_FALSE(st_->stun.last_reply) << c.name;
    }
    // An answer is taken once; its duplicate is not.
    id = asked();
    dispatch(binding_success(id, mapped4_), server_a_);
    EXPECT_EQ(st_->stun.reflexive, mapped4_);
    st_->stun.reflexive.reset();
    dispatch(binding_success(id, mapped4_), server_a_);
    EXPECT_FALSE(st_->stun.reflexive);
}

TEST_F(DispatchTest, WireGuardAndRelayFramesGoTheirWays) {
    // A WireGuard initiation is answered.
    SessionOutput init = theirs_->initiate_handshake();
    dispatch(init.bytes, their_addr());
    EXPECT_EQ(recv_theirs().size(), 92u);
    EXPECT_EQ(peer().traffic.rx_hs_init, 1u);

    // A relay receive frame counts only from the current UDP relay.
    SockAddr relay = *SockAddr::parse("127.0.0.1:9");
    Key32 their_pub = public_of(their_priv_);
    theirs_ = std::make_unique<WgSession>(their_priv_, public_of(my_priv_), 78 << 8, clock_);
    clock_->advance(6s);
    auto frame = relay::recv_frame(relay::Key(their_pub), theirs_->initiate_handshake().bytes);
    dispatch(frame, relay);
    EXPECT_EQ(peer().traffic.rx_relay, 0u);
    st_->relay.link = RelayLink::over_udp(*SockAddr::parse("127.0.0.1:10"));
    dispatch(frame, relay);
    EXPECT_EQ(peer().traffic.rx_relay, 0u);
    st_->relay.link->udp = relay;
    dispatch(frame, relay);
    EXPECT_EQ(peer().traffic.rx_relay, 1u);
    EXPECT_EQ(st_->relay.events, std::deque<RelayEvent>{RelayEvent::FrameReceived});

    // A frame for an unknown key queues nothing.
    auto stranger = relay::recv_frame(relay::Key(random_key()), init.bytes);
    dispatch(stranger, relay);
    EXPECT_EQ(st_->relay.events.size(), 1u);
}

TEST_F(DispatchTest, RelayClientsRegisterWithAProofWhileServing) {
    Key32 their_pub = public_of(their_priv_);
    RelayForwarding& fwd = st_->relay.forwarding;
    fwd.set_static_key(my_priv_, clock_->now());
    RelayAllowlist list;
    list.own = {their_pub, public_of(my_priv_)};
    fwd.set_allowlist(list);
    auto reg = relay::registration_frame(relay::Key(their_pub));

    dispatch(std::vector<uint8_t>(reg.begin(), reg.end()), their_addr());
    EXPECT_TRUE(recv_theirs(100).empty()) << "not serving: dropped";

    st_->relay.serving = true;
    dispatch(std::vector<uint8_t>(reg.begin(), reg.end()), their_addr());
    auto challenge = recv_theirs();
    ASSERT_TRUE(relay::is_challenge(challenge));
    EXPECT_EQ(fwd.registered(), 0u);  // a registration frame alone registers nothing

    relay::RegistrationProver prover(their_priv_);
    auto proof = *prover.answer(challenge);
    dispatch(std::vector<uint8_t>(proof.begin(), proof.end()), their_addr());
    ASSERT_NE(fwd.entry(their_pub), nullptr);
    EXPECT_EQ(fwd.key_for_addr(their_addr()), their_pub);
}

TEST_F(DispatchTest, ARunOfAClientsSendFramesIsForwardedInOrder) {
    Key32 their_pub = public_of(their_priv_);
    Key32 dest = random_key();
    RelayForwarding& fwd = st_->relay.forwarding;
    RelayAllowlist list;
    list.own = {their_pub, dest};
    fwd.set_allowlist(list);
    rig::Endpoint dest_sock;
    ASSERT_TRUE(fwd.register_udp(their_pub, their_addr(), clock_->now()));
    ASSERT_TRUE(fwd.register_udp(dest, dest_sock.addr(), clock_->now()));
    st_->relay.serving = true;

    std::vector<uint8_t> run;
    std::vector<std::vector<uint8_t>> want;
    for (uint8_t i = 0; i < 4; ++i) {
        std::vector<uint8_t> payload(100, i);
        auto f = relay::send_frame(relay::Key(dest), payload);
        run.insert(run.end(), f.begin(), f.end());
        want.push_back(relay::recv_frame(relay::Key(their_pub), payload));
    }
    rx_->dispatch_run(run, 137, their_addr(), rx_counter_);
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(vq::test::wait_until([&] {
        for (auto& d : dest_sock.drain()) got.push_back(std::move(d));
        return got.size() >= want.size();
    }));
    EXPECT_EQ(got, want);
}

TEST_F(DispatchTest, ChallengesAreAnsweredOnlyFromTheUdpRelay) {
    relay::RegistrationGate relay_side(their_priv_, clock_->now());
    auto challenge = *relay_side.challenge(public_of(my_priv_), my_addr(), clock_->now());
    std::vector<uint8_t> frame(challenge.begin(), challenge.end());

    dispatch(frame, their_addr());
    EXPECT_TRUE(recv_theirs(100).empty()) << "no relay link";
    st_->relay.link = RelayLink::over_udp(their_addr().with_port(9));
    dispatch(frame, their_addr());
    EXPECT_TRUE(recv_theirs(100).empty()) << "not from the relay";

    st_->relay.link = RelayLink::over_udp(their_addr());
    dispatch(frame, their_addr());
    auto proof = recv_theirs();
    ASSERT_TRUE(relay::is_proof(proof));
    EXPECT_EQ(relay_side.verify(proof, my_addr(), clock_->now()), public_of(my_priv_));
}

TEST_F(DispatchTest, CoalescedReceiveIsCutIntoItsDatagramsInOrder) {
    handshake();
    auto sized = [&](size_t n, uint8_t fill) {
        auto p = v4(kPeer4, kMe4, 17, 50000);
        p.resize(n, fill);
        p[2] = uint8_t(n >> 8);
        p[3] = uint8_t(n);
        return p;
    };
    std::vector<std::vector<uint8_t>> packets{sized(368, 1), sized(368, 2), sized(80, 3)};
    std::vector<uint8_t> run;
    for (const auto& p : packets) {
        SessionOutput m = theirs_->encapsulate(p);
        run.insert(run.end(), m.bytes.begin(), m.bytes.end());
    }
    ASSERT_EQ(run.size(), 400u + 400u + 112u);
    rx_->dispatch_run(run, 400, their_addr(), rx_counter_);
    EXPECT_EQ(adapter(), packets);
    EXPECT_EQ(peer().traffic.rx_data, 3u);
}

TEST(RelayEvents, QueueKeepsTheNewest256) {
    RelayGroup relay;
    for (int i = 0; i < 300; ++i)
        relay.push_event(i < 299 ? RelayEvent::FrameReceived : RelayEvent::PathDead);
    EXPECT_EQ(relay.events.size(), 256u);
    EXPECT_EQ(relay.events.back(), RelayEvent::PathDead);
}

TEST(StunTransactionsTest, KeptForTenSecondsAndBounded) {
    FakeClock clock;
    StunTransactions t;
    StunTransactions::Id a{1}, b{2};
    t.note_sent(a, clock.now());
    clock.advance(9s);
    t.note_sent(b, clock.now());
    EXPECT_TRUE(t.take(a, clock.now()));
    EXPECT_FALSE(t.take(a, clock.now()));
    clock.advance(10s);
    EXPECT_FALSE(t.take(b, clock.now()));
    for (uint8_t i = 0; i < 100; ++i) t.note_sent(StunTransactions::Id{i}, clock.now());
    EXPECT_EQ(t.size(), StunTransactions::kMaxOutstanding);
}

}  // namespace
}  // namespace vq::wg
