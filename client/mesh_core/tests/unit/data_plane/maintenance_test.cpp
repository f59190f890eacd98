// The maintenance tick driven by an injected clock, with no thread: real loopback
// sockets stand for the peers' endpoints, a relay and a STUN server, real sessions
// make the initiations, and a recording thread starter stands for the hard-NAT threads.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "fake_vpn_router.h"
#include "ice/stun.h"
#include "rig.h"
#include "testutil.h"
#include "vq/common/overlay.h"
#include "vq/mesh/keys.h"
#include "vq/mesh/utun.h"
#include "wireguard/data_plane/maintenance.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

using rig::Endpoint;
using rig::random_key;

class MaintTest : public ::testing::Test {
  protected:
    MaintTest() {
        if (sodium_init() < 0) std::abort();
        setup_.identity.private_key = random_key();
        setup_.socket = main_.s;
        setup_.log = log_.sink();
        setup_.clock = clock_;
        rebuild();
    }
    // Before anything else of a test: a data plane that asks these STUN servers.
    void use_stun_servers(std::vector<std::string> names) {
        setup_.identity.stun_server_names = std::move(names);
        rebuild();
    }
    void rebuild() {
        st_ = rig::state(setup_);
        st_->peers.next_index = 100;
    }

    MaintLoop& loop() {
        // Hard-NAT threads are only recorded; the test decides when one "ends".
        auto start = [this](const std::string& name, std::function<void()>) -> Result<void> {
            started_.push_back(name);
            if (fail_starts_) return vq::fail("thread '" + name + "' could not start");
            return {};
        };
        if (!loop_) loop_ = std::make_unique<MaintLoop>(st_, start);
        return *loop_;
    }

    PeerSession& add_peer(uint32_t vid, std::vector<SockAddr> endpoints, bool live = false) {
        PeerSession p;
        p.vid = vid;
        p.public_key = public_key_from_private(random_key());
        p.wg = std::make_unique<WgSession>(st_->id.private_key, p.public_key, vid, clock_);
        p.endpoints = std::move(endpoints);
        p.live = live;
        p.last_initiation = p.session_built = clock_->now();
        std::lock_guard g(st_->peers.mu);
        return st_->peers.table.emplace(vid, std::move(p)).first->second;
    }
    PeerSession& peer(uint32_t vid) { return st_->peers.table.at(vid); }

    // Advances the clock in steps and ticks after each; returns the reports.
    std::vector<TickReport> run_for(Duration total, Duration step = kMaintTick) {
        std::vector<TickReport> out;
        loop();  // the loop's timers start now
        for (Duration t{}; t < total; t += step) {
            clock_->advance(step);
            out.push_back(loop().tick(clock_->now()));
        }
        return out;
    }
    TickReport tick_after(Duration d) {
        loop();
        clock_->advance(d);
        return loop().tick(clock_->now());
    }

    std::vector<std::string> lines_with(const std::string& part) { return log_.containing(part); }
    void clear_lines() { log_.clear(); }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    Endpoint main_;
    DataPlaneState::Setup setup_;
    std::shared_ptr<DataPlaneState> st_;
    std::unique_ptr<MaintLoop> loop_;
    std::vector<std::string> started_;
    bool fail_starts_ = false;
    rig::LineLog log_;
};

size_t count_initiations(const std::vector<std::vector<uint8_t>>& ds) {
    return std::count_if(ds.begin(), ds.end(),
                         [](const auto& d) { return d.size() == 148 && d[0] == 1; });
}

TEST_F(MaintTest, PhasesRunOnTheirOwnPeriods) {
    auto reports = run_for(std::chrono::seconds(61));
    auto first = [&](bool TickReport::*phase) {
        for (size_t i = 0; i < reports.size(); ++i)
            if (reports[i].*phase) return (i + 1) * 250;
        return size_t{0};
    };
    // Periods count whole seconds from the loop's start.
    EXPECT_EQ(first(&TickReport::watchdog), 8000u);
    EXPECT_EQ(first(&TickReport::nat_refresh), 30000u);
    EXPECT_EQ(first(&TickReport::relay_keepalive), 20000u);
    EXPECT_EQ(first(&TickReport::sweep), 20000u);
    EXPECT_EQ(first(&TickReport::drop_report), 60000u);
    size_t refreshes = std::count_if(reports.begin(), reports.end(),
                                     [](const TickReport& r) { return r.nat_refresh; });
    EXPECT_EQ(refreshes, 2u);  // 30 s and 60 s
}

