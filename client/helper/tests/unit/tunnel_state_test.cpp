// The tunnel state with adapters made of socket pairs (their `ip` calls recorded),
// a recording router and temporary daemon files.
#include "tunnel_state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "dispatch.h"
#include "fake_vpn_router.h"
#include "key_files.h"
#include "log_capture.h"
#include "testutil.h"
#include "vq/common/overlay.h"
#include "vq/common/process.h"

namespace vq::helper {
namespace {

class TunnelStateTest : public ::testing::Test {
  protected:
    TunnelStateTest() { state_ = std::make_unique<TunnelState>(options()); }
    TunnelStateOptions options() {
        std::string stun = "127.0.0.1:" + std::to_string(vq::test::closed_udp_port());
        TunnelStateOptions o;
        o.daemon_dir = dir_.path();
        o.data_plane.stun_servers = {stun, stun};
        o.data_plane.stun_timeout = std::chrono::milliseconds(50);
        // The router is made right before the data plane's first start attempt.
        o.make_router = [this](const std::string&) {
            starting_ = true;
            return router_;
        };
        o.open_adapter =
            [this](uint32_t vid, std::string_view text, const wg::LogFn& log,
                   const wg::BeforeAddresses& before_addresses) -> Result<wg::OverlayAdapter> {
            ++opened_;
            if (!adapter_error_.empty()) return vq::fail(adapter_error_);
            int sv[2];
            ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
            host_ends_.push_back(sv[1]);
            auto tun = wg::UtunTunnel::adopt(sv[0], "tun" + std::to_string(opened_), runner_);
            before_addresses((*tun)->name());
            wg::OverlayAdapter a;
            a.tun = *tun;
            a.ipv4 = vq::overlay_ipv4_or_derive(text, vid);
            a.ipv6 = vq::overlay_ipv6_bytes(vid);
            (void)a.tun->set_ipv4_address(a.ipv4, 0xFFFFFFFF);
            log("open_overlay_utun: test adapter");
            return a;
        };
        o.lan_probe = *vq::net::SockAddr::parse("127.0.0.1:9");  // loopback: no LAN address
        o.log = [this](const std::string& l) {
            std::lock_guard g(mu_);
            lines_.push_back(l);
        };
        return o;
    }
    ~TunnelStateTest() override {
        state_.reset();
        for (int fd : host_ends_) ::close(fd);
    }
    size_t count_lines(const std::string& prefix) {
        std::lock_guard g(mu_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::filesystem::path autostart() { return dir_.path() / kAutostartFile; }
    size_t ip_addr_calls() {
        auto ls = runner_->lines();
        return std::count_if(ls.begin(), ls.end(), [](const std::string& l) {
            return l.find("addr replace") != std::string::npos;
        });
    }
    static wg::PeerConfig peer(uint32_t vid, std::string src = "") {
        wg::PeerConfig p;
        p.virtual_id = vid;
        p.wg_public_key = std::string(64, "0123456789abcdef"[vid & 15]);
        p.my_source_ipv4 = std::move(src);
        return p;
    }

    vq::test::TempDir dir_;
    std::shared_ptr<RecordingToolRunner> runner_ = std::make_shared<RecordingToolRunner>();
    std::atomic<bool> starting_{false};
    std::shared_ptr<wg::platform::FakeVpnRouter> router_ =
        std::make_shared<wg::platform::FakeVpnRouter>();
    std::string adapter_error_;
    int opened_ = 0;
    std::vector<int> host_ends_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::unique_ptr<TunnelState> state_;
};

TEST_F(TunnelStateTest, CommandsBeforeAStart) {
    EXPECT_EQ(state_->set_peers({}).error().text, "tunnel not started");
    EXPECT_EQ(state_->set_relay_candidates({}).error().text, "tunnel not started");
    EXPECT_EQ(state_->set_relay_allowlist({}).error().text, "tunnel not started");
    EXPECT_EQ(state_->set_vpn_consume(5).error().text, "tunnel not started");
    EXPECT_EQ(state_->set_exit_gateway(true).error().text, "tunnel not started");
    state_->network_changed();
    state_->stop_tunnel();
    state_->stop_tunnel();
    auto s = state_->status();
    EXPECT_FALSE(s.tunnel_active);
    EXPECT_FALSE(s.address);
    EXPECT_TRUE(s.peers.empty());
    EXPECT_FALSE(state_->relay_443_info());
    auto info = state_->wg_info();
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->wg_public_key.size(), 64u);
    EXPECT_TRUE(info->candidates.empty());
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / kPrivateKeyFile));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / kPortFile));
}

