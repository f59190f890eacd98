// The maintenance tick driven by an injected clock, with no thread: real loopback
// sockets stand for the peers' endpoints, a relay and a STUN server, real sessions
// make the initiations, and a recording thread starter stands for the hard-NAT threads.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>

#include "fake_vpn_router.h"
#include "ice/stun.h"
#include "rig.h"
#include "testutil.h"
#include "vq/common/overlay.h"
#include "vq/mesh/keys.h"
#include "vq/mesh/utun.h"
#include "wireguard/data_plane/maintenance.h"
#include "wireguard/data_plane/relay_links.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/relay/relay_tls_server.h"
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
        setup_.router = router_;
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
        auto start = [this](const std::string& name, std::function<void()> body) -> Result<void> {
            started_.push_back(name);
            if (fail_starts_) return vq::fail("thread '" + name + "' could not start");
            bodies_.push_back(std::move(body));
            return {};
        };
        if (!loop_) {
            loop_ = std::make_unique<MaintLoop>(st_, start, connect_tcp443_);
            // A server that runs nothing, unless a test brings its own.
            UpkeepHooks h;
            h.start_tls_server =
                []() -> std::expected<std::shared_ptr<RelayTlsServer>, TlsStartError> {
                return std::make_shared<RelayTlsServer>(Key32{}, *SockAddr::parse("0.0.0.0:40443"));
            };
            loop_->set_upkeep_hooks(std::move(h));
        }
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
        vq::MutexLock g(st_->peers.mu);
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
    std::shared_ptr<platform::FakeVpnRouter> router_ = std::make_shared<platform::FakeVpnRouter>();
    std::vector<std::string> started_;
    std::vector<std::function<void()>> bodies_;
    bool fail_starts_ = false;
    Tcp443Connector connect_tcp443_;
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
    st_->relay.link = RelayLink::over_udp(relay.addr());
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
        vq::MutexLock g(st_->stun.mu);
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
    // The peer's static values outlive its sessions: a rebuild makes no new ones.
    const noise::StaticPair* statics = peer(7).wg->statics().get();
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
    EXPECT_EQ(peer(7).wg->statics().get(), statics);
}

