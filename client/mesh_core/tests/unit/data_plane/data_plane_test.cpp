// The data plane on loopback: an adapter stand-in from a socket pair, a recording
// router, an injected clock, and real UDP sockets as the peers' endpoints.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "fake_vpn_router.h"
#include "rig.h"
#include "testutil.h"
#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/platform/linux_router.h"
#include "wireguard/relay/relay_tls_server.h"
#include "wireguard/udp_batch.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

using rig::Endpoint;

std::string hexkey(uint8_t b) {
    return std::string(64, "0123456789abcdef"[b & 15]);
}

PeerConfig peer(uint32_t vid, std::string key, std::vector<std::string> eps = {},
                std::string src = "") {
    PeerConfig p;
    p.virtual_id = vid;
    p.wg_public_key = std::move(key);
    p.endpoints = std::move(eps);
    p.my_source_ipv4 = std::move(src);
    return p;
}

std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (auto* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        out.push_back(name);
    }
    closedir(d);
    return out;
}

size_t count_named(const std::string& n) {
    auto names = thread_names();
    return std::count(names.begin(), names.end(), n);
}

class DataPlaneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        router_ = std::make_shared<platform::FakeVpnRouter>();
        clock_ = std::make_shared<FakeClock>();
    }
    void TearDown() override { dp_.reset(); }

    Result<std::unique_ptr<DataPlane>> start(uint16_t port = 0,
                                             std::optional<size_t> crypto_threads = 0) {
        Key32 key;
        key.fill(7);
        DataPlaneOptions o = rig::quick_options(clock_);
        o.crypto_threads = crypto_threads;
        return DataPlane::start(adapter_.tun, port, key, my4_, overlay_ipv6_bytes(1), router_,
                                log_.sink(), std::move(o));
    }
    std::vector<std::string> lines() { return log_.all(); }
    size_t count_lines(const std::string& prefix) {
        auto ls = lines();
        return std::count_if(ls.begin(), ls.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    rig::PairAdapter adapter_{"tuntest"};
    std::shared_ptr<platform::FakeVpnRouter> router_;
    std::shared_ptr<FakeClock> clock_;
    uint32_t my4_ = vq::overlay_ipv4(1);
    std::unique_ptr<DataPlane> dp_;
    rig::LineLog log_;
};

TEST_F(DataPlaneTest, StartsThreadsLogsAndStopFreesThePort) {
    struct Row {
        size_t crypto_threads;
        std::vector<std::string> threads;
    };
    const Row rows[] = {
        {0, {"wg-tx", "wg-relay-local", "wg-rx-write", "wg-rx", "wg-maint"}},
        {2,
         {"wg-crypto-1", "wg-crypto-2", "wg-tx", "wg-relay-local", "wg-rx-write", "wg-rx",
          "wg-maint"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.crypto_threads);
        log_.clear();
        auto r = start(0, row.crypto_threads);
        ASSERT_TRUE(r) << r.error().text;
        dp_ = std::move(*r);
        uint16_t port = dp_->state()->socket->local_addr()->port();
        auto ls = lines();
        ASSERT_GE(ls.size(), 4u);
        EXPECT_EQ(count_lines("data_plane: stun 127.0.0.1:"), 2u);
        // Batching is on wherever the kernel offers it (and CORVANE_UDP_BATCH does not veto).
        std::string on = udp_batch::enabled() ? "on" : "off";
        EXPECT_EQ(ls[2], "data_plane: udp batch — gso " + on + " / gro " + on + " (§6az)");
        EXPECT_EQ(count_lines("data_plane: crypto threads " + std::to_string(row.crypto_threads)),
                  1u);
        EXPECT_EQ(ls.back(), "data_plane: started, UDP :0, reflexive unknown (will retry)");
        for (const std::string& n : row.threads)  // each thread names itself as it begins
            EXPECT_TRUE(vq::test::wait_until([&] { return count_named(n) == 1; })) << n;

        dp_.reset();
        // Stop has joined every thread, and the port is free.
        for (const std::string& n : row.threads) EXPECT_EQ(count_named(n), 0u) << n;
        auto again = UdpSocket::bind_v4(port);
        EXPECT_TRUE(again) << again.error().text;
        EXPECT_TRUE(log_.containing("did not end").empty());
    }
}

TEST_F(DataPlaneTest, Relay443InfoNeedsServerMappingAndAttestation) {
    auto r = start();
    ASSERT_TRUE(r) << r.error().text;
    dp_ = std::move(*r);
    DataPlaneState& st = *dp_->state();
    Key32 pin;
    pin.fill(0xAB);
    EXPECT_FALSE(dp_->relay_443_info());
    {
        vq::MutexLock g(st.relay.mu);
        st.relay.tls = std::make_shared<RelayTlsServer>(pin, *SockAddr::parse("0.0.0.0:40443"));
    }
    {
        vq::MutexLock g(st.ports.mu);
        st.ports.tcp443_external_port = 443;
    }
    EXPECT_FALSE(dp_->relay_443_info()) << "not attested";
    st.ports.tcp443_attested = true;
    auto info = dp_->relay_443_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first, 443);
    EXPECT_EQ(info->second, pin);
    {
        vq::MutexLock g(st.ports.mu);
        st.ports.tcp443_external_port.reset();
    }
    EXPECT_FALSE(dp_->relay_443_info()) << "no mapping";
}

TEST_F(DataPlaneTest, TestMappingSettingTurnsRelayServingOn) {
    DataPlaneOptions o = rig::quick_options(clock_);
    o.test_udp_mapping = 40001;
    Key32 key;
    key.fill(7);
    auto r = rig::start_data_plane(adapter_.tun, key, 1, log_.sink(), o, router_);
    ASSERT_TRUE(r) << r.error().text;
    dp_ = std::move(*r);
    dp_->set_relay_allowlist(RelayAllowlist{});
    dp_->network_changed();  // the next tick refreshes at once
    EXPECT_TRUE(vq::test::wait_until([&] { return dp_->pmp_external_port() == 40001; }));
    EXPECT_TRUE(vq::test::wait_until([&] {
        return !log_.containing(
                        "data_plane: relay serving ON (reachable — acting as personal "
                        "relay)")
                    .empty();
    }));
}

TEST_F(DataPlaneTest, BusyPortFailsWithInUse) {
    auto holder = *UdpSocket::bind_v4(0);
    uint16_t port = holder->local_addr()->port();
    auto r = start(port);
    ASSERT_FALSE(r);
    std::string t = r.error().text;
    std::transform(t.begin(), t.end(), t.begin(), ::tolower);
    EXPECT_NE(t.find("in use"), std::string::npos) << t;
    EXPECT_TRUE(lines().empty());
}

TEST_F(DataPlaneTest, StopTearsDownExitRoutesOnlyWhenOn) {
    dp_ = std::move(*start());
    dp_.reset();
    EXPECT_TRUE(router_->calls().empty());

    dp_ = std::move(*start());
    {
        vq::MutexLock g(dp_->state()->vpn.mu);
        dp_->state()->vpn.state.consume_exit = 0x0A000001;
        dp_->state()->vpn.state.consume_vid = 9;
        dp_->state()->vpn.state.gateway_on = true;
    }
    dp_.reset();
    EXPECT_EQ(router_->calls(),
              (std::vector<std::string>{"disable_vpn_consume 10.0.0.1", "disable_vpn_consume_v6",
                                        "disable_exit_gateway"}));
}

TEST_F(DataPlaneTest, NewPeerGetsRoutesAndAnImmediateInitiation) {
    dp_ = std::move(*start());
    Endpoint ep;
    dp_->set_peers({peer(7, hexkey(1), {ep.text(), "not-an-endpoint"})}, 1);
    auto got = ep.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 148u);
    EXPECT_EQ(got[0][0], 1);
    EXPECT_EQ(router_->calls(),
              (std::vector<std::string>{"add_peer_route 100.64.0.7 100.64.0.1",
                                        "add_peer_route_v6 fd2f:9c0a:71e4::7 fd2f:9c0a:71e4::1"}));
    EXPECT_EQ(count_lines("data_plane: peer set updated, 1 active (0 confirmed: [])"), 1u);
    EXPECT_EQ(count_lines("data_plane: 2 peer route(s) synced in "), 1u);
    {
        vq::MutexLock g(dp_->state()->peers.mu);
        auto& p = dp_->state()->peers.table.at(7);
        ASSERT_TRUE(p.resend);
        EXPECT_EQ(p.resend->tries_left, 2);
        EXPECT_EQ(p.resend->packet, got[0]);
        EXPECT_EQ(p.traffic.tx_hs_init, 0u);  // the table update's initiation is not counted
    }
    auto live = dp_->peer_liveness();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].virtual_id, 7u);
    EXPECT_EQ(live[0].state, LivenessState::Dropped);

    // The same list again changes nothing but the log line.
    router_->clear_calls();
    dp_->set_peers({peer(7, hexkey(1), {ep.text(), "not-an-endpoint"})}, 1);
    EXPECT_TRUE(ep.drain().empty());
    EXPECT_TRUE(router_->calls().empty());
    EXPECT_EQ(count_lines("data_plane: peer set updated, 1 active"), 2u);
    EXPECT_EQ(count_lines("data_plane: 2 peer route(s) synced"), 1u);
    // What the list leaves out is logged once, not with every repetition of the list.
    EXPECT_EQ(count_lines("data_plane: set_peers: peer vid 7 endpoint \"not-an-endpoint\" left "
                          "out: not an address and port"),
              1u);
}