TEST_F(TunnelStateTest, SecondStartWithTheSameVidOnlyReappliesTheAddress) {
    auto a = state_->start_tunnel(300, "", "");
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(vq::ipv4_text(*a), "100.64.1.44");
    EXPECT_EQ(read_autostart_in(dir_.path()), (AutostartParams{300, "100.64.1.44"}));
    std::filesystem::remove(autostart());
    size_t before = ip_addr_calls();

    auto b = state_->start_tunnel(300, "", "");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, *a);
    EXPECT_EQ(opened_, 1);
    EXPECT_EQ(ip_addr_calls(), before + 1);
    EXPECT_FALSE(std::filesystem::exists(autostart()));  // no record rewritten
    auto s = state_->status();
    EXPECT_TRUE(s.tunnel_active);
    EXPECT_EQ(s.address, "100.64.1.44");
    EXPECT_EQ(s.virtual_id, 300u);
    EXPECT_FALSE(s.error);
}

TEST_F(TunnelStateTest, ExplicitAddressesAndTheFastPath) {
    ASSERT_TRUE(state_->start_tunnel(5, "100.64.9.9", ""));
    for (const char* text : {"", "0.0.0.0"}) {
        auto r = state_->start_tunnel(5, text, "");
        ASSERT_TRUE(r);
        EXPECT_EQ(vq::ipv4_text(*r), "100.64.9.9") << text;
    }
    EXPECT_EQ(opened_, 1);
    auto r = state_->start_tunnel(5, "100.64.9.10", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(vq::ipv4_text(*r), "100.64.9.10");
    EXPECT_EQ(opened_, 2);
    ASSERT_TRUE(state_->start_tunnel(6, "", ""));  // another vid: full start
    EXPECT_EQ(opened_, 3);
}

// The overlay source guard names the adapter: it goes in before the adapter has its
// addresses (the host answers for them on every interface from then on) and comes out
// after the adapter and its addresses are gone, on a stop, a restart and a failed start.
TEST_F(TunnelStateTest, TheGuardComesBeforeTheAddressesAndGoesAfterTheAdapter) {
    // What happened, in order: the router made for an adapter, the guard, the adapter's
    // address, the guard's removal (and whether every adapter was gone by then).
    std::vector<std::string> events;
    std::mutex events_mu;
    auto note = [&](std::string e) {
        std::lock_guard g(events_mu);
        events.push_back(std::move(e));
    };
    TunnelStateOptions o = options();
    o.port_retry_pause = std::chrono::milliseconds(1);
    o.make_router = [&](const std::string& ifname) -> std::shared_ptr<wg::VpnRouter> {
        note("router for " + ifname);
        return router_;
    };
    state_ = std::make_unique<TunnelState>(std::move(o));
    router_->set_observer([&](const std::string& call) {
        if (call == "guard_overlay_sources") note("guard");
        if (call != "unguard_overlay_sources") return;
        bool gone = std::all_of(host_ends_.begin(), host_ends_.end(), [](int fd) {
            char b;
            return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
        });
        note(gone ? "unguard, adapters gone" : "unguard, an adapter still open");
    });
    runner_->set_handler([&](const Command& c) -> Result<ProcessResult> {
        if (c.display().find(" addr replace ") != std::string::npos) note("address");
        return ProcessResult::ok();
    });
    auto taken = [&] {
        std::lock_guard g(events_mu);
        return std::exchange(events, {});
    };
    using Events = std::vector<std::string>;

    ASSERT_TRUE(state_->start_tunnel(300, "", ""));
    EXPECT_EQ(taken(), (Events{"router for tun1", "guard", "address"}));
    ASSERT_TRUE(state_->start_tunnel(301, "", ""));  // another vid: a new adapter
    EXPECT_EQ(taken(), (Events{"unguard, adapters gone", "router for tun2", "guard", "address"}));
    state_->stop_tunnel();
    EXPECT_EQ(taken(), (Events{"unguard, adapters gone"}));
    // A start whose data plane cannot bind its port takes its guard out again.
    uint16_t port = *state_->load_or_create_udp_port();
    int holder = vq::test::bind_udp_any(port);
    ASSERT_FALSE(state_->start_tunnel(300, "", ""));
    ::close(holder);
    EXPECT_EQ(taken(), (Events{"router for tun3", "guard", "address", "unguard, adapters gone"}));
    state_->stop_tunnel();
    EXPECT_EQ(taken(), Events{});  // nothing left to take out
}

TEST_F(TunnelStateTest, StopThenStartFindsThePortFreeAtOnce) {
    ASSERT_TRUE(state_->start_tunnel(300, "", ""));
    state_->stop_tunnel();
    EXPECT_FALSE(std::filesystem::exists(autostart()));
    auto s = state_->status();
    EXPECT_FALSE(s.tunnel_active);
    EXPECT_FALSE(s.virtual_id);
    ASSERT_TRUE(state_->start_tunnel(300, "", ""));
    EXPECT_EQ(count_lines("start_tunnel: UDP port recovered"), 0u);
}

TEST_F(TunnelStateTest, BusyPortIsRetriedThenReported) {
    uint16_t port = *state_->load_or_create_udp_port();
    int holder = vq::test::bind_udp_any(port);
    ASSERT_GE(holder, 0);
    // Let go of the port a while after the first attempt, well before the last one.
    std::thread release([&] {
        vq::test::wait_until([&] { return starting_.load(); }, std::chrono::seconds(20),
                             std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        ::close(holder);
    });
    auto r = state_->start_tunnel(300, "", "");
    release.join();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(count_lines("start_tunnel: UDP port recovered after "), 1u);

    state_->stop_tunnel();
    int holder2 = vq::test::bind_udp_any(port);
    r = state_->start_tunnel(300, "", "");
    ::close(holder2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("data plane start failed: ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().text.find("in use"), std::string::npos);
    EXPECT_FALSE(state_->status().tunnel_active);
}

TEST_F(TunnelStateTest, FailedStartKeepsThePreviousRunsIdentity) {
    ASSERT_TRUE(state_->start_tunnel(300, "", ""));
    adapter_error_ = "utun create failed: linux_tun: open(/dev/net/tun): Permission denied";
    auto r = state_->start_tunnel(301, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, adapter_error_ + " (helper must run as root)");
    auto s = state_->status();
    EXPECT_FALSE(s.tunnel_active);
    EXPECT_EQ(s.error, r.error().text);
    EXPECT_EQ(s.virtual_id, 300u);
    EXPECT_EQ(s.address, "100.64.1.44");
    EXPECT_EQ(read_autostart_in(dir_.path()), (AutostartParams{300, "100.64.1.44"}));
    EXPECT_EQ(state_->set_peers({}).error().text, "tunnel not started");
}

TEST_F(TunnelStateTest, SecondaryAddressesFollowThePeers) {
    ASSERT_TRUE(state_->start_tunnel(300, "", ""));
    runner_->clear();
    ASSERT_TRUE(state_->set_peers({peer(7, "100.70.1.2"), peer(8, "100.70.1.2"), peer(9)}));
    EXPECT_EQ(state_->secondary_ipv4s(), (std::set<uint32_t>{0x64460102}));
    auto adds = runner_->lines();
    EXPECT_EQ(std::count_if(adds.begin(), adds.end(),
                            [](auto& l) {
                                return l.find("addr replace 100.70.1.2/32") != std::string::npos;
                            }),
              1);
    runner_->clear();
    ASSERT_TRUE(state_->set_peers({peer(7, "100.70.1.2"), peer(8, "100.70.1.2"), peer(9)}));
    EXPECT_TRUE(runner_->lines().empty());
    EXPECT_EQ(state_->status().peers.size(), 3u);

    // A failed addition is not recorded, so the next list tries it again.
    runner_->set_handler([](const Command& c) -> Result<ProcessResult> {
        for (auto& a : c.args)
            if (a == "100.70.1.3/32") return ProcessResult::failed(2, "RTNETLINK answers: busy");
        return ProcessResult::ok();
    });
    ASSERT_TRUE(state_->set_peers({peer(7, "100.70.1.2"), peer(8, "100.70.1.3")}));
    EXPECT_EQ(count_lines("set_peers: add secondary 100.70.1.3 failed: "), 1u);
    EXPECT_EQ(state_->secondary_ipv4s(), (std::set<uint32_t>{0x64460102}));
    runner_->set_handler(nullptr);
    ASSERT_TRUE(state_->set_peers({peer(7, "100.70.1.2"), peer(8, "100.70.1.3")}));
    EXPECT_EQ(state_->secondary_ipv4s(), (std::set<uint32_t>{0x64460102, 0x64460103}));

    runner_->clear();
    ASSERT_TRUE(state_->set_peers({peer(7)}));
    EXPECT_TRUE(state_->secondary_ipv4s().empty());
    auto dels = runner_->lines();
    EXPECT_EQ(std::count_if(dels.begin(), dels.end(),
                            [](auto& l) { return l.find("addr del") != std::string::npos; }),
              2);
}

TEST_F(TunnelStateTest, ForwardsToTheRunningDataPlane) {
    ASSERT_TRUE(state_->start_tunnel(300, "", ""));
    wg::RelayAllowlist list;
    list.own.insert(Key32{});
    EXPECT_EQ(state_->set_relay_allowlist(list), true);
    EXPECT_EQ(state_->set_relay_allowlist(list), false);
    EXPECT_TRUE(state_->set_relay_candidates({wg::RelayCandidate{}}));
    // VPN use and the exit role reach the data plane; its answers come back unchanged.
    EXPECT_TRUE(state_->set_vpn_consume(std::nullopt));
    EXPECT_EQ(state_->set_vpn_consume(42).error().text, "exit peer not in session set");
    EXPECT_TRUE(state_->set_exit_gateway(false));
    auto v = state_->vpn_status();
    EXPECT_FALSE(v.exit_gateway_enabled);
    EXPECT_FALSE(v.vpn_consume_vid);
    auto info = state_->wg_info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->candidates.empty());   // neither LAN nor reflexive address known
    EXPECT_FALSE(state_->relay_443_info());  // no TLS relay server runs
}

}  // namespace

// The root daemon claims this device's addresses for the whole machine: only overlay
// addresses are taken, from "start_tunnel" and from a peer's "my_source_ipv4".
TEST_F(TunnelStateTest, OnlyOverlayAddressesAreClaimed) {
    struct Case {
        const char* address;
        bool taken;
    };
    const Case cases[] = {
        {"8.8.8.8", false},         {"127.0.0.1", false},      {"224.0.0.1", false},
        {"192.168.1.20", false},    {"100.63.255.255", false}, {"100.128.0.1", false},
        {"255.255.255.255", false}, {"100.64.0.1", true},      {"100.127.255.254", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        int opened = opened_;
        auto r = state_->start_tunnel(5, c.address, "");
        if (c.taken) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(vq::ipv4_text(*r), c.address);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, std::string("my_ipv4 ") + c.address +
                                          " is outside the overlay range 100.64.0.0/10");
            EXPECT_EQ(opened_, opened);  // nothing was opened or changed
        }
    }
    ASSERT_TRUE(state_->status().tunnel_active);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        runner_->clear();
        ASSERT_TRUE(state_->set_peers({peer(7, c.address), peer(9)}));
        std::vector<uint32_t> vids;
        for (const auto& p : state_->status().peers) vids.push_back(p.virtual_id);
        std::sort(vids.begin(), vids.end());
        std::string line = std::string("set_peers: skipping peer vid 7: my_source_ipv4 ") +
                           c.address + " is outside the overlay range 100.64.0.0/10";
        if (c.taken) {
            EXPECT_EQ(vids, (std::vector<uint32_t>{7, 9}));
            EXPECT_EQ(state_->secondary_ipv4s(), std::set<uint32_t>{*vq::parse_ipv4(c.address)});
        } else {
            EXPECT_EQ(vids, (std::vector<uint32_t>{9}));
            EXPECT_TRUE(state_->secondary_ipv4s().empty());
            EXPECT_EQ(count_lines(line), 1u);
            for (const auto& l : runner_->lines())
                EXPECT_EQ(l.find(c.address), std::string::npos) << l;
        }
    }
}