TEST_F(MaintTest, RelayOnlyPeerIsInitiatedEveryTenSecondsAndNeverRebuilt) {
    Endpoint relay;
    st_->relay.link = RelayLink::over_udp(relay.addr());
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

// More peers fall due together than a tick makes handshakes for: the rest follow in
// the next tick, each peer once; so after a new relay link.
TEST_F(MaintTest, HandshakesBeyondATicksShareFollowInTheNextTick) {
    Endpoint candidate, relay;
    const uint32_t n = kHandshakesPerTick + 8;
    for (uint32_t vid = 1; vid <= n; ++vid) add_peer(vid, {candidate.addr()});
    // Initiations made since the last call (resends are copies, not counted).
    uint64_t counted = 0;
    auto made = [&] {
        uint64_t all = 0;
        for (const auto& [vid, p] : st_->peers.table) all += p.traffic.tx_hs_init;
        uint64_t out = all - counted;
        counted = all;
        return out;
    };

    run_for(std::chrono::seconds(10));  // the last tick at 10 s: all due
    EXPECT_EQ(made(), kHandshakesPerTick);
    tick_after(kMaintTick);
    EXPECT_EQ(made(), 8u);
    std::set<uint32_t> initiated;
    for (const auto& [vid, p] : st_->peers.table)
        if (whole_secs(p.last_initiation, clock_->now()) == 0) initiated.insert(vid);
    EXPECT_EQ(initiated.size(), n);

    run_for(std::chrono::milliseconds(1750));  // to 12 s: nothing due
    EXPECT_EQ(made(), 0u);
    ASSERT_TRUE(apply_relay_udp(st_->relay, relay.addr()));
    tick_after(kMaintTick);
    EXPECT_EQ(made(), kHandshakesPerTick);
    tick_after(kMaintTick);
    EXPECT_EQ(made(), 8u);
    run_for(std::chrono::seconds(2));  // the change is served: no more until 10 s pass
    EXPECT_EQ(made(), 0u);
    EXPECT_GT(count_initiations(candidate.drain()), 0u);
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
    p.via_relay = p.relay_carried = true;  // as a frame over the relay link marks it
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
    EXPECT_FALSE(peer(3).relay_carried);
}

// Which peers' silence marks the relay path dead: those on the relay, and those it carried
// that went direct and lost that path too; a peer that is direct now and alive says
// nothing about the relay. Each case runs 90 s on the clock, the alive ones heard from
// at every tick.
TEST_F(MaintTest, OnlyPeersOnTheRelayOrWithoutAnotherPathCountAgainstIt) {
    struct Case {
        const char* what;
        bool direct_alive;  // peer 3: carried by the relay once, direct now
        bool direct_silent;
        bool relayed_alive;  // peer 4: on the relay only
        bool relayed_silent;
        std::optional<int> fires_at;  // seconds
    } cases[] = {
        {"a silent relay peer beside a direct one that is alive", true, false, false, true, 60},
        {"a direct one alone, alive", true, false, false, false, std::nullopt},
        {"a direct one alone, its direct path dropped at 35 s", false, true, false, false, 60},
        {"a relay peer that is alive beside a direct one", true, false, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rebuild();
        loop_.reset();
        Endpoint ep;
        const Instant start = clock_->now();
        if (c.direct_alive || c.direct_silent) {
            PeerSession& p = add_peer(3, {ep.addr()});
            p.relay_carried = true;
            p.confirmed_endpoint = ep.addr();
            p.last_rx = p.last_direct_rx = start;
        }
        if (c.relayed_alive || c.relayed_silent) {
            PeerSession& p = add_peer(4, {});
            p.via_relay = p.relay_carried = true;
            p.last_rx = p.last_relay_rx = start;
        }
        std::optional<int> fired;
        while (!fired && clock_->now() - start < std::chrono::seconds(90)) {
            if (tick_after(kMaintTick).relay_peers_silent)
                fired = int(std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - start)
                                .count());
            vq::MutexLock g(st_->peers.mu);
            if (c.direct_alive) peer(3).last_rx = peer(3).last_direct_rx = clock_->now();
            if (c.relayed_alive) peer(4).last_rx = peer(4).last_relay_rx = clock_->now();
        }
        EXPECT_EQ(fired, c.fires_at);
    }
}

// A peer that moves from the relay to a direct path is no longer reached over the relay:
// when the direct path drops later, its path is none, not relay. Its silence still counts
// against the relay that carried it (see ProvenRelayIsLeftWhenItsPeersGoSilentAfterDirect).
TEST_F(MaintTest, ADirectPathClearsTheRelayMark) {
    Endpoint a;
    PeerSession& p = add_peer(5, {a.addr()});
    p.via_relay = p.relay_carried = true;  // as a frame over the relay link marks it
    p.last_rx = p.last_relay_rx = clock_->now();
    tick_after(kMaintTick);
    EXPECT_EQ(lines_with("peer 5 path new → relay").size(), 1u);
    EXPECT_EQ(liveness_of(peer(5), clock_->now()).path, PathKind::Relay);

    // What the inbound path records for a direct packet.
    p.confirmed_endpoint = a.addr();
    p.last_rx = p.last_direct_rx = clock_->now();
    tick_after(kMaintTick);
    EXPECT_FALSE(peer(5).via_relay);
    EXPECT_TRUE(peer(5).relay_carried);
    EXPECT_EQ(lines_with("peer 5 path relay → direct " + a.text()).size(), 1u);
    EXPECT_EQ(liveness_of(peer(5), clock_->now()).path, PathKind::Direct);

    run_for(std::chrono::seconds(40));
    EXPECT_EQ(lines_with("peer 5 confirmed DROPPED").size(), 1u);
    EXPECT_EQ(lines_with("peer 5 path direct " + a.text() + " → none").size(), 1u);
    EXPECT_EQ(lines_with("→ relay").size(), 1u);  // the first line only
    LivenessState state = liveness_of(peer(5), clock_->now()).state;
    EXPECT_EQ(liveness_of(peer(5), clock_->now()).path, PathKind::None);
    EXPECT_EQ(state, LivenessState::Dropped);
}

// The diagnosis window: after 60 s, what the peer's counters did in it says why it gives
// nothing back. Each case is one peer whose counters grow (or, below its mark, shrink)
// by the amounts given while the window runs.
TEST_F(MaintTest, DiagnosisLinesAfterSixtySeconds) {
    const std::string cookie =
        "answers our initiations with cookie replies only for 60s — its device is rate "
        "limiting, no session";
    const std::string keepalives =
        "but no data back in 60s — keepalives still arrive: session up both ways, loss is "
        "inside the peer";
    const std::string one_way =
        "but no data back in 60s — peer keeps re-initiating, no keepalives: our packets are "
        "not reaching it (one-way)";
    const std::string silence =
        "but no data back in 60s — nothing but silence or stray handshakes: undetermined";
    // Growth of the counters the verdicts read, in the order of PeerTraffic.
    struct Grow {
        int rx_data = 0, rx_keepalive = 0, rx_hs_init = 0, rx_hs_resp = 0, rx_cookie = 0,
            rx_relay = 0, tx_data = 0, tx_hs_init = 0;
    };
    struct Case {
        const char* name;
        bool confirmed;
        Grow grow;
        std::vector<std::string> lines;  // the verdicts said, in order
    };
    const std::vector<Case> cases = {
        {"cookies only", false, {.rx_cookie = 3, .tx_hs_init = 3}, {cookie}},
        {"two initiations", false, {.rx_cookie = 3, .tx_hs_init = 2}, {}},
        {"two cookies", false, {.rx_cookie = 2, .tx_hs_init = 3}, {}},
        {"cookies and a response", false, {.rx_hs_resp = 1, .rx_cookie = 3, .tx_hs_init = 3}, {}},
        {"cookies and a keepalive",
         false,
         {.rx_keepalive = 1, .rx_cookie = 3, .tx_hs_init = 3},
         {}},
        {"cookies and a relayed answer",
         false,
         {.rx_cookie = 3, .rx_relay = 1, .tx_hs_init = 3},
         {}},
        {"cookies and data", false, {.rx_data = 1, .rx_cookie = 3, .tx_hs_init = 3}, {}},
        {"keepalives, no data", true, {.rx_keepalive = 1, .tx_data = 3}, {keepalives}},
        {"re-initiations, no data", true, {.rx_hs_init = 3, .tx_data = 3}, {one_way}},
        {"two re-initiations", true, {.rx_hs_init = 2, .tx_data = 3}, {silence}},
        {"data below its mark", true, {.rx_data = -1, .tx_data = 3}, {silence}},
        {"data back", true, {.rx_data = 1, .tx_data = 3}, {}},
        {"two sent", true, {.tx_data = 2}, {}},
        {"unconfirmed sender", false, {.tx_data = 3}, {}},
        {"both at once", true, {.rx_cookie = 3, .tx_data = 3, .tx_hs_init = 3}, {cookie, silence}},
    };
    auto grow = [](PeerTraffic& t, const Grow& g) {
        t.rx_data += g.rx_data;
        t.rx_keepalive += g.rx_keepalive;
        t.rx_hs_init += g.rx_hs_init;
        t.rx_hs_resp += g.rx_hs_resp;
        t.rx_cookie += g.rx_cookie;
        t.rx_relay += g.rx_relay;
        t.tx_data += g.tx_data;
        t.tx_hs_init += g.tx_hs_init;
    };
    Endpoint a;
    auto vid_of = [](size_t i) { return static_cast<uint32_t>(10 + i); };
    PeerTraffic start;
    for (uint64_t* f : {&start.rx_data, &start.rx_keepalive, &start.rx_hs_init, &start.rx_hs_resp,
                        &start.rx_cookie, &start.rx_relay, &start.tx_data, &start.tx_hs_init})
        *f = 10;
    for (size_t i = 0; i < cases.size(); ++i) {
        PeerSession& p = add_peer(vid_of(i), {a.addr()});
        p.traffic = start;
        if (cases[i].confirmed) p.confirmed_endpoint = a.addr();
        p.last_rx = clock_->now();
    }
    // The counters as each case has them at the window's end; set again right before
    // it, over what the tick in between sent itself.
    auto grown = [&](size_t i) {
        PeerTraffic t = start;
        grow(t, cases[i].grow);
        return t;
    };
    tick_after(kMaintTick);  // every window opens
    for (size_t i = 0; i < cases.size(); ++i) {
        peer(vid_of(i)).traffic = grown(i);
        // Nothing falls due before the window ends: no silence, no initiation.
        peer(vid_of(i)).last_rx = clock_->now() + std::chrono::seconds(59);
        peer(vid_of(i)).last_initiation = clock_->now() + std::chrono::seconds(59);
    }
    const std::string diag_marks[] = {"answers our initiations", "but no data back"};
    auto diagnosis_lines = [&](uint32_t vid) {
        std::vector<std::string> out;
        for (const auto& l : lines_with("data_plane: peer " + std::to_string(vid) + " "))
            for (const auto& mark : diag_marks)
                if (l.find(mark) != std::string::npos) out.push_back(l);
        return out;
    };
    tick_after(std::chrono::seconds(59) + std::chrono::milliseconds(750));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(diagnosis_lines(vid_of(i)).empty()) << cases[i].name << ": before 60 s";

    for (size_t i = 0; i < cases.size(); ++i) peer(vid_of(i)).traffic = grown(i);
    tick_after(std::chrono::milliseconds(250));  // 60 s after the windows opened
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string vid = std::to_string(vid_of(i));
        std::vector<std::string> want;
        for (const auto& what : c.lines) {
            std::string held = what == cookie ? "" : "confirmed " + a.text() + " ";
            want.push_back("data_plane: peer " + vid + " " + held + what + " [" + grown(i).text() +
                           "]");
        }
        EXPECT_EQ(diagnosis_lines(vid_of(i)), want) << c.name;
    }

    // The windows began again with the evaluation: another quiet minute says nothing.
    clear_lines();
    for (size_t i = 0; i < cases.size(); ++i) peer(vid_of(i)).last_rx = clock_->now();
    tick_after(std::chrono::seconds(60));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(diagnosis_lines(vid_of(i)).empty()) << cases[i].name << ": second window";
}