TEST_F(DataPlaneTest, RekeyedPeerIsRecreatedWithRoutesKept) {
    dp_ = std::move(*start());
    Endpoint ep;
    dp_->set_peers({peer(7, hexkey(1), {ep.text()})}, 1);
    ep.drain();
    router_->clear_calls();
    dp_->set_peers({peer(7, hexkey(2), {ep.text()})}, 1);
    EXPECT_EQ(ep.drain().size(), 1u);
    EXPECT_TRUE(router_->calls().empty());
    vq::MutexLock g(dp_->state()->peers.mu);
    EXPECT_EQ(dp_->state()->peers.table.at(7).public_key[0], 0x22);
    EXPECT_EQ(dp_->state()->peers.next_index, 3u);
}

// A peer that comes back with a new key gets a session of the new key only: its first
// initiation is answered by the new key's holder and refused by the old one's.
TEST_F(DataPlaneTest, NewKeyForAPeerNeverUsesTheOldKeysStaticValues) {
    dp_ = std::move(*start());
    Endpoint ep;
    Key32 old_priv = rig::random_key(), new_priv = rig::random_key();
    auto hex_public = [](const Key32& priv) { return vq::to_hex(noise::static_public_key(priv)); };
    const Key32 ours = dp_->state()->id.public_key;
    auto answer = [&](const Key32& priv, const std::vector<uint8_t>& initiation) {
        WgSession theirs(priv, ours, 99, clock_);
        return theirs.handle_incoming(std::optional<SockAddr>(ep.addr()), initiation).kind;
    };
    using K = SessionOutput::Kind;

    dp_->set_peers({peer(7, hex_public(old_priv), {ep.text()})}, 1);
    auto first = ep.drain();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(answer(old_priv, first[0]), K::ToNetwork);

    clock_->advance(1s);
    dp_->set_peers({peer(7, hex_public(new_priv), {ep.text()})}, 1);
    auto second = ep.drain();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(answer(new_priv, second[0]), K::ToNetwork);
    EXPECT_EQ(answer(old_priv, second[0]), K::Nothing);
    vq::MutexLock g(dp_->state()->peers.mu);
    const auto& statics = dp_->state()->peers.table.at(7).wg->statics();
    EXPECT_EQ(statics->peer_public, noise::static_public_key(new_priv));
    EXPECT_EQ(statics->local.get(), dp_->state()->local_keys.get());
}

