// The hard-NAT threads with real sockets and real WireGuard sessions. They spray ports
// and open many sockets, so they run in this binary's private namespace.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>

#include "../unit/data_plane/rig.h"
#include "fake_vpn_router.h"
#include "testutil.h"
#include "vq/common/overlay.h"
#include "vq/mesh/keys.h"
#include "vq/mesh/utun.h"
#include "wireguard/data_plane/hard_nat_threads.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

using rig::random_key;

class HardNatThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        auto r =
            rig::start_data_plane(adapter_.tun, our_private_, 1, log_.sink(), rig::quick_options());
        ASSERT_TRUE(r) << r.error().text;
        dp_ = std::move(*r);
    }
    void TearDown() override { dp_.reset(); }

    bool has_line(const std::string& part) { return !log_.containing(part).empty(); }
    std::string line_with(const std::string& part) {
        auto ls = log_.containing(part);
        return ls.empty() ? std::string() : ls.front();
    }

    // Puts the peer into the table and returns a handshake initiation for it.
    std::vector<uint8_t> add_peer(uint32_t vid, const Key32& peer_public) {
        PeerSession p;
        p.vid = vid;
        p.public_key = peer_public;
        p.wg = std::make_unique<WgSession>(our_private_, peer_public, 77);
        auto init = p.wg->initiate_handshake();
        // Just initiated: the upkeep leaves the handshake alone for the next 10 s.
        p.last_initiation = p.session_built = st().now();
        vq::MutexLock g(st().peers.mu);
        st().peers.table.emplace(vid, std::move(p));
        return init.bytes;
    }

    PunchJob punch_job(uint32_t vid, std::vector<uint8_t> payload, SockAddr target) {
        PunchJob job;
        job.state = dp_->state();
        job.inbound = std::make_shared<WgInbound>(dp_->state());
        job.payload = std::move(payload);
        job.target = target;
        job.vid = vid;
        job.attempt = 1;
        job.max_sockets = 8;
        return job;
    }

    DataPlaneState& st() { return *dp_->state(); }

    Key32 our_private_ = random_key();
    rig::PairAdapter adapter_{"tunhn"};
    std::unique_ptr<DataPlane> dp_;
    rig::LineLog log_;
};

TEST_F(HardNatThreadsTest, PunchAdoptsTheSocketThePeerAnswersOnAndLetsGoWhenReleased) {
    // The easy peer: a real session behind a plain socket that answers what it gets.
    Key32 their_private = random_key();
    Key32 their_public = public_key_from_private(their_private);
    WgSession theirs(their_private, public_key_from_private(our_private_), 5);
    auto their_socket = *UdpSocket::bind_v4(0);
    ASSERT_TRUE(their_socket->set_recv_timeout(std::chrono::milliseconds(100)));
    SockAddr target = SockAddr::v4(0x7F000001, their_socket->local_addr()->port());

    auto payload = add_peer(7, their_public);
    ASSERT_EQ(payload.size(), 148u);
    st().hard_nat.punch_running.store(true);
    PunchJob job = punch_job(7, payload, target);
    job.hold = std::chrono::seconds(30);
    std::thread punch([job] { run_punch(job); });

    std::atomic<bool> answering{true};
    std::thread peer([&] {
        std::vector<uint8_t> buf(2048);
        SockAddr from;
        while (answering) {
            auto n = their_socket->recv_from(buf, from);
            if (!n) continue;
            auto out = theirs.handle_incoming(std::optional<SockAddr>(from),
                                              std::span<const uint8_t>(buf.data(), *n));
            if (out.kind == SessionOutput::Kind::ToNetwork)
                (void)their_socket->send_to(out.bytes, from);
        }
    });

    EXPECT_TRUE(vq::test::wait_until([&] { return has_line("adopted socket :"); }));
    EXPECT_TRUE(vq::test::wait_until([&] { return !st().hard_nat.punch_running.load(); }));
    EXPECT_TRUE(has_line("data_plane: hard-nat punch vid 7 → " + target.to_string() +
                         " (8 sockets, attempt 1/9, holding 30s)"));
    SharedUdpSocket adopted;
    {
        vq::MutexLock g(st().peers.mu);
        const PeerSession& p = st().peers.table.at(7);
        ASSERT_TRUE(p.punched);
        EXPECT_EQ(p.punched->remote, target);
        EXPECT_EQ(p.confirmed_endpoint, target);
        adopted = p.punched->socket;
    }
    EXPECT_TRUE(still_adopted(st().peers, 7, adopted));
    EXPECT_FALSE(still_adopted(st().peers, 7, their_socket));
    EXPECT_FALSE(still_adopted(st().peers, 8, adopted));

    // The session lets go (a drop or a rebuild does this); the hold loop notices.
    {
        vq::MutexLock g(st().peers.mu);
        st().peers.table.at(7).punched.reset();
    }
    EXPECT_TRUE(vq::test::wait_until(
        [&] { return has_line("data_plane: hard-nat punch vid 7: punched socket released"); }));
    punch.join();
    answering = false;
    peer.join();
    EXPECT_FALSE(has_line("no hit"));
}