TEST_F(MaintTest, ForcedRefreshRunsNextTickAndLeavesOtherTimers) {
    run_for(std::chrono::seconds(5));
    MaintState before = loop().state();
    st_->force_refresh.store(true);
    TickReport r = tick_after(kMaintTick);
    EXPECT_TRUE(r.forced);
    EXPECT_TRUE(r.nat_refresh);
    EXPECT_FALSE(st_->force_refresh.load());
    const MaintState& after = loop().state();
    EXPECT_EQ(after.last_nat_refresh, clock_->now());
    EXPECT_EQ(after.last_watchdog, before.last_watchdog);
    EXPECT_EQ(after.last_keepalive, before.last_keepalive);
    EXPECT_EQ(after.last_sweep, before.last_sweep);
    EXPECT_EQ(after.last_drop_report, before.last_drop_report);
    // The flag is used once; the next regular refresh is 30 s after the forced one.
    EXPECT_FALSE(tick_after(kMaintTick).nat_refresh);
    auto reports = run_for(std::chrono::seconds(30));
    size_t at = 0;
    for (size_t i = 0; i < reports.size(); ++i)
        if (reports[i].nat_refresh) at = (i + 1) * 250 + 250;
    EXPECT_EQ(at, 30000u);
}

TEST_F(MaintTest, KeepaliveBurstThenEveryTwentySeconds) {
    Endpoint relay;
    st_->relay.link = RelayLink{RelayLink::Kind::Udp, relay.addr(), nullptr};
    run_for(std::chrono::seconds(2));
    st_->relay.keepalive_burst.store(3);
    auto reports = run_for(std::chrono::seconds(25));
    std::vector<size_t> at;
    for (size_t i = 0; i < reports.size(); ++i)
        if (reports[i].relay_keepalive) at.push_back(i);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(at[0], 0u);
    EXPECT_EQ(at[1], 1u);
    EXPECT_EQ(at[2], 2u);
    EXPECT_EQ(at[3], 2u + 80u);  // 20 s after the third
    EXPECT_EQ(st_->relay.keepalive_burst.load(), 0u);

    auto frames = relay.drain();
    ASSERT_EQ(frames.size(), 4u);
    std::vector<uint8_t> want = {0x81, 0, 0, 0, 32};
    want.insert(want.end(), st_->id.public_key.begin(), st_->id.public_key.end());
    for (const auto& f : frames) EXPECT_EQ(f, want);
}

TEST_F(MaintTest, RefreshAsksEachStunServerOnceAndRemembersTheRequest) {
    Endpoint stun1, stun2;
    use_stun_servers({stun1.text(), stun2.text(), "127.0.0.1:9"});
    st_->force_refresh.store(true);
    tick_after(kMaintTick);
    for (Endpoint* e : {&stun1, &stun2}) {
        auto got = e->drain();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), 20u);
        EXPECT_EQ(got[0][0], 0x00);
        EXPECT_EQ(got[0][1], 0x01);
        // The receive path takes an answer only for a request noted here.
        auto id = *vq::ice::transaction_id_of(got[0]);
        std::lock_guard g(st_->stun.mu);
        EXPECT_TRUE(st_->stun.pending.take(id, clock_->now()));
    }
    st_->force_refresh.store(true);
    tick_after(kMaintTick);
    // Each server is listed once however often it is asked.
    EXPECT_EQ(st_->stun.servers, (std::vector<SockAddr>{stun1.addr(), stun2.addr()}));
}