TEST_F(DataPlaneTest, ChangedEndpointsReinitiateOnlyWhenUnconfirmedAndQuiet) {
    dp_ = std::move(*start());
    Endpoint a, b;
    dp_->set_peers({peer(7, hexkey(1), {a.text()})}, 1);
    a.drain();
    {
        vq::MutexLock g(dp_->state()->peers.mu);
        auto& p = dp_->state()->peers.table.at(7);
        p.punch_attempts = 4;
        p.rebuild_streak = 2;
        p.last_punch = clock_->now();
    }
    // Within 2 s of the last initiation: endpoints refreshed, no initiation.
    clock_->advance(1900ms);
    dp_->set_peers({peer(7, hexkey(1), {b.text()})}, 1);
    EXPECT_TRUE(b.drain().empty());
    {
        vq::MutexLock g(dp_->state()->peers.mu);
        auto& p = dp_->state()->peers.table.at(7);
        EXPECT_EQ(p.punch_attempts, 0u);
        EXPECT_EQ(p.rebuild_streak, 0u);
        EXPECT_FALSE(p.last_punch);
    }
    // A confirmed endpoint suppresses it too.
    clock_->advance(5s);
    {
        vq::MutexLock g(dp_->state()->peers.mu);
        dp_->state()->peers.table.at(7).confirmed_endpoint = *SockAddr::parse(a.text());
    }
    dp_->set_peers({peer(7, hexkey(1), {a.text(), b.text()})}, 1);
    EXPECT_TRUE(a.drain().empty());
    EXPECT_TRUE(b.drain().empty());
    {
        vq::MutexLock g(dp_->state()->peers.mu);
        dp_->state()->peers.table.at(7).confirmed_endpoint.reset();
    }
    // Unconfirmed and quiet for 2 s: every candidate gets one.
    dp_->set_peers({peer(7, hexkey(1), {b.text(), a.text()})}, 1);
    EXPECT_EQ(a.drain().size(), 1u);
    EXPECT_EQ(b.drain().size(), 1u);
}

