// The exit NAT's reply sink: which peer a reply goes to, and which replies are logged.
#include "wireguard/exit/exit_gateway.h"

#include <gtest/gtest.h>

#include "packets.h"
#include "rig.h"
#include "vq/common/overlay.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

using namespace std::chrono_literals;
using rig::kGuestSource;

Ipv6Bytes v4_key(uint32_t a) {
    Ipv6Bytes k{};
    k[10] = k[11] = 0xff;
    vq::store_be32(k.data() + 12, a);
    return k;
}

class ReplySinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        st_ = rig::state({.log = log_.sink(), .clock = clock_});
        add_peer(2, eps_[0]);
        add_peer(3, eps_[1]);
        sink_ = std::make_unique<ReplySink>(st_);
    }
    void add_peer(uint32_t vid, rig::Endpoint& ep) {
        PeerSession p;
        p.vid = vid;
        p.public_key = public_key_from_private(rig::random_key());
        p.wg = std::make_unique<WgSession>(st_->id.private_key, p.public_key, vid << 8, clock_);
        p.endpoints = {ep.addr()};
        p.routes = {PeerRoute{std::nullopt, overlay_ipv4(vid), overlay_ipv6_bytes(vid)}};
        st_->peers.table.emplace(vid, std::move(p));
    }
    // A reply from the internet to `dst`.
    static std::vector<uint8_t> reply_to(uint32_t dst) {
        return vq::test::ipv4_packet(0xC6336402, dst, vq::test::kTcp,
                                     vq::test::tcp_header(40000, vq::test::kTcpAck));
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    rig::LineLog log_;
    std::shared_ptr<DataPlaneState> st_;
    rig::Endpoint eps_[2];
    std::unique_ptr<ReplySink> sink_;
};

TEST_F(ReplySinkTest, TheClientTableComesBeforeTheOverlayAddresses) {
    // The guest source is noted as peer 3's; the overlay address of peer 2 is in no table.
    st_->exit.clients[v4_key(kGuestSource)] = 3;
    (*sink_)(reply_to(kGuestSource));
    (*sink_)(reply_to(overlay_ipv4(2)));
    // Each session had no keys yet, so what went out is its handshake initiation.
    EXPECT_EQ(eps_[1].drain().size(), 1u);
    EXPECT_EQ(eps_[0].drain().size(), 1u);
    EXPECT_EQ(log_.all(), (std::vector<std::string>{
                              "usernat: reply #1 -> vid 3 (148 B) dst 100.80.0.7 (confirmed=None, "
                              "relay=false)",
                              "usernat: reply #2 -> vid 2 (148 B) dst 100.64.0.2 (confirmed=None, "
                              "relay=false)"}));
}

TEST_F(ReplySinkTest, DropsAndUnencapsulableReplies) {
    st_->exit.clients[v4_key(kGuestSource)] = 9;  // a peer that has gone since
    (*sink_)(reply_to(kGuestSource));
    (*sink_)(reply_to(0x0A000001));
    st_->peers.table.at(2).confirmed_endpoint = eps_[0].addr();
    (*sink_)(reply_to(overlay_ipv4(2)));
    // The initiation sent just now is still unanswered: the next reply only waits.
    (*sink_)(reply_to(overlay_ipv4(2)));
    std::string ep = eps_[0].addr().to_string();
    EXPECT_EQ(log_.all(),
              (std::vector<std::string>{
                  "usernat: reply #1 DROPPED — no peer route for dst 100.80.0.7 (via_vid=Some(9))",
                  "usernat: reply #2 DROPPED — no peer route for dst 10.0.0.1 (via_vid=None)",
                  "usernat: reply #3 -> vid 2 (148 B) dst 100.64.0.2 (confirmed=Some(" + ep +
                      "), relay=false)",
                  "usernat: reply #4 for vid 2 dst 100.64.0.2 not encapsulable"}));
}

TEST_F(ReplySinkTest, IpV6RepliesFindTheirPeer) {
    auto six =
        vq::test::ipv6_packet(Ipv6Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                              overlay_ipv6_bytes(3), vq::test::kUdp, vq::test::udp_header(40000));
    (*sink_)(six);
    EXPECT_EQ(eps_[1].drain().size(), 1u);
    EXPECT_EQ(log_.containing("-> vid 3").size(), 1u);
}