TEST_F(HardNatThreadsTest, PunchWithoutAnswerEndsAfterItsHoldAndClosesItsSockets) {
    auto quiet = *UdpSocket::bind_v4(0);  // takes everything, answers nothing
    SockAddr target = SockAddr::v4(0x7F000001, quiet->local_addr()->port());
    auto payload = add_peer(9, public_key_from_private(random_key()));
    st().hard_nat.punch_running.store(true);
    PunchJob job = punch_job(9, payload, target);
    job.max_sockets = 4;
    job.hold = std::chrono::milliseconds(300);
    run_punch(job);
    EXPECT_FALSE(st().hard_nat.punch_running.load());
    EXPECT_TRUE(has_line("data_plane: hard-nat punch vid 9: no hit in 0s, 4 sockets closed"));
    EXPECT_TRUE(
        has_line("data_plane: hard-nat punch vid 9: idle rung=1 refreshes=0 sockets=4 — "
                 "nothing reached any mapping"));
    std::vector<uint8_t> buf(2048);
    SockAddr from;
    ASSERT_TRUE(quiet->set_recv_timeout(std::chrono::milliseconds(100)));
    size_t got = 0;
    while (quiet->recv_from(buf, from)) ++got;
    EXPECT_EQ(got, 4u);  // one spray, one datagram per socket
}

TEST_F(HardNatThreadsTest, PunchCountsWhatDoesNotAuthenticate) {
    auto echo = *UdpSocket::bind_v4(0);
    ASSERT_TRUE(echo->set_recv_timeout(std::chrono::milliseconds(100)));
    SockAddr target = SockAddr::v4(0x7F000001, echo->local_addr()->port());
    auto payload = add_peer(10, public_key_from_private(random_key()));
    st().hard_nat.punch_running.store(true);
    PunchJob job = punch_job(10, payload, target);
    job.max_sockets = 2;
    job.hold = std::chrono::seconds(2);
    std::thread punch([job] { run_punch(job); });
    // Sends junk back to every socket that reached it.
    std::vector<uint8_t> buf(2048);
    SockAddr from;
    for (int i = 0; i < 2; ++i) {
        if (echo->recv_from(buf, from))
            (void)echo->send_to(std::vector<uint8_t>{4, 0, 0, 0}, from);
        else
            --i;
    }
    punch.join();
    EXPECT_TRUE(
        has_line("data_plane: hard-nat punch vid 10: rung=1 took 2 inbound datagram(s) but "
                 "none authenticated for us"));
}

TEST_F(HardNatThreadsTest, BurstSprays256PortsAndReleasesItsGate) {
    auto listener = *UdpSocket::bind_v4(0);
    SockAddr target = SockAddr::v4(0x7F000001, listener->local_addr()->port());
    st().hard_nat.burst_running.store(true);
    std::vector<std::string> names;
    ThreadStarter start = [&](const std::string& name, std::function<void()> body) {
        names.push_back(name);
        return st().start_thread(name, std::move(body));
    };
    ASSERT_TRUE(
        start_burst(start, BurstJob{dp_->state(), std::vector<uint8_t>(148, 1), target, 12, 2}));
    EXPECT_EQ(names, std::vector<std::string>{"burst-12"});
    ASSERT_TRUE(vq::test::wait_until([&] { return !st().hard_nat.burst_running.load(); }));
    std::string line = line_with("hard-nat burst vid 12");
    EXPECT_TRUE(std::regex_match(
        line, std::regex("data_plane: hard-nat burst vid 12 → 127\\.0\\.0\\.1 \\(256 ports, "
                         "[0-9]+ ms, attempt 2/9\\)")))
        << line;
}

TEST_F(HardNatThreadsTest, ThreadsThatCannotStartReleaseTheirGates) {
    ThreadStarter refuse = [](const std::string& name, std::function<void()>) {
        return Result<void>(vq::fail("thread '" + name + "' could not start"));
    };
    st().hard_nat.burst_running.store(true);
    st().hard_nat.punch_running.store(true);
    EXPECT_FALSE(
        start_burst(refuse, BurstJob{dp_->state(), {}, *SockAddr::parse("127.0.0.1:9"), 1, 1}));
    EXPECT_FALSE(start_punch(refuse, punch_job(1, {}, *SockAddr::parse("127.0.0.1:9"))));
    EXPECT_FALSE(st().hard_nat.burst_running.load());
    EXPECT_FALSE(st().hard_nat.punch_running.load());
}

}  // namespace
}  // namespace vq::wg