TEST_F(DataPlaneTest, GuestSourceRoutesAndEmptyList) {
    dp_ = std::move(*start());
    // Two keys, one of them a guest whose source is 100.70.1.2; one entry names our own
    // overlay address as its ipv4 and is dropped whole.
    auto guest = peer(8, hexkey(2), {}, "100.70.1.2");
    auto self_addr = peer(9, hexkey(3));
    self_addr.ipv4 = "100.64.0.1";
    dp_->set_peers({peer(7, hexkey(1)), guest, self_addr, peer(1, hexkey(4))}, 1);
    auto calls = router_->calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "add_peer_route 100.64.0.7 100.64.0.1",
                         "add_peer_route_v6 fd2f:9c0a:71e4::7 fd2f:9c0a:71e4::1",
                         "add_peer_route_v6 fd2f:9c0a:71e4::8 fd2f:9c0a:71e4::1",
                     }));
    EXPECT_EQ(count_lines("data_plane: peer set updated, 2 active"), 1u);
    EXPECT_EQ(count_lines("data_plane: set_peers: peer vid 9 dropped: its ipv4 100.64.0.1 is not "
                          "100.64.0.9, the overlay address of its virtual id"),
              1u);

    router_->clear_calls();
    dp_->set_peers({}, 1);
    calls = router_->calls();
    std::sort(calls.begin(), calls.end());
    // The guest's IPv4 never had a host route, so none is removed.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "remove_peer_route 100.64.0.7",
                         "remove_peer_route_v6 fd2f:9c0a:71e4::7",
                         "remove_peer_route_v6 fd2f:9c0a:71e4::8",
                     }));
    EXPECT_EQ(count_lines("data_plane: peer set updated, 0 active (0 confirmed: [])"), 1u);
    EXPECT_EQ(count_lines("data_plane: 3 peer route(s) synced in "), 2u);  // this and the first
}

// The list comes every 10 s: with a guest in it, the same list again must start no route
// tool (here the Linux router with its tools recorded) and say nothing of routes.
TEST_F(DataPlaneTest, SameListWithAGuestStartsNoRouteTool) {
    vq::test::TempDir dir;
    auto tools = std::make_shared<RecordingToolRunner>();
    auto router = std::make_shared<platform::LinuxVpnRouter>(
        "tuntest", tools, std::make_shared<platform::ResolvConfDns>(dir.path() / "resolv.conf"));
    Key32 key;
    key.fill(7);
    auto r = rig::start_data_plane(adapter_.tun, key, 1, log_.sink(), rig::quick_options(clock_),
                                   router);
    ASSERT_TRUE(r) << r.error().text;
    dp_ = std::move(*r);
    EXPECT_TRUE(tools->lines().empty());  // the start runs none
    const std::vector<PeerConfig> list = {peer(7, hexkey(1)), peer(8, hexkey(2), {}, "100.70.1.2")};
    dp_->set_peers(list, 1);
    EXPECT_EQ(tools->lines(), (std::vector<std::string>{"ip -force -batch -"}));
    ASSERT_EQ(tools->commands().size(), 1u);
    EXPECT_EQ(tools->commands()[0].input,
              "route replace 100.64.0.7/32 dev tuntest\n"
              "route replace fd2f:9c0a:71e4::7/128 dev tuntest\n"
              "route replace fd2f:9c0a:71e4::8/128 dev tuntest\n");
    EXPECT_EQ(count_lines("data_plane: 3 peer route(s) synced in "), 1u);

    tools->clear();
    for (int i = 0; i < 3; ++i) dp_->set_peers(list, 1);
    EXPECT_TRUE(tools->lines().empty());
    EXPECT_EQ(count_lines("data_plane: peer set updated, 2 active"), 4u);
    EXPECT_EQ(log_.containing(" synced in ").size(), 1u);
}