TEST_F(MaintTest, RebuildBackoffDoublesToTenMinutes) {
    EXPECT_EQ(rebuild_backoff_secs(0), 90u);
    EXPECT_EQ(rebuild_backoff_secs(1), 180u);
    EXPECT_EQ(rebuild_backoff_secs(2), 360u);
    EXPECT_EQ(rebuild_backoff_secs(3), 600u);
    EXPECT_EQ(rebuild_backoff_secs(4000000000u), 600u);

    Endpoint ep;
    add_peer(7, {ep.addr()});
    std::vector<uint64_t> at;
    for (uint64_t s = 1; s <= 1900; ++s) {
        size_t before = lines_with("rebuilding session").size();
        tick_after(std::chrono::seconds(1));
        if (lines_with("rebuilding session").size() > before) at.push_back(s);
    }
    EXPECT_EQ(at, (std::vector<uint64_t>{90, 270, 630, 1230, 1830}));
    auto rebuilt = lines_with("rebuilding session");
    ASSERT_GE(rebuilt.size(), 2u);
    EXPECT_EQ(rebuilt[0],
              "data_plane: peer 7 unconfirmed 90s — rebuilding session (index 100, streak 1, "
              "next in 180s)");
    EXPECT_EQ(rebuilt[1],
              "data_plane: peer 7 unconfirmed 180s — rebuilding session (index 101, streak 2, "
              "next in 360s)");
    EXPECT_EQ(peer(7).wg->index(), 104u);
    EXPECT_EQ(st_->peers.next_index, 105u);
}

TEST_F(MaintTest, RelayOnlyPeerIsInitiatedEveryTenSecondsAndNeverRebuilt) {
    Endpoint relay;
    st_->relay.link = RelayLink{RelayLink::Kind::Udp, relay.addr(), nullptr};
    add_peer(9, {}, /*live=*/true);
    // What went through the relay for the peer, per second.
    std::vector<std::vector<std::vector<uint8_t>>> sent;
    std::vector<Instant> initiated;
    for (int s = 1; s <= 700; ++s) {
        tick_after(std::chrono::seconds(1));
        std::vector<std::vector<uint8_t>> inner;
        for (auto& f : relay.drain()) {
            if (f[0] == 0x81) continue;  // the link's own keep-alive
            ASSERT_EQ(f[0], 0x84);
            ASSERT_TRUE(std::equal(f.begin() + 5, f.begin() + 37, peer(9).public_key.begin()));
            if (f.size() == 37 + 148) inner.emplace_back(f.begin() + 37, f.end());
        }
        sent.push_back(std::move(inner));
        if (initiated.empty() || initiated.back() != peer(9).last_initiation)
            initiated.push_back(peer(9).last_initiation);
    }
    // Every 10 s a fresh initiation, sent again unchanged 1 s and 2 s later.
    ASSERT_EQ(initiated.size(), 71u);  // the start, then 10 s ... 700 s
    for (size_t k = 1; k < initiated.size(); ++k)
        EXPECT_EQ(initiated[k] - initiated[k - 1], std::chrono::seconds(10));
    for (int s = 10; s <= 690; s += 10) {
        ASSERT_FALSE(sent[s - 1].empty()) << s;
        const auto& first = sent[s - 1].front();
        for (int again : {s + 1, s + 2}) {
            EXPECT_NE(std::find(sent[again - 1].begin(), sent[again - 1].end(), first),
                      sent[again - 1].end())
                << "resend at " << again;
        }
    }
    EXPECT_TRUE(lines_with("rebuilding session").empty());
}