// ---------------------------------------------------------------------------------
// Relay path upkeep with the real relay choice, the link functions, the forwarding
// sweep, the dropped-sends report and the relay serving switch.

// A TCP:443 link as the maintenance loop sees it.
class FakeLink : public RelayFrameSink {
  public:
    void send(std::span<const uint8_t> f) override { frames.emplace_back(f.begin(), f.end()); }
    bool connected() const override { return up; }
    std::vector<std::vector<uint8_t>> frames;
    bool up = false;
};

const std::string kPin = std::string(64, 'a');

class RelayUpkeepTest : public MaintTest {
  protected:
    RelayUpkeepTest() {
        setup_.tun = adapter_.tun;
        rebuild();
        connect_tcp443_ = [this](Tcp443LinkRequest r) -> Result<std::shared_ptr<RelayFrameSink>> {
            requests_.push_back(std::move(r));
            if (!dial_error_.empty()) return vq::fail(dial_error_);
            links_.push_back(std::make_shared<FakeLink>());
            return links_.back();
        };
    }
    // A fresh state and loop with these settings.
    void use_settings(Settings s) {
        setup_.settings = s;
        loop_.reset();
        rebuild();
    }
    void pool(std::vector<RelayCandidate> c) { st_->relay.candidates = std::move(c); }
    static RelayCandidate udp(const SockAddr& a) { return RelayCandidate{0, a.to_string(), ""}; }
    static RelayCandidate tcp(const std::string& pin = kPin) {
        return RelayCandidate{1, "relay.example:443", pin};
    }
    std::vector<std::string> relay_lines() { return lines_with("data_plane: relay"); }

    rig::PairAdapter adapter_{"tuntest"};
    std::vector<Tcp443LinkRequest> requests_;
    std::vector<std::shared_ptr<FakeLink>> links_;
    std::string dial_error_;
};

TEST_F(RelayUpkeepTest, EmptyPoolOnlyDrainsAndKeepAlivesGoOn) {
    Endpoint relay;
    st_->relay.link = RelayLink::over_udp(relay.addr());
    st_->relay.push_event(RelayEvent::FrameReceived);
    st_->relay.push_event(RelayEvent::PathDead);
    run_for(21s);
    EXPECT_TRUE(st_->relay.events.empty());
    ASSERT_TRUE(st_->relay.link);
    EXPECT_TRUE(st_->relay.link->is_udp(relay.addr()));
    EXPECT_TRUE(relay_lines().empty());
    EXPECT_EQ(relay.drain().size(), 1u);  // the 20 s keep-alive
}

TEST_F(RelayUpkeepTest, FirstUdpLinkRegistersThreeTimesThenEveryTwentySeconds) {
    Endpoint relay;
    add_peer(7, {}, true);  // reached only through the relay
    pool({udp(relay.addr())});
    auto reports = run_for(25s);
    EXPECT_EQ(relay_lines(), std::vector<std::string>{"data_plane: relay via UDP " + relay.text() +
                                                      " (was none/443)"});
    ASSERT_TRUE(st_->relay.link);
    EXPECT_TRUE(st_->relay.link->is_udp(relay.addr()));
    EXPECT_EQ(st_->relay.epoch.load(), 1u);
    std::vector<size_t> at;
    for (size_t i = 0; i < reports.size(); ++i)
        if (reports[i].relay_keepalive) at.push_back(i);
    EXPECT_EQ(at, (std::vector<size_t>{0, 1, 2, 82}));  // 20 s after the third
    auto frames = relay.drain();
    size_t registrations = std::count_if(frames.begin(), frames.end(), [](const auto& f) {
        return f.size() == relay::kMinKeyedFrame && f[0] == relay::kRegistration;
    });
    EXPECT_EQ(registrations, 4u);
}

TEST_F(RelayUpkeepTest, OneHandshakeLinePerLink) {
    Endpoint relay;
    pool({udp(relay.addr())});
    tick_after(kMaintTick);
    for (int i = 0; i < 2; ++i) {
        st_->relay.push_event(RelayEvent::FrameReceived);
        tick_after(kMaintTick);
    }
    EXPECT_EQ(lines_with("data_plane: relay handshake established over Udp " + relay.text()).size(),
              1u);
}

TEST_F(RelayUpkeepTest, UdpCountsAsBlockedFrom95sWithoutStunAnswers) {
    Endpoint relay;
    pool({udp(relay.addr()), tcp()});
    run_for(94750ms);
    EXPECT_TRUE(lines_with("relay transport").empty());
    tick_after(kMaintTick);
    EXPECT_EQ(lines_with("relay transport").size(), 1u);
    EXPECT_EQ(lines_with("relay transport").front(),
              "data_plane: relay transport Udp → Tcp443 (udp_blocked=true, "
              "relay_peers_present=false)");
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].host, "relay.example");
    EXPECT_EQ(requests_[0].port, 443);
    EXPECT_EQ(requests_[0].path, "/vq-relay");
    EXPECT_EQ(requests_[0].pin, *parse_pin(kPin));
    auto reg = relay::registration_frame(relay::Key(st_->id.public_key));
    EXPECT_EQ(requests_[0].registration, std::vector<uint8_t>(reg.begin(), reg.end()));
    EXPECT_EQ(lines_with("data_plane: relay via TCP:443 disguise relay.example:443").size(), 1u);
    ASSERT_TRUE(st_->relay.link);
    EXPECT_EQ(st_->relay.link->kind, RelayLink::Kind::Tcp443);

    // Never alive: after its minimum stay the TCP:443 link gives way to UDP again.
    run_for(60s);
    auto back = lines_with("relay via UDP");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1], "data_plane: relay via UDP " + relay.text() + " (was none/443)");
    EXPECT_TRUE(links_[0].use_count() == 1) << "the replaced TCP:443 link is let go";
}

TEST_F(RelayUpkeepTest, AStunAnswerPutsOffTheBlockedVerdict) {
    pool({udp(*SockAddr::parse("127.0.0.1:9")), tcp()});
    run_for(90s);
    st_->stun.last_reply = clock_->now();
    run_for(90s);
    EXPECT_TRUE(lines_with("relay transport").empty());
}

TEST_F(RelayUpkeepTest, OnlyPeersWithoutADirectPathAreRelayPeers) {
    Endpoint relay, direct;
    pool({udp(relay.addr()), tcp()});
    PeerSession& p = add_peer(8, {direct.addr()});
    p.confirmed_endpoint = direct.addr();
    loop();
    for (int i = 0; i < 12; ++i) {  // heard from every second, however recently
        clock_->advance(1s);
        peer(8).last_rx = clock_->now();
        loop().tick(clock_->now());
    }
    EXPECT_EQ(lines_with("relay transport"), std::vector<std::string>{});

    add_peer(9, {}, true);
    run_for(6s, 1s);
    EXPECT_EQ(lines_with("relay transport"),
              std::vector<std::string>{"data_plane: relay transport Udp → Tcp443 "
                                       "(udp_blocked=false, relay_peers_present=true)"});
}