// What a hostile list names is never routed: only the overlay addresses of its valid
// entries are, and each offender is told of once.
TEST_F(DataPlaneTest, HostileListRoutesNothingOutsideTheOverlay) {
    dp_ = std::move(*start());
    RelayCandidate relay;
    relay.address = "100.64.0.30:41641";
    dp_->set_relay_candidates({relay});
    auto named = [](uint32_t vid, uint8_t key, const char* ipv4) {
        auto p = peer(vid, hexkey(key));
        p.ipv4 = ipv4;
        return p;
    };
    std::vector<PeerConfig> list = {
        named(7, 1, "1.1.1.1"),      named(8, 2, "127.0.0.1"),  named(9, 3, "100.64.0.1"),
        named(4194311, 4, ""),       named(0, 5, "100.64.0.0"), named(30, 6, ""),
        named(10, 7, "100.64.0.10"), named(10, 8, ""),
    };
    dp_->set_peers(list, 1);
    dp_->set_peers(list, 1);
    auto calls = router_->calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"add_peer_route 100.64.0.10 100.64.0.1",
                                        "add_peer_route_v6 fd2f:9c0a:71e4::a fd2f:9c0a:71e4::1"}));
    EXPECT_EQ(count_lines("data_plane: peer set updated, 1 active"), 2u);
    for (const char* vid : {"7", "8", "9", "4194311", "0", "30", "10"})
        EXPECT_EQ(count_lines("data_plane: set_peers: peer vid " + std::string(vid) + " dropped: "),
                  1u)
            << vid;
}

TEST_F(DataPlaneTest, PeerThatStopsBeingAGuestGetsItsRouteBack) {
    dp_ = std::move(*start());
    dp_->set_peers({peer(7, hexkey(1))}, 1);
    dp_->set_peers({peer(7, hexkey(1), {}, "100.70.1.2")}, 1);
    router_->clear_calls();
    dp_->set_peers({peer(7, hexkey(1))}, 1);
    EXPECT_EQ(router_->calls(), (std::vector<std::string>{"add_peer_route 100.64.0.7 100.64.0.1"}));
}

TEST_F(DataPlaneTest, FailedRouteAdditionIsLogged) {
    dp_ = std::move(*start());
    router_->set_failure("add_peer_route", "RTNETLINK answers: File exists");
    dp_->set_peers({peer(7, hexkey(1))}, 1);
    EXPECT_EQ(count_lines("data_plane: add_peer_route 100.64.0.7 failed: RTNETLINK answers: File "
                          "exists"),
              1u);
}

TEST_F(DataPlaneTest, RelayCandidatesAreReplacedWhole) {
    dp_ = std::move(*start());
    RelayCandidate c;
    c.address = "1.2.3.4:5";
    dp_->set_relay_candidates({c, c});
    EXPECT_EQ(dp_->state()->relay.candidates.size(), 2u);
    dp_->set_relay_candidates({});
    EXPECT_TRUE(dp_->state()->relay.candidates.empty());
}

TEST_F(DataPlaneTest, ReachableOnlyWithAllowlistAndMappedPort) {
    dp_ = std::move(*start());
    auto& ports = dp_->state()->ports;
    auto map = [&](std::optional<uint16_t> p) {
        vq::MutexLock g(ports.mu);
        ports.pmp_external_port = p;
    };
    EXPECT_EQ(dp_->pmp_external_port(), std::nullopt);
    EXPECT_EQ(dp_->reachability_grade(), 0);  // neither
    map(40000);
    EXPECT_EQ(dp_->pmp_external_port(), 40000);
    EXPECT_EQ(dp_->reachability_grade(), 0);  // a mapping, no allowlist
    dp_->set_relay_allowlist(RelayAllowlist{});
    EXPECT_EQ(dp_->reachability_grade(), 1);  // both; an empty allowlist counts
    map(std::nullopt);
    EXPECT_EQ(dp_->reachability_grade(), 0);  // an allowlist, no mapping
    EXPECT_EQ(dp_->pmp_external_port(), std::nullopt);
}

}  // namespace
}  // namespace vq::wg

namespace vq::wg {
namespace {

// A thread that cannot start fails the start (and leaves nothing bound). The child
// process runs as an unprivileged user whose process limit is zero, so the kernel
// refuses every new thread.
TEST(DataPlaneStart, ThreadThatCannotStartFailsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) _exit(10);
        auto tun = platform::UtunTunnel::adopt(sv[0], "tunnproc");
        if (!tun) _exit(11);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(12);
        rlimit lim{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(13);
        DataPlaneOptions o;
        o.stun_servers = {"127.0.0.1:9"};
        o.stun_timeout = std::chrono::milliseconds(50);
        o.crypto_threads = 2;
        Key32 key{};
        auto r = DataPlane::start(
            *tun, 0, key, 0x64400001, overlay_ipv6_bytes(1),
            std::make_shared<platform::FakeVpnRouter>(), [](const std::string&) {}, o);
        if (r) _exit(20);
        if (r.error().text.rfind("thread 'wg-crypto-1' could not start: ", 0) != 0) _exit(21);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vq::wg
