#include "wireguard/guest_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packets.h"
#include "vq/common/clock.h"

namespace gf = vq::wg::guest_filter;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kGuestA = 0xC0A80A05;  // 192.168.10.5
constexpr uint32_t kGuestB = 0xC0A80A06;  // 192.168.10.6

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;

Bytes tcp(uint16_t dport, uint8_t flags, size_t len = 20) {
    return vq::test::tcp_header(dport, flags, len);
}
Bytes udp(uint16_t dport, size_t len = 8) {
    return vq::test::udp_header(dport, len);
}
// 100.64.0.2 -> 100.64.0.1 with the given protocol, flags/fragment field and IHL.
Bytes v4(uint8_t proto, const Bytes& payload, uint16_t frag = 0x4000, uint8_t ihl = 5) {
    return vq::test::ipv4_packet(0x64400002, 0x64400001, proto, payload, frag, ihl);
}
Bytes v6(uint8_t next_header, const Bytes& payload) {
    return vq::test::ipv6_packet({}, {}, next_header, payload);
}

std::string line(uint32_t addr_last_octet, uint16_t port, const char* reason) {
    return "guest_filter: 차단 — 게스트 192.168.10." + std::to_string(addr_last_octet) +
           " → 포트 " + std::to_string(port) + " (" + reason +
           "; 콘솔에서 해당 권한을 체크해야 열립니다)";
}

class GuestFilter : public ::testing::Test {
  protected:
    void SetUp() override { gf::reset_for_tests(); }
    void TearDown() override { gf::reset_for_tests(); }

    gf::Outcome judge(const Bytes& pkt, bool internet = false,
                      std::vector<uint32_t> addrs = {kGuestA}) {
        return gf::admits_inbound(pkt, addrs, internet, clock.now());
    }

    vq::FakeClock clock;
};

TEST_F(GuestFilter, PeerOfThisAccountIsNeverFiltered) {
    EXPECT_TRUE(judge(v4(6, tcp(22, kSyn)), false, {}).admitted());
    EXPECT_TRUE(judge(v4(6, tcp(22, kSyn)), true, {}).admitted());
}

// Until the application sends capabilities, a guest holds none; the same for an empty table
// and for a guest missing from a non-empty table.
TEST_F(GuestFilter, GuestWithoutCapabilitiesGetsOnlyWhatNeedsNoBit) {
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(judge(v4(6, tcp(9800, kSyn))).admitted());
        EXPECT_FALSE(judge(v4(17, udp(53))).admitted());
        EXPECT_FALSE(judge(v4(6, tcp(443, kSyn)), /*internet=*/true).admitted());
        EXPECT_TRUE(judge(v4(1, Bytes(8, 0))).admitted());
        EXPECT_TRUE(judge(v4(6, tcp(9800, kAck))).admitted());
        EXPECT_TRUE(judge(v4(17, udp(50000))).admitted());
    };
    check("never set");
    gf::set_guest_caps({});
    check("empty table");
    gf::set_guest_caps({{kGuestB, 0xFFFFFFFF}});
    check("other guest listed");
}

struct PortCase {
    uint32_t caps;
    uint16_t port;
    bool admitted;
};

TEST_F(GuestFilter, ConnectionRequestsAndDatagramsByPortAndBits) {
    const PortCase cases[] = {
        {gf::kCapWebdav | gf::kCapRoomHost, 9800, true},
        {gf::kCapWebdav | gf::kCapRoomHost, 9820, true},
        {gf::kCapWebdav | gf::kCapRoomHost, 9101, false},
        {gf::kCapRoom, 9101, true},
        {gf::kCapRoom, 9800, true},
        {gf::kCapRoom, 9820, true},
        {gf::kCapWebdav, 9820, false},
        {gf::kCapRoomHost, 9800, false},
        {gf::kCapExit, 9800, false},
        {0xFFFFFFFF & ~gf::kCapOverlay, 22, false},
        {gf::kCapOverlay, 22, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "caps " << c.caps << " port " << c.port);
        gf::set_guest_caps({{kGuestA, c.caps}});
        EXPECT_EQ(judge(v4(6, tcp(c.port, kSyn))).admitted(), c.admitted);
        EXPECT_EQ(judge(v4(17, udp(c.port))).admitted(), c.admitted);
        EXPECT_EQ(judge(v6(6, tcp(c.port, kSyn))).admitted(), c.admitted);
        EXPECT_EQ(judge(v6(17, udp(c.port))).admitted(), c.admitted);
    }
}