// A proven UDP relay is left only on a dead relay path. Here the peer it carried went
// direct, then every path went quiet (UDP blocked): its silence, 60 s after the last
// packet, still declares the relay path dead, and the TCP:443 relay takes over.
TEST_F(RelayUpkeepTest, ProvenRelayIsLeftWhenItsPeersGoSilentAfterDirect) {
    Endpoint relay, direct;
    pool({udp(relay.addr()), tcp()});
    PeerSession& p = add_peer(8, {direct.addr()}, true);
    p.via_relay = p.relay_carried = true;  // as a frame over the relay link marks it
    p.last_rx = p.last_relay_rx = clock_->now();
    st_->relay.push_event(RelayEvent::FrameReceived);
    tick_after(kMaintTick);
    ASSERT_EQ(lines_with("relay handshake established over Udp").size(), 1u);

    p.confirmed_endpoint = direct.addr();
    p.last_rx = p.last_direct_rx = clock_->now();
    st_->stun.last_reply = clock_->now();  // UDP itself is not found blocked meanwhile
    run_for(std::chrono::seconds(59));
    EXPECT_TRUE(lines_with("relay transport").empty());
    EXPECT_EQ(lines_with("peer 8 path direct " + direct.text() + " → none").size(), 1u);
    run_for(std::chrono::seconds(2));
    EXPECT_EQ(lines_with("relay session path dead — all relay peers silent (trigger 2)").size(),
              1u);
    EXPECT_EQ(lines_with("relay transport"),
              std::vector<std::string>{"data_plane: relay transport Udp → Tcp443 "
                                       "(udp_blocked=false, relay_peers_present=true)"});
    EXPECT_EQ(lines_with("data_plane: relay via TCP:443 disguise relay.example:443").size(), 1u);
}

TEST_F(RelayUpkeepTest, SilentUdpRelayIsSkippedForTheNext) {
    Endpoint r1, r2;
    add_peer(7, {}, true);
    pool({udp(r1.addr()), udp(r2.addr())});
    run_for(5250ms);  // taken at the first tick, 250 ms in
    EXPECT_EQ(lines_with("answered no handshake"),
              std::vector<std::string>{"data_plane: UDP relay " + r1.text() +
                                       " answered no handshake in its window — skipped for 120s"});
    EXPECT_EQ(lines_with("relay via UDP " + r2.text() + " (was " + r1.text() + ")").size(), 1u);
}

TEST_F(RelayUpkeepTest, FailureLinesComeAtOnceThenEveryThirtySeconds) {
    struct Case {
        const char* name;
        std::vector<RelayCandidate> pool;
        std::string dial_error;
        std::string line;
    } cases[] = {
        {"dial refused",
         {tcp()},
         "dial refused",
         "data_plane: 443 relay connect failed: dial refused"},
        {"bad pin",
         {tcp("xyz")},
         "",
         "data_plane: 443 relay connect failed: relay 443 relay.example:443 has no/invalid cert "
         "pin — refusing to connect blind"},
        {"nothing usable",
         {RelayCandidate{2, "10.0.0.1:5000", ""}},
         "",
         "data_plane: relay pool has no usable candidate for the current transport (a UDP entry "
         "must be ip:port; a 443 entry must be host:port WITH a cert_fp pin — 릴레이 탈중앙화)"},
    };
    for (const auto& c : cases) {
        loop_.reset();
        clear_lines();
        pool(c.pool);
        dial_error_ = c.dial_error;
        run_for(30s);  // first written at the first tick, 250 ms in
        EXPECT_EQ(log_.count(c.line), 1u) << c.name;
        tick_after(kMaintTick);
        EXPECT_EQ(log_.count(c.line), 2u) << c.name;
        EXPECT_FALSE(st_->relay.link) << c.name;
    }
}

TEST_F(RelayUpkeepTest, SweepAndDroppedSendsReport) {
    RelayForwarding& fwd = st_->relay.forwarding;
    Key32 a = random_key(), b = random_key(), g = random_key();
    RelayAllowlist list;
    list.own = {a, b};
    list.grants[g] = {a};
    fwd.set_allowlist(list);
    loop();
    ASSERT_TRUE(fwd.register_udp(a, *SockAddr::parse("127.0.0.1:7000"), clock_->now()));
    fwd.forward(g, b, std::vector<uint8_t>{1}, *main_.s);
    fwd.forward(b, g, std::vector<uint8_t>{1}, *main_.s);

    run_for(60s);
    EXPECT_EQ(lines_with("relay dropped"),
              std::vector<std::string>{
                  "data_plane: relay dropped 2 SEND(s) for pairs outside the allowlist"});
    EXPECT_EQ(fwd.denied_sends(), 0u);
    EXPECT_NE(fwd.entry(a), nullptr);  // swept at 20, 40, 60 s: idle 60 s at most
    run_for(60s);                      // 120 s idle at the 120 s sweep: kept
    EXPECT_NE(fwd.entry(a), nullptr);
    EXPECT_EQ(lines_with("relay dropped").size(), 1u);  // a zero count says nothing
    run_for(20s);
    EXPECT_EQ(fwd.entry(a), nullptr);
}

TEST_F(RelayUpkeepTest, ServingNeedsAMappingAndAnAllowlist) {
    const std::string on = "data_plane: relay serving ON (reachable — acting as personal relay)";
    const std::string off = "data_plane: relay serving OFF (no inbound mapping or no allowlist)";
    // An allowlist alone: no mapping, no serving.
    st_->relay.forwarding.set_allowlist(RelayAllowlist{});
    run_for(31s);
    EXPECT_FALSE(st_->relay.serving.load());
    EXPECT_FALSE(st_->ports.pmp_external_port);

    // A mapping alone: nothing either.
    use_settings(Settings{.test_udp_mapping = 40001});
    run_for(31s);
    EXPECT_FALSE(st_->relay.serving.load());
    EXPECT_EQ(st_->ports.pmp_external_port, 40001);
    EXPECT_EQ(log_.count("data_plane: test mapping granted, external UDP :40001"), 1u);

    // An empty allowlist arrives: serving starts at the next refresh, once.
    st_->relay.forwarding.set_allowlist(RelayAllowlist{});
    run_for(28s);
    EXPECT_FALSE(st_->relay.serving.load());
    run_for(2s);  // the refresh at 60 s
    EXPECT_TRUE(st_->relay.serving.load());
    EXPECT_EQ(log_.count(on), 1u);

    // Without the mapping serving stops and the TLS relay server goes.
    use_settings(Settings{});
    st_->relay.serving = true;
    st_->relay.forwarding.set_allowlist(RelayAllowlist{});
    st_->relay.tls = std::make_shared<RelayTlsServer>(Key32{}, *SockAddr::parse("0.0.0.0:1"));
    run_for(31s);
    EXPECT_FALSE(st_->relay.serving.load());
    EXPECT_EQ(log_.count(off), 1u);
    EXPECT_FALSE(st_->relay.tls);
}