// A text that is no address, and the overlay's network address (named, or derived from
// virtual id 0), are refused: the running tunnel stays as it was, and nothing says ok.
TEST_F(TunnelStateTest, NoAddressAndTheNetworkAddressAreRefused) {
    ASSERT_TRUE(state_->start_tunnel(5, "100.64.9.9", ""));
    struct Case {
        uint32_t vid;
        const char* address;
        const char* error;
    } cases[] = {
        {5, "not an address", "my_ipv4 \"not an address\" is not a dotted IPv4 address"},
        {5, "100.64.9", "my_ipv4 \"100.64.9\" is not a dotted IPv4 address"},
        {5, "100.64.9.9 ", "my_ipv4 \"100.64.9.9 \" is not a dotted IPv4 address"},
        {5, "100.64.0.0", "my_ipv4 100.64.0.0 is the overlay's network address, not a device's"},
        {0, "", "my_ipv4 100.64.0.0 is the overlay's network address, not a device's"},
        {0, "0.0.0.0", "my_ipv4 100.64.0.0 is the overlay's network address, not a device's"},
        {4194304, "", "my_ipv4 100.64.0.0 is the overlay's network address, not a device's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = state_->start_tunnel(c.vid, c.address, "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_EQ(opened_, 1);
        EXPECT_EQ(state_->status().address, "100.64.9.9");
    }
    auto long_text = std::string(300, 'x');
    auto r = state_->start_tunnel(5, long_text, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              "my_ipv4 \"" + std::string(64, 'x') + "...\" is not a dotted IPv4 address");
}

namespace {

// Runs `read` on another thread while a long command holds the tunnel (a peer list whose
// address change hangs until the read is over or 20 s have passed). What it answered,
// or nothing when it waited for the command.
template <class Read>
std::optional<std::invoke_result_t<Read>> read_while_held(TunnelState& state,
                                                          RecordingToolRunner& runner,
                                                          std::vector<wg::PeerConfig> list,
                                                          Read read) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inside{false};
    runner.set_handler([&](const Command&) -> Result<ProcessResult> {
        inside = true;
        released.wait();
        return ProcessResult::ok();
    });
    std::thread long_command([&] { (void)state.set_peers(std::move(list)); });
    bool held = vq::test::wait_until([&] { return inside.load(); });
    auto reader = std::async(std::launch::async, read);
    bool answered = held && reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    long_command.join();
    runner.set_handler(nullptr);
    if (!answered) return std::nullopt;
    return reader.get();
}

}  // namespace

