// Relay choice stepped with a fake clock: the fallback state between UDP relays and
// TCP:443, and the pool rules.
#include <gtest/gtest.h>

#include <chrono>

#include "wireguard/relay/relay_orchestrator.h"

namespace vq::wg {
namespace {

using namespace std::chrono_literals;
using Kind = RelayDecision::Kind;
using net::SockAddr;

const Instant kT0 = Instant(std::chrono::hours(1));
const std::string kPin(64, 'a');

RelayCandidate udp(const std::string& a) {
    return RelayCandidate{0, a, ""};
}
RelayCandidate tcp(const std::string& a, const std::string& pin = kPin) {
    return RelayCandidate{1, a, pin};
}

// One maintenance loop's view: it applies each decision as the data plane would, so
// the next step sees the UDP relay it chose as the current one.
struct Loop {
    RelayFallback fb;
    std::vector<RelayCandidate> pool;
    std::optional<SockAddr> current;
    bool connected = false;
    bool udp_blocked = false;
    bool peers = true;

    RelayDecision step(Instant now, std::vector<RelayEvent> events = {}) {
        RelayDecision d =
            drive_relay(fb, pool, now, connected, udp_blocked, events, current, peers);
        if (d.kind == Kind::Udp) current = d.udp;
        if (d.kind == Kind::Tcp443) current.reset();
        return d;
    }
};

TEST(RelayPool, UsableEntries) {
    struct Case {
        RelayCandidate c;
        bool usable;
        std::string host;
        uint16_t port;
    } cases[] = {
        {tcp("relay.example:443"), true, "relay.example", 443},
        {tcp("relay.example:+443"), true, "relay.example", 443},
        {tcp("[2001:db8::1]:8443"), true, "[2001:db8::1]", 8443},
        {tcp("10.0.0.1:65535"), true, "10.0.0.1", 65535},
        {tcp("10.0.0.1:65536"), false, "", 0},
        {tcp("10.0.0.1:"), false, "", 0},
        {tcp(":443"), false, "", 0},
        {tcp("relay.example"), false, "", 0},
        {tcp("relay.example:+"), false, "", 0},
        {tcp("relay.example:4a3"), false, "", 0},
        {tcp("relay.example:443", ""), false, "", 0},
        {RelayCandidate{2, "relay.example:443", kPin}, false, "", 0},
        {udp("relay.example:443"), false, "", 0},
    };
    for (const auto& c : cases) {
        auto t = usable_tcp443(c.c);
        ASSERT_EQ(t.has_value(), c.usable) << c.c.address;
        if (t) {
            EXPECT_EQ(t->host, c.host);
            EXPECT_EQ(t->port, c.port);
        }
    }
    EXPECT_TRUE(usable_udp(udp("10.0.0.1:5000")));
    EXPECT_TRUE(usable_udp(udp("[2001:db8::1]:5000")));
    EXPECT_FALSE(usable_udp(udp("relay.example:5000")));
    EXPECT_FALSE(usable_udp(RelayCandidate{2, "10.0.0.1:5000", ""}));
}

TEST(RelayPool, RelayIdIsFnv1a64OfTheAddressText) {
    // FNV-1a 64 of "" is the offset basis; of "a" a published test vector.
    EXPECT_EQ(udp_relay_id(*SockAddr::parse("1.2.3.4:5")),
              udp_relay_id(*SockAddr::parse("1.2.3.4:5")));
    EXPECT_NE(udp_relay_id(*SockAddr::parse("1.2.3.4:5")),
              udp_relay_id(*SockAddr::parse("1.2.3.4:6")));
    // Hand-computed FNV-1a 64 of the text "[::1]:5".
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : std::string("[::1]:5")) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
    EXPECT_EQ(udp_relay_id(*SockAddr::parse("[::1]:5")), h);
}

TEST(RelayChoice, EmptyPoolAndUnusablePools) {
    Loop l;
    EXPECT_EQ(l.step(kT0).kind, Kind::NoCandidates);
    EXPECT_EQ(l.fb.transport, RelayTransport::Udp);
    l.pool = {RelayCandidate{2, "10.0.0.1:5000", ""}, tcp("relay:443", "")};
    EXPECT_EQ(l.step(kT0).kind, Kind::NoUsable);
}

TEST(RelayChoice, OneSilentUdpRelayFallsBackToTcp443ForAtLeastAMinute) {
    Loop l;
    l.pool = {udp("10.0.0.1:5000"), tcp("relay:443")};
    RelayDecision d = l.step(kT0);
    ASSERT_EQ(d.kind, Kind::Udp);
    EXPECT_EQ(d.udp, *SockAddr::parse("10.0.0.1:5000"));
    EXPECT_EQ(l.step(kT0 + 4900ms).kind, Kind::Udp);

    d = l.step(kT0 + 5s);  // no other relay to rotate to: tick engages TCP:443
    ASSERT_EQ(d.kind, Kind::Tcp443);
    EXPECT_EQ(d.host, "relay");
    EXPECT_EQ(d.port, 443);
    EXPECT_EQ(d.cert_fp, kPin);
    EXPECT_TRUE(l.fb.escalated);
    EXPECT_TRUE(l.fb.dead_udp_ids(kT0 + 5s).empty());

    // Never alive, but escalated: stays until 60 s after engaging.
    EXPECT_EQ(l.step(kT0 + 64s).kind, Kind::Tcp443);
    d = l.step(kT0 + 65s);
    EXPECT_EQ(d.kind, Kind::Udp);
    EXPECT_EQ(l.fb.min_stay, 120s);
    // Escalated: the next UDP attempt, taken on the following pass, gets 40 s.
    EXPECT_EQ(l.step(kT0 + 65250ms).kind, Kind::Udp);
    EXPECT_EQ(l.step(kT0 + 105s).kind, Kind::Udp);
    EXPECT_EQ(l.step(kT0 + 105250ms).kind, Kind::Tcp443);
}

TEST(RelayChoice, TwoSilentUdpRelaysRotateThenFallBack) {
    Loop l;
    l.pool = {udp("10.0.0.1:5000"), udp("10.0.0.2:5000"), tcp("relay:443")};
    EXPECT_EQ(l.step(kT0).udp, *SockAddr::parse("10.0.0.1:5000"));
    RelayDecision d = l.step(kT0 + 5s);
    ASSERT_EQ(d.kind, Kind::Udp);
    EXPECT_EQ(d.udp, *SockAddr::parse("10.0.0.2:5000"));
    EXPECT_EQ(l.fb.dead_udp_ids(kT0 + 5s),
              std::vector<uint64_t>{udp_relay_id(*SockAddr::parse("10.0.0.1:5000"))});
    EXPECT_EQ(l.step(kT0 + 9s).kind, Kind::Udp);
    EXPECT_EQ(l.step(kT0 + 10s).kind, Kind::Tcp443);
    EXPECT_EQ(l.fb.dead_udp_ids(kT0 + 124s).size(), 1u);
    EXPECT_TRUE(l.fb.dead_udp_ids(kT0 + 125s).empty());  // lapses 120 s after marking
}

TEST(RelayChoice, WithoutTcp443TheSilentRelaysKeepRotating) {
    Loop l;
    l.pool = {udp("10.0.0.1:5000"), udp("10.0.0.2:5000")};
    l.step(kT0);
    l.step(kT0 + 5s);
    // Everything is dead and the current relay left the pool: the first anyway.
    l.pool = {udp("10.0.0.1:5000"), udp("10.0.0.3:5000")};
    l.fb.mark_dead(udp_relay_id(*SockAddr::parse("10.0.0.3:5000")), kT0 + 5s);
    RelayDecision d = l.step(kT0 + 6s);
    ASSERT_EQ(d.kind, Kind::Udp);
    EXPECT_EQ(d.udp, *SockAddr::parse("10.0.0.1:5000"));
}

TEST(RelayChoice, TheCurrentRelayStaysChosenEvenWhenMarkedDead) {
    Loop l;
    l.pool = {udp("10.0.0.1:5000"), udp("10.0.0.2:5000")};
    l.current = *SockAddr::parse("10.0.0.2:5000");
    l.fb.mark_dead(udp_relay_id(*l.current), kT0);
    EXPECT_EQ(l.step(kT0 + 1s).udp, *SockAddr::parse("10.0.0.2:5000"));
}

TEST(RelayChoice, Tcp443OnlyPoolEngagesAtOnce) {
    Loop l;
    l.pool = {tcp("relay:443")};
    RelayDecision d = l.step(kT0);
    EXPECT_EQ(d.kind, Kind::Tcp443);
    EXPECT_TRUE(l.fb.escalated);
    ASSERT_TRUE(l.fb.stay_until);
    EXPECT_EQ(*l.fb.stay_until, kT0 + 60s);
}

TEST(RelayChoice, UdpBlockedEngagesAtOnceWithOrWithoutRelayPeers) {
    for (bool peers : {true, false}) {
        Loop l;
        l.peers = peers;
        l.udp_blocked = true;
        l.pool = {udp("10.0.0.1:5000"), tcp("relay:443")};
        EXPECT_EQ(l.step(kT0).kind, Kind::Tcp443) << peers;
        EXPECT_TRUE(l.fb.escalated);
    }
    // On TCP:443 it only marks the engagement escalated.
    Loop l;
    l.pool = {udp("10.0.0.1:5000"), tcp("relay:443")};
    l.step(kT0);
    l.fb.alive = true;
    l.step(kT0 + 1s, {RelayEvent::FrameReceived, RelayEvent::PathDead});  // plain engage
    ASSERT_EQ(l.fb.transport, RelayTransport::Tcp443);
    EXPECT_FALSE(l.fb.escalated);
    l.udp_blocked = true;
    l.step(kT0 + 2s);
    EXPECT_TRUE(l.fb.escalated);
}

TEST(RelayChoice, PlainTcp443NeverAliveBacksOffMoreEachTime) {
    Loop l;
    l.pool = {udp("10.0.0.1:5000"), tcp("relay:443")};
    Instant t = kT0;
    l.step(t);
    Duration expected_pause = 15s;
    for (int round = 0; round < 7; ++round) {
        // The UDP path proves itself, then dies: PathDead engages TCP:443 plainly.
        l.step(t, {RelayEvent::FrameReceived});
        ASSERT_EQ(l.step(t, {RelayEvent::PathDead}).kind, Kind::Tcp443) << round;
        EXPECT_FALSE(l.fb.escalated);
        EXPECT_EQ(l.step(t + 4s).kind, Kind::Tcp443);
        EXPECT_EQ(l.step(t + 5s).kind, Kind::Udp) << round;  // grace of 5 s
        ASSERT_TRUE(l.fb.not_before);
        EXPECT_EQ(*l.fb.not_before - (t + 5s), expected_pause) << round;
        // Not before the pause is over.
        l.step(t + 6s, {RelayEvent::FrameReceived});
        EXPECT_EQ(l.step(t + 6s, {RelayEvent::PathDead}).kind, Kind::Udp);
        t = *l.fb.not_before;
        expected_pause = std::min<Duration>(expected_pause * 2, 300s);
    }
}

TEST(RelayChoice, AliveTcp443LeavesAfterTwentySecondsDown) {
    Loop l;
    l.pool = {tcp("relay:443")};
    l.connected = true;
    l.step(kT0);  // escalated, stays until +60 s
    l.step(kT0 + 1s, {RelayEvent::FrameReceived});
    EXPECT_TRUE(l.fb.escalated);  // an Alive on TCP:443 keeps escalation and min_stay
    EXPECT_EQ(l.fb.min_stay, 60s);
    l.connected = false;
    EXPECT_EQ(l.step(kT0 + 50s).kind, Kind::Tcp443);
    EXPECT_EQ(l.step(kT0 + 69s).kind, Kind::Tcp443);    // down 19 s
    EXPECT_EQ(l.step(kT0 + 70s).kind, Kind::NoUsable);  // down 20 s and past stay_until
    EXPECT_EQ(l.fb.transport, RelayTransport::Udp);

    // Not escalated: down 20 s leaves, whatever the time in force.
    Loop p;
    p.pool = {udp("10.0.0.1:5000"), tcp("relay:443")};
    p.connected = true;
    p.step(kT0, {RelayEvent::FrameReceived});
    p.step(kT0, {RelayEvent::PathDead});
    p.step(kT0 + 1s, {RelayEvent::FrameReceived});
    p.connected = false;
    EXPECT_EQ(p.step(kT0 + 2s).kind, Kind::Tcp443);
    EXPECT_EQ(p.step(kT0 + 22s).kind, Kind::Udp);
}

TEST(RelayChoice, EventsThatChangeNothing) {
    Loop l;
    l.pool = {udp("10.0.0.1:5000"), tcp("relay:443")};
    l.step(kT0);
    // A PathDead while not alive is ignored.
    EXPECT_EQ(l.step(kT0 + 1s, {RelayEvent::PathDead}).kind, Kind::Udp);
    EXPECT_EQ(*l.fb.udp_since, kT0);
    // Alive on UDP clears escalation and resets min_stay.
    l.fb.escalated = true;
    l.fb.min_stay = 240s;
    l.step(kT0 + 2s, {RelayEvent::FrameReceived});
    EXPECT_FALSE(l.fb.escalated);
    EXPECT_EQ(l.fb.min_stay, 60s);
    // A proven relay is never rotated away from.
    EXPECT_EQ(l.step(kT0 + 100s).kind, Kind::Udp);
    EXPECT_TRUE(l.fb.dead_udp_ids(kT0 + 100s).empty());
    // Without relay peers a dead path restarts the UDP window instead of engaging.
    l.peers = false;
    l.step(kT0 + 101s, {RelayEvent::PathDead});
    EXPECT_EQ(l.fb.transport, RelayTransport::Udp);
    EXPECT_EQ(*l.fb.udp_since, kT0 + 101s);
}

TEST(RelayFallbackTick, ConditionsThatHoldTheUdpTimer) {
    struct Case {
        const char* name;
        bool peers, tcp, alive;
        Duration elapsed;
        bool engages;
    } cases[] = {
        {"all met", true, true, false, 5s, true},
        {"too early", true, true, false, 4999ms, false},
        {"no relay peers", false, true, false, 5s, false},
        {"no tcp candidate", true, false, false, 5s, false},
        {"alive", true, true, true, 5s, false},
    };
    for (const auto& c : cases) {
        RelayFallback fb;
        fb.udp_since = kT0;
        fb.relay_peers_present = c.peers;
        fb.tcp_candidate = c.tcp;
        fb.alive = c.alive;
        EXPECT_EQ(fb.tick(kT0 + c.elapsed), c.engages) << c.name;
    }
    RelayFallback fb;
    fb.relay_peers_present = fb.tcp_candidate = true;
    EXPECT_FALSE(fb.tick(kT0 + 100s)) << "no udp_since";
    fb.udp_since = kT0;
    fb.not_before = kT0 + 10s;
    EXPECT_FALSE(fb.tick(kT0 + 9s)) << "before not_before";
    EXPECT_TRUE(fb.tick(kT0 + 10s));
}

}  // namespace
}  // namespace vq::wg