TEST(RelayLinks, ApplyUdp) {
    auto a = *SockAddr::parse("10.0.0.1:5000");
    auto b = *SockAddr::parse("10.0.0.2:5000");
    RelayGroup relay;
    auto& burst = relay.keepalive_burst;
    auto& epoch = relay.epoch;

    EXPECT_FALSE(apply_relay_udp(relay, std::nullopt));
    EXPECT_EQ(epoch.load(), 0u);
    EXPECT_TRUE(apply_relay_udp(relay, a));
    EXPECT_EQ(epoch.load(), 1u);
    EXPECT_EQ(burst.load(), 3u);
    burst = 1;
    EXPECT_FALSE(apply_relay_udp(relay, a));  // unchanged: nothing moves
    EXPECT_EQ(epoch.load(), 1u);
    EXPECT_EQ(burst.load(), 1u);
    EXPECT_TRUE(apply_relay_udp(relay, b));
    EXPECT_EQ(burst.load(), 3u);  // raised from 1
    burst = 5;
    EXPECT_TRUE(apply_relay_udp(relay, a));
    EXPECT_EQ(burst.load(), 5u);  // never lowered
    EXPECT_TRUE(apply_relay_udp(relay, std::nullopt));
    EXPECT_FALSE(relay.link);
    EXPECT_EQ(epoch.load(), 4u);
    EXPECT_EQ(burst.load(), 5u);  // clearing leaves the burst alone

    // A UDP link replaces a TCP:443 one, which is let go.
    auto sink = std::make_shared<FakeLink>();
    std::weak_ptr<FakeLink> watch = sink;
    relay.link = RelayLink{RelayLink::Kind::Tcp443, {}, std::move(sink), "r:443", {}};
    EXPECT_TRUE(apply_relay_udp(relay, a));
    EXPECT_TRUE(watch.expired());
}

TEST(RelayLinks, PinTexts) {
    std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    EXPECT_TRUE(parse_pin(hex));
    EXPECT_TRUE(parse_pin("  " + hex + "\n"));
    EXPECT_FALSE(parse_pin(hex.substr(1)));
    EXPECT_FALSE(parse_pin(hex + "0"));
    EXPECT_FALSE(parse_pin(hex.substr(1) + "g"));
    EXPECT_FALSE(parse_pin(""));
}

TEST_F(RelayUpkeepTest, ApplyTcp443KeepsTheSameLinkAndReplacesOthers) {
    std::string spaced = " " + kPin + "\n";
    ASSERT_TRUE(apply_relay_tcp443(st_, "relay.example", 443, spaced, connect_tcp443_));
    EXPECT_EQ(st_->relay.epoch.load(), 1u);
    EXPECT_EQ(st_->relay.keepalive_burst.load(), 3u);
    ASSERT_TRUE(apply_relay_tcp443(st_, "relay.example", 443, kPin, connect_tcp443_));
    EXPECT_EQ(requests_.size(), 1u) << "same host, port and pin: no new connection";
    EXPECT_EQ(st_->relay.epoch.load(), 1u);

    ASSERT_TRUE(
        apply_relay_tcp443(st_, "relay.example", 443, std::string(64, 'b'), connect_tcp443_));
    EXPECT_EQ(requests_.size(), 2u);
    EXPECT_EQ(links_[0].use_count(), 1) << "the old link is let go";

    auto bad = apply_relay_tcp443(st_, "relay.example", 443, std::string(63, 'b'), connect_tcp443_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text,
              "relay 443 relay.example:443 has no/invalid cert pin — refusing to connect blind");
    EXPECT_EQ(st_->relay.epoch.load(), 2u);

    dial_error_ = "refused";
    EXPECT_FALSE(apply_relay_tcp443(st_, "other.example", 443, kPin, connect_tcp443_));
    EXPECT_EQ(st_->relay.epoch.load(), 3u) << "a failed connect still moves the generation";
    EXPECT_EQ(st_->relay.link->tcp, links_[1]);
}

TEST_F(RelayUpkeepTest, Tcp443FramesReachThePacketPathWhileTheLinkIsCurrent) {
    Key32 peer_priv = random_key();
    Key32 peer_pub = public_key_from_private(peer_priv);
    PeerSession p;
    p.vid = 12;
    p.public_key = peer_pub;
    p.wg = std::make_unique<WgSession>(st_->id.private_key, peer_pub, 12, clock_);
    st_->peers.table.emplace(12, std::move(p));
    WgSession theirs(peer_priv, st_->id.public_key, 99, clock_);

    ASSERT_TRUE(apply_relay_tcp443(st_, "relay.example", 443, kPin, connect_tcp443_));
    auto handler = requests_.back().on_frame;
    std::vector<std::vector<uint8_t>> replies;
    RelayReplyFn reply = [&](std::span<const uint8_t> f) {
        replies.emplace_back(f.begin(), f.end());
    };

    // The relay's challenge is answered through the link.
    relay::RegistrationGate relay_side(random_key(), clock_->now());
    auto ch = *relay_side.challenge(st_->id.public_key, uint64_t{5}, clock_->now());
    handler(ch, reply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(relay_side.verify(replies[0], uint64_t{5}, clock_->now()), st_->id.public_key);

    // A relayed initiation is answered and counts as the path working.
    auto init = relay::recv_frame(relay::Key(peer_pub), theirs.initiate_handshake().bytes);
    handler(init, reply);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1][0], relay::kSend);
    EXPECT_EQ(st_->relay.events, std::deque<RelayEvent>{RelayEvent::FrameReceived});

    // Once another link is in place, this one's frames report nothing.
    st_->relay.events.clear();
    ASSERT_TRUE(apply_relay_tcp443(st_, "other.example", 443, kPin, connect_tcp443_));
    clock_->advance(6s);
    WgSession again(peer_priv, st_->id.public_key, 100, clock_);
    handler(relay::recv_frame(relay::Key(peer_pub), again.initiate_handshake().bytes), reply);
    EXPECT_EQ(replies.size(), 3u);
    EXPECT_TRUE(st_->relay.events.empty());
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

// The network upkeep with a scripted home router, exit probe, TCP:443 server and
// self-dial. Each refresh is one forced or 30 s tick.
class UpkeepTest : public MaintTest {
  protected:
    static constexpr uint32_t kGateway = 0xC0A80101;  // 192.168.1.1