// A download through the exit: the first five replies are logged, then one a minute with
// the number left out since the line before.
TEST_F(ReplySinkTest, TheFirstFiveThenOneAMinuteAndRuntsDoNotCount) {
    (*sink_)(std::vector<uint8_t>(19, 0x45));  // too short for IPv4
    auto v5 = reply_to(0x0A000001);
    v5[0] = 0x55;
    (*sink_)(v5);  // no IP version the sink knows
    auto replies = [&](int n) {
        for (int i = 0; i < n; ++i) (*sink_)(reply_to(0x0A000001));
    };
    struct Step {
        Duration after;  // on the clock, before the replies
        int replies;
        std::vector<std::string> lines;  // each line's start and end
    } steps[] = {
        {0s, 100, {"#1 ", "#2 ", "#3 ", "#4 ", "#5 "}},
        {59s, 100, {}},
        {1s, 1, {"#201 |(195 more since last log)"}},
        {30s, 100, {}},
        {30s, 3, {"#302 |(100 more since last log)"}},
        {60s, 1, {"#305 |(2 more since last log)"}},
        {60s, 1, {"#306 |None)"}},
    };
    size_t seen = 0;
    for (const auto& step : steps) {
        clock_->advance(step.after);
        replies(step.replies);
        auto lines = log_.all();
        ASSERT_EQ(lines.size() - seen, step.lines.size());
        for (size_t i = 0; i < step.lines.size(); ++i) {
            const std::string& want = step.lines[i];
            const std::string& got = lines[seen + i];
            size_t bar = want.find('|');
            EXPECT_NE(got.find("usernat: reply " + want.substr(0, bar)), std::string::npos) << got;
            if (bar != std::string::npos) {
                EXPECT_TRUE(got.ends_with(want.substr(bar + 1))) << got;
            }
        }
        seen = lines.size();
    }
}

// A run is staged under one table lock and sealed and sent after it, as the outbound
// path's batches are: one peer's replies still leave in the order the NAT gave them, each
// with the next counter, across runs and across runs longer than a batch.
TEST_F(ReplySinkTest, RunsLeaveInTheirOrderWithTheNextCounterEach) {
    const Key32 remote_private = rig::random_key();
    PeerSession p;
    p.vid = 4;
    p.public_key = public_key_from_private(remote_private);
    p.wg = std::make_unique<WgSession>(st_->id.private_key, p.public_key, 4 << 8, clock_);
    p.routes = {PeerRoute{std::nullopt, overlay_ipv4(4), overlay_ipv6_bytes(4)}};
    p.confirmed_endpoint = eps_[0].addr();
    WgSession& local = *p.wg;
    st_->peers.table.emplace(4, std::move(p));
    WgSession remote(remote_private, public_key_from_private(st_->id.private_key), 77, clock_);
    auto init = local.initiate_handshake();
    auto resp = remote.handle_incoming(nullptr, init.bytes);
    ASSERT_EQ(resp.kind, SessionOutput::Kind::ToNetwork);
    auto keepalive = local.handle_incoming(nullptr, resp.bytes);
    ASSERT_EQ(keepalive.kind, SessionOutput::Kind::ToNetwork);
    ASSERT_EQ(remote.handle_incoming(nullptr, keepalive.bytes).kind, SessionOutput::Kind::Done);
    st_->exit.clients[v4_key(kGuestSource)] = 4;

    // Runs of several sizes, to the client and to the peer's own address; each packet
    // numbered in its IP identification.
    std::vector<std::vector<uint8_t>> datagrams;
    uint16_t number = 0;
    for (size_t run : {1, 5, 128, 61, 5}) {
        for (size_t k = 0; k < run; ++k, ++number) {
            auto packet = reply_to(number % 3 ? kGuestSource : overlay_ipv4(4));
            vq::store_be16(packet.data() + 4, number);
            sink_->add(packet);
        }
        sink_->end_run();
        for (auto& d : eps_[0].drain()) datagrams.push_back(std::move(d));
    }
    ASSERT_EQ(datagrams.size(), size_t(number));
    uint64_t first_counter = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(datagrams[i].size(), 16u);
        ASSERT_EQ(datagrams[i][0], 4);  // transport data
        uint64_t counter = 0;
        for (int b = 7; b >= 0; --b) counter = counter << 8 | datagrams[i][8 + b];
        if (i == 0) first_counter = counter;
        EXPECT_EQ(counter, first_counter + i);
        auto opened = remote.handle_incoming(nullptr, datagrams[i]);
        ASSERT_EQ(opened.kind, SessionOutput::Kind::ToTunnel);
        ASSERT_GE(opened.bytes.size(), 20u);
        EXPECT_EQ(vq::load_be16(opened.bytes.data() + 4), i);
    }
    EXPECT_EQ(st_->peers.table.at(4).traffic.tx_data, size_t(number));
}

TEST_F(ReplySinkTest, EachSinkCountsFromOne) {
    (*sink_)(reply_to(0x0A000001));
    ReplySink fresh(st_);  // the gateway switched on again
    fresh(reply_to(0x0A000001));
    EXPECT_EQ(log_.containing("reply #1 ").size(), 2u);
}

}  // namespace
}  // namespace vq::wg