// A reader never waits for a long command: while one holds the tunnel, the status comes
// from what was last seen.
TEST_F(TunnelStateTest, StatusAnswersWhileALongCommandRuns) {
    ASSERT_TRUE(state_->start_tunnel(300, "", ""));
    ASSERT_TRUE(state_->set_peers({peer(7)}));
    ASSERT_EQ(state_->status().peers.size(), 1u);
    auto read = read_while_held(*state_, *runner_, {peer(7), peer(8, "100.70.1.2")}, [&] {
        auto s = state_->status();
        auto v = state_->vpn_status();
        auto w = state_->wg_info();
        (void)v;
        return std::make_pair(s, w.has_value());
    });
    ASSERT_TRUE(read) << "a reader waited for the long command";
    auto [s, info_ok] = *read;
    EXPECT_TRUE(s.tunnel_active);
    EXPECT_EQ(s.peers.size(), 1u);  // as last seen
    EXPECT_TRUE(info_ok);
    EXPECT_EQ(state_->status().peers.size(), 2u);  // and fresh once the lock is free
}

// The same through the channel's dispatcher: the three readers a client asks while a
// long command holds the tunnel ("get_status", "get_wg_info" with its relay fields, and
// "log") all answer, from what was last seen.
TEST_F(TunnelStateTest, ChannelReadersAnswerWhileALongCommandRuns) {
    vq::test::LogCapture::get();
    DaemonServices services;
    services.tunnel =
        std::shared_ptr<TunnelService>(std::shared_ptr<TunnelService>(), state_.get());
    auto ask = [&](const std::string& request) { return daemon_reply(request, services); };
    ASSERT_TRUE(state_->start_tunnel(300, "", ""));
    ASSERT_TRUE(state_->set_peers({peer(7)}));
    const std::string status = ask(R"({"cmd":"get_status"})");
    const std::string info = ask(R"({"cmd":"get_wg_info"})");
    ASSERT_NE(status.find(R"("virtual_id":7,)"), std::string::npos) << status;
    ASSERT_NE(info.find(R"("relay_443_port":0,"relay_443_cert_fp":"")"), std::string::npos) << info;

    auto read = read_while_held(*state_, *runner_, {peer(7), peer(8, "100.70.1.2")}, [&] {
        return std::vector<std::string>{ask(R"({"cmd":"get_status"})"),
                                        ask(R"({"cmd":"get_wg_info"})"),
                                        ask(R"({"cmd":"log","line":"while held"})")};
    });
    ASSERT_TRUE(read) << "a reader waited for the long command";
    EXPECT_EQ(*read, (std::vector<std::string>{status, info, R"({"ok":true})"}));
    EXPECT_TRUE(vq::test::LogCapture::get().wait_for_line("GUI: while held"));
    EXPECT_NE(ask(R"({"cmd":"get_status"})").find(R"("virtual_id":8,)"), std::string::npos)
        << "fresh once the lock is free";
}

}  // namespace vq::helper