TEST_F(MaintTest, SilentConfirmedPeerIsReRacedThenDropped) {
    Endpoint a, b;
    PeerSession& p = add_peer(5, {a.addr(), b.addr()});
    p.confirmed_endpoint = b.addr();
    p.last_rx = p.last_direct_rx = clock_->now();
    tick_after(kMaintTick);
    EXPECT_EQ(lines_with("path new → direct " + b.text()).size(), 1u);

    clock_->advance(std::chrono::seconds(20) - kMaintTick);
    a.drain();
    loop().tick(clock_->now());
    auto rerace = lines_with("re-racing all candidates");
    ASSERT_EQ(rerace.size(), 1u);
    EXPECT_EQ(rerace[0].rfind("data_plane: peer 5 silent 20s — re-racing all candidates (holding " +
                                  b.text() + "; direct recv 20s ago, relay recv never) [",
                              0),
              0u);
    EXPECT_EQ(count_initiations(a.drain()), 1u);  // every candidate, not just the held one
    EXPECT_TRUE(peer(5).confirmed_endpoint.has_value());

    run_for(std::chrono::seconds(4));  // re-race at most every 5 s
    EXPECT_EQ(lines_with("re-racing").size(), 1u);
    run_for(std::chrono::seconds(11));  // 25 s and 30 s
    EXPECT_EQ(lines_with("re-racing").size(), 3u);
    run_for(std::chrono::seconds(5));
    auto dropped = lines_with("confirmed DROPPED");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].rfind("data_plane: peer 5 confirmed DROPPED — silent 35s, handshake "
                               "probes unanswered (direct recv 35s ago, relay recv never) [",
                               0),
              0u);
    EXPECT_FALSE(peer(5).confirmed_endpoint.has_value());
    EXPECT_EQ(peer(5).punch_attempts, 0u);
    EXPECT_EQ(lines_with("path direct " + b.text() + " → none").size(), 1u);
    EXPECT_EQ(liveness_of(peer(5), clock_->now()).state, LivenessState::Dropped);
}

TEST_F(MaintTest, RelayPeersAllSilentMarkTheRelayPathDeadOnce) {
    PeerSession& p = add_peer(3, {});
    p.via_relay = true;
    p.last_rx = clock_->now();
    add_peer(4, {});  // not on the relay: does not count
    size_t fired = 0;
    for (int i = 0; i < 61 * 4; ++i) {
        if (!tick_after(kMaintTick).relay_peers_silent) continue;
        ++fired;
        EXPECT_EQ(st_->relay.events, std::deque<RelayEvent>{RelayEvent::PathDead});
    }
    EXPECT_EQ(fired, 1u);
    EXPECT_EQ(lines_with("relay session path dead — all relay peers silent (trigger 2)").size(),
              1u);
    EXPECT_FALSE(peer(3).via_relay);
}

class GateTest : public MaintTest {
  protected:
    // Two fresh answers: same mapping means an easy NAT here, different ones a hard one.
    void self_nat(bool hard) {
        auto s1 = *SockAddr::parse("198.51.100.1:3478");
        auto s2 = *SockAddr::parse("198.51.100.2:19302");
        auto m1 = *SockAddr::parse("203.0.113.10:40000");
        auto m2 = hard ? *SockAddr::parse("203.0.113.10:40001") : m1;
        st_->stun.observations = {{s1, m1, clock_->now()}, {s2, m2, clock_->now()}};
    }
    // A LAN and a public endpoint: the same port is an easy NAT, another one hard.
    std::vector<SockAddr> peer_endpoints(bool hard) {
        return {*SockAddr::parse("192.168.1.5:51820"),
                *SockAddr::parse(hard ? "203.0.113.20:61000" : "203.0.113.20:51820")};
    }
};