TEST_F(GuestFilter, OnlyBareSynIsJudgedByPort) {
    gf::set_guest_caps({{kGuestA, gf::kCapWebdav}});
    EXPECT_TRUE(judge(v4(6, tcp(22, kAck))).admitted());
    EXPECT_TRUE(judge(v4(6, tcp(22, kSyn | kAck))).admitted());
    EXPECT_TRUE(judge(v4(6, tcp(22, 0x01 /*FIN*/))).admitted());

    auto out = judge(v4(6, tcp(22, kSyn)));
    EXPECT_FALSE(out.admitted());
    EXPECT_EQ(out.line, line(5, 22, "권한 없는 TCP 접속"));
}

TEST_F(GuestFilter, UdpEphemeralPortsPassOthersNeedBits) {
    gf::set_guest_caps({{kGuestA, gf::kCapWebdav}});
    EXPECT_TRUE(judge(v4(17, udp(49152))).admitted());
    EXPECT_TRUE(judge(v4(17, udp(65535))).admitted());
    auto out = judge(v4(17, udp(53)));
    EXPECT_FALSE(out.admitted());
    EXPECT_EQ(out.line, line(5, 53, "권한 없는 UDP"));
    EXPECT_FALSE(judge(v4(17, udp(49151))).admitted());
}

TEST_F(GuestFilter, OtherProtocolsNeedOverlayBit) {
    gf::set_guest_caps({{kGuestA, gf::kCapRoom | gf::kCapWebdav}});
    auto hop_by_hop = judge(v6(0, Bytes(8, 0)));
    EXPECT_FALSE(hop_by_hop.admitted());
    EXPECT_EQ(hop_by_hop.line, line(5, 0, "권한 없는 프로토콜"));
    EXPECT_FALSE(judge(v4(47 /*GRE*/, Bytes(8, 0))).admitted());
    EXPECT_TRUE(judge(v6(58, Bytes(8, 0))).admitted());

    gf::set_guest_caps({{kGuestA, gf::kCapOverlay}});
    EXPECT_TRUE(judge(v6(0, Bytes(8, 0))).admitted());
    EXPECT_TRUE(judge(v4(47, Bytes(8, 0))).admitted());
}

TEST_F(GuestFilter, InternetBoundJudgedByExitBitAlone) {
    gf::set_guest_caps({{kGuestA, gf::kCapOverlay | gf::kCapRoom}});
    auto out = judge(v4(1, Bytes(8, 0)), true);
    EXPECT_FALSE(out.admitted());
    EXPECT_EQ(out.line, line(5, 0, "VPN 출구 미허용"));

    gf::set_guest_caps({{kGuestA, gf::kCapExit}});
    EXPECT_TRUE(judge(v4(6, tcp(22, kSyn)), true).admitted());
    EXPECT_FALSE(judge(v4(6, tcp(22, kSyn)), false).admitted());
}