    UpkeepTest() {
        router_->set_exit_capability(true);
        router_->set_gateway(kGateway);
        UpkeepHooks h;
        h.probe_exit = [this](uint32_t vid) {
            calls_.push_back("probe " + std::to_string(vid));
            if (on_probe_) on_probe_();
            return next(probes_, false);
        };
        h.natpmp_map = [this](uint32_t gw, uint16_t in, uint16_t out, uint8_t op) {
            calls_.push_back("nat-pmp " + vq::ipv4_text(gw) + " " + std::to_string(in) + " " +
                             std::to_string(out) + " " + std::to_string(op));
            if (on_router_) on_router_();
            return next(op == 1 ? pmp_udp_ : pmp_tcp_, std::optional<uint16_t>{});
        };
        h.upnp_map = [this](std::optional<uint32_t> gw, uint16_t in, uint16_t out,
                            std::string_view proto) {
            calls_.push_back("upnp " + (gw ? vq::ipv4_text(*gw) : std::string("none")) + " " +
                             std::to_string(in) + " " + std::to_string(out) + " " +
                             std::string(proto));
            return next(proto == "UDP" ? upnp_udp_ : upnp_tcp_, std::optional<uint16_t>{});
        };
        h.upnp_note = [] { return std::string("ConflictInMappingEntry"); };
        h.start_tls_server =
            [this]() -> std::expected<std::shared_ptr<RelayTlsServer>, TlsStartError> {
            ++server_starts_;
            if (start_error_) return std::unexpected(*start_error_);
            Key32 pin{};
            pin[0] = static_cast<uint8_t>(server_starts_);
            return std::make_shared<RelayTlsServer>(pin, *SockAddr::parse("0.0.0.0:4443"));
        };
        h.self_dial = [this](const SockAddr& target, const Key32& pin) {
            calls_.push_back("dial " + target.to_string() + " pin " + std::to_string(pin[0]));
            return dial_result_;
        };
        loop().set_upkeep_hooks(std::move(h));
    }

    template <typename T, typename D>
    static T next(std::deque<T>& q, D fallback) {
        if (q.empty()) return fallback;
        T v = q.front();
        q.pop_front();
        return v;
    }
    uint16_t port() { return main_.addr().port(); }
    // The UDP request as recorded, through the gateway 192.168.1.1.
    std::string udp_req(const std::string& via) {
        std::string p = std::to_string(port());
        return via + " 192.168.1.1 " + p + " " + p + (via == "nat-pmp" ? " 1" : " UDP");
    }
    void refresh(bool forced = true) {
        calls_.clear();
        log_.clear();
        if (forced) {
            st_->force_refresh.store(true);
            tick_after(kMaintTick);
        } else {
            tick_after(std::chrono::seconds(30));
        }
    }
    void allow() {
        vq::MutexLock g(st_->relay.mu);
        st_->relay.forwarding.set_allowlist(RelayAllowlist{});
    }
    std::optional<uint16_t> udp_mapping() {
        vq::MutexLock g(st_->ports.mu);
        return st_->ports.pmp_external_port;
    }
    std::optional<uint16_t> tcp_mapping() {
        vq::MutexLock g(st_->ports.mu);
        return st_->ports.tcp443_external_port;
    }
    bool server_runs() {
        vq::MutexLock g(st_->relay.mu);
        return st_->relay.tls != nullptr;
    }
    std::vector<std::string> lines() { return log_.all(); }
    void run_started_threads() {
        for (auto& b : std::exchange(bodies_, {})) b();
    }

    std::vector<std::string> calls_;
    std::deque<bool> probes_;
    std::deque<std::optional<uint16_t>> pmp_udp_, upnp_udp_, pmp_tcp_, upnp_tcp_;
    std::function<void()> on_probe_, on_router_;
    int server_starts_ = 0;
    std::optional<TlsStartError> start_error_;
    SelfDialResult dial_result_{true, "verified"};
};

using Lines = std::vector<std::string>;

TEST_F(UpkeepTest, NatPmpFirstThenUpnpThenNothingWithoutCapability) {
    pmp_udp_ = {40000};
    refresh();
    EXPECT_EQ(calls_, Lines{udp_req("nat-pmp")});
    EXPECT_EQ(lines(), Lines{"data_plane: nat-pmp mapping granted, external UDP :40000"});
    EXPECT_EQ(udp_mapping(), 40000);

    // The router answers NAT-PMP no more; UPnP grants the same port: nothing to say.
    upnp_udp_ = {40000};
    refresh();
    EXPECT_EQ(calls_, (Lines{udp_req("nat-pmp"), udp_req("upnp")}));
    EXPECT_EQ(lines(), Lines{});

    // Without a default route NAT-PMP has nowhere to go; UPnP searches on its own.
    router_->set_gateway(std::nullopt);
    upnp_udp_ = {40001};
    refresh();
    EXPECT_EQ(calls_,
              Lines{"upnp none " + std::to_string(port()) + " " + std::to_string(port()) + " UDP"});
    EXPECT_EQ(lines(), Lines{"data_plane: upnp mapping granted, external UDP :40001"});

    // Without the capability no router is asked, and the forced failure drops the port.
    router_->set_exit_capability(false);
    refresh();
    EXPECT_EQ(calls_, Lines{});
    EXPECT_EQ(lines(), Lines{"data_plane: port mapping lost (nat-pmp no answer; upnp: "
                             "ConflictInMappingEntry)"});
    EXPECT_EQ(udp_mapping(), std::nullopt);
}

TEST_F(UpkeepTest, NoMappingYetIsSaidOncePerTenMinutes) {
    const std::string line =
        "data_plane: no port mapping yet (gateway 192.168.1.1; nat-pmp: no answer; upnp: "
        "ConflictInMappingEntry)";
    refresh();
    EXPECT_EQ(lines(), Lines{line});
    for (int i = 0; i < 19; ++i) {  // 570 s
        refresh(false);
        EXPECT_EQ(lines(), Lines{}) << i;
    }
    refresh(false);  // 600 s
    EXPECT_EQ(lines(), Lines{line});
    router_->set_gateway(std::nullopt);
    pmp_udp_.clear();
    upnp_udp_ = {40000};
    refresh();
    refresh();  // lost, forced: dropped at once
    refresh();  // none held, and the last line was cleared by the grant
    EXPECT_EQ(lines(), Lines{"data_plane: no port mapping yet (gateway none; nat-pmp: no answer; "
                             "upnp: ConflictInMappingEntry)"});
}

TEST_F(UpkeepTest, HeldMappingSurvivesTwoFailedRenewalsAndGoesAtTheThird) {
    pmp_udp_ = {40000};
    refresh();
    for (int n = 1; n <= 2; ++n) {
        refresh(false);
        EXPECT_EQ(lines(), Lines{"data_plane: port mapping renewal failed (" + std::to_string(n) +
                                 "/3 before demote) — upnp: ConflictInMappingEntry"});
        EXPECT_EQ(udp_mapping(), 40000);
    }
    refresh(false);
    EXPECT_EQ(lines(), Lines{"data_plane: port mapping lost (nat-pmp no answer; upnp: "
                             "ConflictInMappingEntry)"});
    EXPECT_EQ(udp_mapping(), std::nullopt);

    // A success ends a streak; another port at a renewal is a new grant.
    pmp_udp_ = {40000};
    refresh(false);
    refresh(false);
    pmp_udp_ = {40002};
    refresh(false);
    EXPECT_EQ(lines(), Lines{"data_plane: nat-pmp mapping granted, external UDP :40002"});
    EXPECT_EQ(udp_mapping(), 40002);
    EXPECT_EQ(loop().state().udp_map_failures, 0u);

    // A network change in the middle of a streak: the forced failure drops it at once.
    refresh(false);
    refresh();
    EXPECT_EQ(lines(), Lines{"data_plane: port mapping lost (nat-pmp no answer; upnp: "
                             "ConflictInMappingEntry)"});
}