TEST_F(GateTest, BurstWhenPeerHardAndWeEasyUntilNineAttempts) {
    self_nat(false);
    PeerSession& p = add_peer(11, peer_endpoints(true));
    p.punch_attempts = 8;
    run_for(std::chrono::seconds(10));
    ASSERT_EQ(started_, std::vector<std::string>{"burst-11"});
    EXPECT_TRUE(st_->hard_nat.burst_running.load());
    EXPECT_EQ(peer(11).punch_attempts, 9u);
    EXPECT_EQ(lines_with("hard-nat self verdict Some(false) (stun 198.51.100.1:3478=>203.0.113.10:"
                         "40000, 198.51.100.2:19302=>203.0.113.10:40000)")
                  .size(),
              1u);
    st_->hard_nat.burst_running.store(false);  // the thread ended
    self_nat(false);
    run_for(std::chrono::seconds(75));  // well past the 60 s spacing, short of a rebuild
    EXPECT_EQ(started_.size(), 1u);
    auto gate = lines_with("hard-nat gate vid 11");
    ASSERT_EQ(gate.size(), 3u);  // 20 s, 50 s, 80 s: at most once per 30 s
    EXPECT_EQ(gate[0],
              "data_plane: hard-nat gate vid 11 no punch (self=Some(false), peer=Some(true), "
              "attempts=9/9, cands=[192.168.1.5:51820, 203.0.113.20:61000])");
    // The verdict line is written again only when the verdict changes.
    EXPECT_EQ(lines_with("hard-nat self verdict").size(), 1u);
}

TEST_F(GateTest, OneBurstAtATimeForAllPeers) {
    self_nat(false);
    add_peer(21, peer_endpoints(true));
    add_peer(22, peer_endpoints(true));
    run_for(std::chrono::seconds(10));
    ASSERT_EQ(started_.size(), 1u);
    // The peer whose burst was skipped has nothing counted.
    EXPECT_EQ(peer(21).punch_attempts + peer(22).punch_attempts, 1u);
}

TEST_F(GateTest, PunchWhenWeAreHardAndPeerEasy) {
    self_nat(true);
    add_peer(12, peer_endpoints(false));
    run_for(std::chrono::seconds(10));
    EXPECT_EQ(started_, std::vector<std::string>{"punch-12"});
    EXPECT_TRUE(st_->hard_nat.punch_running.load());
    EXPECT_EQ(peer(12).punch_attempts, 1u);
    EXPECT_EQ(lines_with("self verdict Some(true)").size(), 1u);
}

TEST_F(GateTest, NoThreadWhenBothSidesAlikeOrUnknown) {
    struct Case {
        std::optional<bool> self_hard;
        std::optional<bool> peer_hard;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {false, false, "self=Some(false), peer=Some(false)"},
             {true, true, "self=Some(true), peer=Some(true)"},
             {std::nullopt, true, "self=None, peer=Some(true)"},
             {false, std::nullopt, "self=Some(false), peer=None"},
         }) {
        st_->peers.table.clear();
        st_->stun.observations.clear();
        loop_.reset();
        clear_lines();
        if (c.self_hard) self_nat(*c.self_hard);
        add_peer(13, c.peer_hard ? peer_endpoints(*c.peer_hard)
                                 : std::vector<SockAddr>{*SockAddr::parse("203.0.113.20:5")});
        run_for(std::chrono::seconds(10));
        EXPECT_TRUE(started_.empty()) << c.line;
        EXPECT_EQ(lines_with(c.line).size(), 1u) << c.line;
    }
}

TEST_F(GateTest, ThreadThatCannotStartReleasesItsFlag) {
    fail_starts_ = true;
    self_nat(false);
    add_peer(14, peer_endpoints(true));
    run_for(std::chrono::seconds(10));
    EXPECT_EQ(started_, std::vector<std::string>{"burst-14"});
    EXPECT_FALSE(st_->hard_nat.burst_running.load());
    EXPECT_EQ(peer(14).punch_attempts, 1u);  // the attempt stays counted
    fail_starts_ = false;
    self_nat(false);
    run_for(std::chrono::seconds(20));  // 15 s spacing, next initiation at 30 s
    EXPECT_EQ(started_.size(), 2u);
}

TEST_F(GateTest, DropResetsAttempts) {
    self_nat(false);
    PeerSession& p = add_peer(15, peer_endpoints(true));
    p.punch_attempts = 9;
    p.last_punch = clock_->now();
    p.confirmed_endpoint = p.endpoints[1];
    p.last_rx = clock_->now();
    run_for(std::chrono::seconds(35));
    EXPECT_EQ(peer(15).punch_attempts, 0u);
    EXPECT_FALSE(peer(15).last_punch.has_value());
}

}  // namespace
}  // namespace vq::wg