// Packets whose ports cannot be read reliably are refused, silently, unless bit 2 grants all.
TEST_F(GuestFilter, UnjudgeableShapesRefusedWithoutOverlayBit) {
    const struct {
        const char* name;
        Bytes pkt;
    } cases[] = {
        {"first fragment (MF)", v4(6, tcp(9800, kAck), 0x2000)},
        {"later fragment", v4(6, Bytes(8, 0), 0x0010)},
        {"later fragment DF", v4(17, Bytes(8, 0), 0x4001)},
        {"IHL 4", v4(6, tcp(9800, kAck), 0x4000, 4)},
        {"IHL 0", v4(17, udp(50000), 0x4000, 0)},
        {"IHL past the end", v4(6, Bytes(4, 0), 0x4000, 15)},
        {"TCP 14 bytes", v4(6, tcp(9800, kAck, 14))},
        {"TCP 19 bytes", v4(6, tcp(9800, kAck, 19))},
        {"TCP 3 bytes", v4(6, tcp(9800, kAck, 3))},
        {"TCP none", v4(6, {})},
        {"UDP 7 bytes", v4(17, udp(50000, 7))},
        {"UDP none v6", v6(17, {})},
        {"TCP 10 bytes v6", v6(6, tcp(9800, kAck, 10))},
    };
    gf::set_guest_caps({{kGuestA, gf::kCapWebdav | gf::kCapRoom | gf::kCapRoomHost}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = judge(c.pkt);
        EXPECT_FALSE(out.admitted());
        EXPECT_FALSE(out.has_line());
    }
    gf::set_guest_caps({{kGuestA, gf::kCapOverlay}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(judge(c.pkt).admitted());
    }
}

TEST_F(GuestFilter, PacketsTheHostCannotAcceptPassThrough) {
    gf::set_guest_caps({{kGuestA, 0}});
    EXPECT_TRUE(judge({}).admitted());
    EXPECT_TRUE(judge(Bytes(19, 0x45)).admitted());
    EXPECT_TRUE(judge(Bytes(39, 0x60)).admitted());
    EXPECT_TRUE(judge(Bytes(60, 0x50)).admitted());
    // IHL 6 with the option present: the transport header follows the option.
    Bytes opt = v4(6, tcp(22, kSyn), 0x4000, 6);
    opt.insert(opt.begin() + 20, {1, 1, 1, 1});
    EXPECT_FALSE(judge(opt).admitted());
}

TEST_F(GuestFilter, RefusalLinesOncePerThirtySecondsPerAddressAndPort) {
    gf::set_guest_caps({{kGuestA, 0}});
    const Bytes syn22 = v4(6, tcp(22, kSyn));
    EXPECT_TRUE(judge(syn22).has_line());
    clock.advance(10s);
    auto quiet = judge(syn22);
    EXPECT_FALSE(quiet.admitted());
    EXPECT_FALSE(quiet.has_line());
    EXPECT_TRUE(judge(v4(6, tcp(23, kSyn))).has_line());  // another port: its own line
    clock.advance(19s + 999ms);                           // 29.999 s after the first
    EXPECT_FALSE(judge(syn22).has_line());
    clock.advance(1ms);  // exactly 30 s
    EXPECT_TRUE(judge(syn22).has_line());
    clock.advance(1s);
    EXPECT_FALSE(judge(syn22).has_line());
    clock.advance(30s);
    EXPECT_TRUE(judge(syn22).has_line());
}

TEST_F(GuestFilter, DropLogSurvivesPruning) {
    auto t0 = clock.now();
    for (uint16_t p = 1; p <= 300; ++p) ASSERT_TRUE(gf::note_drop(kGuestA, p, "x", t0));
    // Recent entries are kept through the pruning the growth triggered.
    EXPECT_FALSE(gf::note_drop(kGuestA, 1, "x", t0 + 5s));
    EXPECT_FALSE(gf::note_drop(kGuestA, 300, "x", t0 + 5s));
    // A pruning pass at 31 s drops the old entries but keeps the one just written.
    EXPECT_TRUE(gf::note_drop(kGuestA, 301, "x", t0 + 31s));
    EXPECT_FALSE(gf::note_drop(kGuestA, 301, "x", t0 + 35s));
    EXPECT_TRUE(gf::note_drop(kGuestA, 2, "x", t0 + 35s));
}

TEST_F(GuestFilter, BitsOfSeveralAddressesCombineAndFirstEntryIsNamed) {
    gf::set_guest_caps({{kGuestB, gf::kCapWebdav}, {0x0A000001, gf::kCapRoomHost}});
    std::vector<uint32_t> addrs = {kGuestA, kGuestB, 0x0A000001};
    EXPECT_TRUE(judge(v4(6, tcp(9800, kSyn)), false, addrs).admitted());
    EXPECT_TRUE(judge(v4(6, tcp(9820, kSyn)), false, addrs).admitted());
    auto out = judge(v4(6, tcp(9101, kSyn)), false, addrs);
    EXPECT_FALSE(out.admitted());
    EXPECT_EQ(out.line, line(6, 9101, "권한 없는 TCP 접속"));
}

TEST_F(GuestFilter, LaterEntryReplacesEarlierAndEachCallReplacesTheTable) {
    gf::set_guest_caps({{kGuestA, gf::kCapRoom}, {kGuestA, gf::kCapWebdav}});
    EXPECT_TRUE(judge(v4(6, tcp(9800, kSyn))).admitted());
    EXPECT_FALSE(judge(v4(6, tcp(9101, kSyn))).admitted());
    gf::set_guest_caps({{kGuestB, gf::kCapRoom}});
    EXPECT_FALSE(judge(v4(6, tcp(9800, kSyn))).admitted());
}

TEST(GuestFilterParse, LocatesTransportHeader) {
    Bytes p = v4(17, udp(53, 12));
    auto v = gf::parse_packet(p);
    EXPECT_EQ(v.shape, gf::PacketView::Shape::Transport);
    EXPECT_EQ(v.protocol, 17);
    EXPECT_EQ(v.transport.size(), 12u);
    EXPECT_EQ(v.transport.data(), p.data() + 20);

    Bytes q = v6(6, tcp(80, kSyn));
    auto w = gf::parse_packet(q);
    EXPECT_EQ(w.version, 6);
    EXPECT_EQ(w.transport.size(), 20u);
    EXPECT_EQ(w.transport.data(), q.data() + 40);
}

}  // namespace

TEST(GuestFilterReasons, ExactTexts) {
    EXPECT_EQ(gf::kReasonExit.size(), 20u);
    EXPECT_EQ(gf::kReasonTcp.size(), 24u);
    EXPECT_EQ(gf::kReasonUdp.size(), 17u);
    EXPECT_EQ(gf::kReasonProtocol.size(), 26u);
}