TEST_F(UpkeepTest, RelayServingNeedsMappingAndAllowlistAndStartsTheServerOnce) {
    allow();  // an empty allowlist counts
    refresh();
    EXPECT_FALSE(st_->relay.serving.load());
    EXPECT_EQ(server_starts_, 0);

    pmp_udp_ = {40000};
    refresh();
    EXPECT_TRUE(st_->relay.serving.load());
    EXPECT_EQ(server_starts_, 1);
    EXPECT_TRUE(server_runs());
    EXPECT_EQ(calls_, (Lines{udp_req("nat-pmp"), "nat-pmp 192.168.1.1 4443 443 2",
                             "upnp 192.168.1.1 4443 443 TCP"}));
    EXPECT_EQ(lines(),
              (Lines{"data_plane: nat-pmp mapping granted, external UDP :40000",
                     "data_plane: relay serving ON (reachable — acting as personal relay)",
                     "data_plane: no external TCP:443 for the disguise (local :4443) — upnp: "
                     "ConflictInMappingEntry"}));
    pmp_udp_ = {40000};
    refresh();
    EXPECT_EQ(server_starts_, 1);

    // The mapping goes: serving and the server go in the same refresh.
    refresh();
    EXPECT_FALSE(st_->relay.serving.load());
    EXPECT_FALSE(server_runs());
    EXPECT_EQ(lines(),
              (Lines{"data_plane: port mapping lost (nat-pmp no answer; upnp: "
                     "ConflictInMappingEntry)",
                     "data_plane: relay serving OFF (no inbound mapping or no allowlist)"}));
    // On again: a new server, with a new certificate.
    pmp_udp_ = {40000};
    refresh();
    EXPECT_EQ(server_starts_, 2);
}

TEST_F(UpkeepTest, FailedServerStartIsSaidOnceAndNotRetriedWhileServing) {
    allow();
    for (bool cert : {true, false}) {
        start_error_ = TlsStartError{cert, cert ? "relay_tls: cert generation failed: no entropy"
                                                : "Address already in use"};
        server_starts_ = 0;
        pmp_udp_ = {40000};
        refresh();
        EXPECT_EQ(lines().at(1),
                  "data_plane: relay serving ON (reachable — acting as personal relay)");
        EXPECT_EQ(lines().at(2),
                  cert ? "data_plane: relay cert generation failed: relay_tls: cert generation "
                         "failed: no entropy"
                       : "data_plane: 443 disguise server failed to start: Address already in use");
        pmp_udp_ = {40000};
        refresh();
        EXPECT_EQ(server_starts_, 1);
        EXPECT_TRUE(st_->relay.serving.load());
        EXPECT_FALSE(server_runs());
        EXPECT_EQ(lines(), Lines{});  // no server, so no TCP:443 request nor line
        refresh();                    // lost: serving off
        EXPECT_FALSE(st_->relay.serving.load());
    }
}

TEST_F(UpkeepTest, Tcp443MappingGrantRenewalAndSilentDropWithTheServer) {
    allow();
    pmp_udp_ = {40000};
    pmp_tcp_ = {443};
    refresh();
    EXPECT_EQ(tcp_mapping(), 443);
    EXPECT_EQ(lines().back(), "data_plane: TCP:443 disguise mapping granted, external :443");

    // NAT-PMP refuses the TCP mapping; UPnP keeps it: no line.
    pmp_udp_ = {40000};
    upnp_tcp_ = {443};
    refresh(false);
    EXPECT_EQ(calls_.back(), "upnp 192.168.1.1 4443 443 TCP");
    EXPECT_EQ(lines(), Lines{});

    for (int n = 1; n <= 2; ++n) {
        pmp_udp_ = {40000};
        refresh(false);
        EXPECT_EQ(lines(),
                  Lines{"data_plane: TCP:443 mapping renewal failed (" + std::to_string(n) +
                        "/3 before demote) — upnp: ConflictInMappingEntry"});
    }
    pmp_udp_ = {40000};
    refresh(false);
    EXPECT_EQ(lines(), Lines{"data_plane: TCP:443 disguise mapping failed (nat-pmp no answer; "
                             "upnp: ConflictInMappingEntry) — 443 relay not reachable"});
    EXPECT_EQ(tcp_mapping(), std::nullopt);

    // Mapped again, then serving goes off: the TCP:443 mapping goes without a line.
    pmp_udp_ = {40000};
    pmp_tcp_ = {443};
    refresh();
    refresh();  // the UDP mapping is lost
    EXPECT_EQ(lines(),
              (Lines{"data_plane: port mapping lost (nat-pmp no answer; upnp: "
                     "ConflictInMappingEntry)",
                     "data_plane: relay serving OFF (no inbound mapping or no allowlist)"}));
    EXPECT_EQ(tcp_mapping(), std::nullopt);
}

TEST_F(UpkeepTest, SelfDialEveryFiveMinutesForTheSameTargetAndPin) {
    {
        vq::MutexLock g(st_->stun.mu);
        st_->stun.reflexive = *SockAddr::parse("203.0.113.7:40000");
    }
    allow();
    auto serve = [&] {
        pmp_udp_ = {40000};
        pmp_tcp_ = {443};
    };
    serve();
    refresh();
    ASSERT_EQ(started_, Lines{"wg-self-dial"});  // one thread
    EXPECT_TRUE(st_->ports.tcp443_attested.load() == false);
    log_.clear();
    run_started_threads();
    EXPECT_EQ(calls_.back(), "dial 203.0.113.7:443 pin 1");
    EXPECT_TRUE(st_->ports.tcp443_attested.load());
    EXPECT_EQ(lines(), Lines{"data_plane: 443 self-dial 203.0.113.7:443 — verified ⇒ reporting "
                             "443 to the relay-pool"});
    EXPECT_FALSE(loop().state().attest_busy->load());

    for (int i = 0; i < 9; ++i) {  // 270 s: no new dial
        serve();
        refresh(false);
    }
    EXPECT_EQ(started_.size(), 1u);
    serve();
    refresh(false);  // 300 s
    ASSERT_EQ(started_.size(), 2u);
    // A dial still running keeps the next one back; its verdict unchanged says nothing.
    serve();
    {
        vq::MutexLock g(st_->stun.mu);
        st_->stun.reflexive = *SockAddr::parse("203.0.113.8:40000");
    }
    refresh();
    EXPECT_EQ(started_.size(), 2u);
    run_started_threads();
    EXPECT_EQ(lines(), Lines{});
    // The public address changed: dialled at the next refresh; a dead endpoint is withdrawn.
    dial_result_ = {false, "dead: connection refused"};
    serve();
    refresh();
    ASSERT_EQ(started_.size(), 3u);
    run_started_threads();
    EXPECT_EQ(calls_.back(), "dial 203.0.113.8:443 pin 1");
    EXPECT_EQ(lines(), Lines{"data_plane: 443 self-dial 203.0.113.8:443 — dead: connection "
                             "refused ⇒ NOT reporting 443 (pool keeps no dead/foreign endpoint)"});
    EXPECT_FALSE(st_->ports.tcp443_attested.load());
}

TEST_F(UpkeepTest, SelfDialThreadThatCannotStartIsTriedAgainNextRefresh) {
    st_->stun.reflexive = *SockAddr::parse("203.0.113.7:40000");
    allow();
    fail_starts_ = true;
    pmp_udp_ = {40000};
    pmp_tcp_ = {443};
    refresh();
    EXPECT_EQ(
        lines().back(),
        "data_plane: self-dial thread could not start: thread 'wg-self-dial' could not start");
    EXPECT_FALSE(loop().state().attest_busy->load());
    fail_starts_ = false;
    pmp_udp_ = {40000};
    pmp_tcp_ = {443};
    refresh(false);
    EXPECT_EQ(started_.size(), 2u);
    run_started_threads();
    EXPECT_TRUE(st_->ports.tcp443_attested.load());

    // The mapping goes: the verdict is withdrawn at once.
    pmp_udp_ = {40000};
    refresh();
    EXPECT_FALSE(st_->ports.tcp443_attested.load());
    EXPECT_FALSE(loop().state().last_attest.has_value());
}

TEST_F(UpkeepTest, SlowRouterIsSettledByALaterTick) {
    // The router sits on its NAT-PMP answer: the tick goes on without it, a later tick
    // settles it, and the refresh that fell due meanwhile runs after it.
    loop().set_router_wait(std::chrono::milliseconds(20));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    on_router_ = [released] { released.wait_for(std::chrono::seconds(20)); };
    pmp_udp_ = {40000, 40001};
    refresh();
    EXPECT_TRUE(loop().router_pending());
    EXPECT_EQ(udp_mapping(), std::nullopt);
    EXPECT_EQ(lines(), Lines{});
    tick_after(std::chrono::seconds(30));  // due again while the router still answers
    EXPECT_EQ(udp_mapping(), std::nullopt);

    release.set_value();
    EXPECT_TRUE(test::wait_until([&] {
        tick_after(kMaintTick);
        return !loop().router_pending();
    }));
    EXPECT_EQ(calls_, (Lines{udp_req("nat-pmp"), udp_req("nat-pmp")}));
    EXPECT_EQ(lines(), (Lines{"data_plane: nat-pmp mapping granted, external UDP :40000",
                              "data_plane: nat-pmp mapping granted, external UDP :40001"}));
    EXPECT_EQ(udp_mapping(), 40001);
}

TEST_F(UpkeepTest, StopBetweenRouterStepsStoresNothing) {
    pmp_udp_ = {40000};
    on_router_ = [&] { st_->stop.raise(); };
    refresh();
    EXPECT_EQ(calls_, Lines{udp_req("nat-pmp")});
    EXPECT_EQ(udp_mapping(), std::nullopt);
    EXPECT_EQ(lines(), Lines{});
}

class WatchdogTest : public UpkeepTest {
  protected:
    static constexpr uint32_t kExit = 0xCB00710A;  // 203.0.113.10
    // No router requests in the refreshes that fall within these runs.
    WatchdogTest() { router_->set_exit_capability(false); }
    void use_exit(uint32_t vid) {
        vq::MutexLock g(st_->vpn.mu);
        st_->vpn.state.consume_vid = vid;
        st_->vpn.state.consume_exit = kExit;
    }
    VpnState vpn() {
        vq::MutexLock g(st_->vpn.mu);
        return st_->vpn.state;
    }
    // Runs to the next watchdog round, 8 s on.
    void watch() {
        calls_.clear();
        log_.clear();
        router_->clear_calls();
        for (int i = 0; i < 32; ++i) tick_after(kMaintTick);
    }
    std::vector<std::string> router_calls() {
        std::vector<std::string> out;
        for (auto& c : router_->calls())
            if (c.rfind("disable", 0) == 0) out.push_back(c);
        return out;
    }
};

TEST_F(WatchdogTest, OneMissIsForgivenTwoInARowTearDown) {
    use_exit(7);
    probes_ = {false, true, false};
    for (int round = 0; round < 3; ++round) {
        watch();
        EXPECT_EQ(calls_, Lines{"probe 7"});
        EXPECT_EQ(router_calls(), Lines{});
        EXPECT_EQ(vpn().consume_vid, 7u);
    }
    EXPECT_TRUE(loop().state().watchdog_strike);
    EXPECT_EQ(vpn().last_probe_ok.has_value(), true);

    watch();  // the second miss in a row
    EXPECT_EQ(lines(),
              Lines{"data_plane: vpn exit stopped relaying — tearing down routes (watchdog)"});
    EXPECT_EQ(router_calls(),
              (Lines{"disable_vpn_consume 203.0.113.10", "disable_vpn_consume_v6"}));
    VpnState v = vpn();
    EXPECT_EQ(v.consume_vid, std::nullopt);
    EXPECT_EQ(v.consume_exit, std::nullopt);
    EXPECT_EQ(v.last_probe_ok, std::nullopt);
    EXPECT_FALSE(loop().state().watchdog_strike);

    watch();  // nothing in use: no probe
    EXPECT_EQ(calls_, Lines{});
}

TEST_F(WatchdogTest, ExitSwitchedDuringTheProbeIsLeftAlone) {
    use_exit(7);
    watch();  // first miss
    ASSERT_TRUE(loop().state().watchdog_strike);
    on_probe_ = [&] { use_exit(9); };
    watch();
    EXPECT_EQ(calls_, Lines{"probe 7"});
    EXPECT_EQ(router_calls(), Lines{});
    EXPECT_EQ(vpn().consume_vid, 9u);
    EXPECT_TRUE(loop().state().watchdog_strike);  // left as it was
}

}  // namespace
}  // namespace vq::wg

namespace vq::wg {
namespace {

// Peers get initiations made ahead of time, after the table is released, and one to
// replace each they used; one made for a key the peer no longer has never reaches it.
TEST_F(MaintTest, InitiationsAreMadeAheadAndNeverForAnOldKey) {
    Endpoint ep;
    add_peer(7, {ep.addr()});
    add_peer(8, {ep.addr()});
    auto prepared = [&](uint32_t vid) {
        vq::MutexLock g(st_->peers.mu);
        return peer(vid).wg->tunnel().prepared_count();
    };
    tick_after(std::chrono::seconds(1));  // made after this tick, handed over at the next
    EXPECT_EQ(prepared(7), 0u);
    TickReport r = tick_after(kMaintTick);
    EXPECT_GT(r.table_held.count(), 0);
    EXPECT_EQ(prepared(7), 1u);
    EXPECT_EQ(prepared(8), 1u);

    tick_after(std::chrono::seconds(9));  // both initiate, each using its own
    EXPECT_EQ(ep.drain().size(), 2u);
    EXPECT_EQ(prepared(7), 0u);
    EXPECT_EQ(prepared(8), 0u);
    {
        vq::MutexLock g(st_->peers.mu);
        st_->peers.table.erase(8);  // back with another key before the next tick
    }
    add_peer(8, {ep.addr()});
    tick_after(kMaintTick);
    EXPECT_EQ(prepared(7), 1u);
    EXPECT_EQ(prepared(8), 0u);
    tick_after(kMaintTick);
    EXPECT_EQ(prepared(8), 1u);
}

}  // namespace
}  // namespace vq::wg
