// Decryption on the "wg-open" pool against the inline receive path, with real engine
// sessions: "theirs" plays the remote device on a loopback socket, "ours" sits in the
// peer table. Each case is a list of receive batches built from the remote's messages
// (some repeated, forged or misaddressed); both paths must deliver the same packets in
// the same order and count the same.
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "packets.h"
#include "rig.h"
#include "vq/common/bytes.h"
#include "vq/common/overlay.h"
#include "wireguard/data_plane/rx_open.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

using rig::kMyVid;
using rig::kPeerVid;
using rig::public_of;

// One device pair after a completed handshake: the remote initiated, we answered, its
// keepalive confirmed our keys.
class Pair {
  public:
    Pair() {
        my_priv_ = rig::random_key();
        their_priv_ = rig::random_key();
        theirs = std::make_unique<WgSession>(their_priv_, public_of(my_priv_), 77 << 8, clock_);
        Identity id;
        id.private_key = my_priv_;
        st = rig::state({.identity = id,
                         .tun = adapter_.tun,
                         .socket = my_sock_,
                         .router = nullptr,
                         .log = lines_.sink(),
                         .clock = clock_});
        inbound = std::make_shared<WgInbound>(st);
        PeerSession p;
        p.wg = std::make_unique<WgSession>(my_priv_, public_of(their_priv_), 5 << 8, clock_);
        p.vid = kPeerVid;
        p.public_key = public_of(their_priv_);
        p.routes = {
            PeerRoute{std::nullopt, vq::overlay_ipv4(kPeerVid), vq::overlay_ipv6_bytes(kPeerVid)}};
        st->peers.table[kPeerVid] = std::move(p);
        st->peers.reindex();
    }

    // The remote initiates, we answer, its keepalive confirms. False on any surprise.
    bool handshake() {
        SessionOutput init = theirs->initiate_handshake();
        if (init.kind != SessionOutput::Kind::ToNetwork) return false;
        handle(init.bytes);
        std::vector<uint8_t> resp(2048);
        ssize_t n = -1;
        their_sock_->with_fd([&](int fd) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) == 1) n = ::recv(fd, resp.data(), resp.size(), 0);
        });
        if (n != 92) return false;
        resp.resize(92);
        SockAddr me = SockAddr::v4(0x7F000001, my_sock_->local_addr()->port());
        SessionOutput ka = theirs->handle_incoming(std::optional<SockAddr>(me), resp);
        if (ka.kind != SessionOutput::Kind::ToNetwork) return false;
        handle(ka.bytes);
        return true;
    }
    void handle(std::span<const uint8_t> d) {
        inbound->handle(d, their_addr(), my_sock_, false, rx_counter);
    }
    SockAddr their_addr() { return SockAddr::v4(0x7F000001, their_sock_->local_addr()->port()); }

    // Packets written to the adapter so far, headers stripped.
    std::vector<std::vector<uint8_t>> adapter() { return adapter_.written(); }
    PeerSession& peer() { return st->peers.table.at(kPeerVid); }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    rig::PairAdapter adapter_{"rxopen"};
    Key32 my_priv_{}, their_priv_{};
    SharedUdpSocket my_sock_ = *UdpSocket::bind_v4(0);
    SharedUdpSocket their_sock_ = *UdpSocket::bind_v4(0);
    rig::LineLog lines_;
    std::unique_ptr<WgSession> theirs;
    std::shared_ptr<DataPlaneState> st;
    std::shared_ptr<WgInbound> inbound;
    uint64_t rx_counter = 0;
};

// A packet from the peer to us, told apart by its destination port.
std::vector<uint8_t> packet(size_t i) {
    return vq::test::ipv4_packet(vq::overlay_ipv4(kPeerVid), vq::overlay_ipv4(kMyVid),
                                 vq::test::kUdp,
                                 vq::test::transport_for(vq::test::kUdp, uint16_t(1000 + i), 0), 0);
}

enum class Mod { None, Forged, OtherIndex };
struct Item {
    size_t msg;
    Mod mod = Mod::None;
};
struct Case {
    const char* name;
    // The remote's messages: 'd' a data packet, 'k' a keepalive.
    const char* messages;
    std::vector<std::vector<Item>> batches;
    std::vector<size_t> delivered;  // message indices, in adapter order
};

std::vector<uint8_t> modified(std::vector<uint8_t> m, Mod mod) {
    if (mod == Mod::Forged) m.back() ^= 0x01;
    if (mod == Mod::OtherIndex) m[4] ^= 0x40;
    return m;
}

struct Outcome {
    std::vector<std::vector<uint8_t>> adapter;
    PeerTraffic traffic;
    uint64_t rx_counter = 0;
};

// The remote's messages of a case, made once per pair (their keys differ).
std::vector<std::vector<uint8_t>> messages_of(Pair& pair, const Case& c) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; c.messages[i]; ++i) {
        SessionOutput m =
            pair.theirs->encapsulate(c.messages[i] == 'k' ? std::vector<uint8_t>{} : packet(i));
        EXPECT_EQ(m.kind, SessionOutput::Kind::ToNetwork);
        out.push_back(std::move(m.bytes));
    }
    return out;
}

// Each datagram as a receive of its own.
void fill(RxBatch& b, const std::vector<std::vector<uint8_t>>& datagrams, const SockAddr& from) {
    b.clear();
    for (const auto& d : datagrams) {
        std::span<uint8_t> room = b.room(d.size());
        ASSERT_FALSE(room.empty());
        std::memcpy(room.data(), d.data(), d.size());
        b.add_run(from, d.size(), d.size());
        EXPECT_TRUE(b.all_transport(b.runs.size() - 1));
    }
}

Outcome run_case(const Case& c, bool pooled) {
    Pair pair;
    EXPECT_TRUE(pair.handshake());
    pair.adapter();
    PeerTraffic before = pair.peer().traffic;
    auto msgs = messages_of(pair, c);
    auto batch_of = [&](const std::vector<Item>& items) {
        std::vector<std::vector<uint8_t>> out;
        for (const Item& it : items) out.push_back(modified(msgs[it.msg], it.mod));
        return out;
    };
    Outcome o;
    if (!pooled) {
        for (const auto& items : c.batches) {
            auto datagrams = batch_of(items);
            std::vector<std::span<const uint8_t>> spans(datagrams.begin(), datagrams.end());
            pair.inbound->handle_run(spans, pair.their_addr(), pair.my_sock_, false,
                                     pair.rx_counter);
        }
        o.rx_counter = pair.rx_counter;
    } else {
        // Two workers; batches are handed over back to back, so a later one is staged
        // while earlier ones are still being opened.
        auto workers = std::make_shared<CryptoWorkers>();
        RxOpenPool pool(pair.st, pair.inbound, nullptr, workers, 4);
        std::thread a([&] { workers->run(); });
        std::thread b([&] { workers->run(); });
        for (const auto& items : c.batches) {
            RxBatch* batch = pool.take();
            EXPECT_NE(batch, nullptr);
            if (!batch) break;
            fill(*batch, batch_of(items), pair.their_addr());
            pool.hand_over(batch);
        }
        EXPECT_TRUE(pool.wait_idle());
        workers->close();
        pool.close();
        a.join();
        b.join();
        o.rx_counter = pool.rx_counter();
    }
    o.adapter = pair.adapter();
    o.traffic = pair.peer().traffic;
    o.traffic.rx_data -= before.rx_data;
    o.traffic.rx_keepalive -= before.rx_keepalive;
    return o;
}

TEST(RxOpenPool, JudgesEachMessageAsTheInlinePathDoes) {
    ASSERT_GE(sodium_init(), 0);
    using M = Mod;
    const std::vector<Case> cases = {
        {"in order",
         "dddddddd",
         {{{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}},
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"several batches", "dddddd", {{{0}, {1}}, {{2}, {3}}, {{4}, {5}}}, {0, 1, 2, 3, 4, 5}},
        {"duplicate inside one batch", "ddd", {{{0}, {1}, {1}, {2}, {0}}}, {0, 1, 2}},
        {"replay of an earlier batch", "ddd", {{{0}, {1}}, {{1}, {2}, {0}}}, {0, 1, 2}},
        {"reordered within the window", "dddd", {{{3}, {0}, {2}, {1}}}, {3, 0, 2, 1}},
        {"forged copy before the genuine one", "ddd", {{{0}, {1, M::Forged}, {1}, {2}}}, {0, 1, 2}},
        {"forged copy after the genuine one", "dd", {{{0}, {0, M::Forged}, {1}}}, {0, 1}},
        {"forged only", "ddd", {{{0}, {1, M::Forged}, {2}}}, {0, 2}},
        {"another receiver index", "dd", {{{0, M::OtherIndex}, {1}}}, {1}},
        {"keepalives among the data", "dkdkd", {{{0}, {1}, {2}}, {{3}, {4}, {3}}}, {0, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome inline_path = run_case(c, false);
        Outcome pool_path = run_case(c, true);
        // Both pairs' remotes send packet(i) as message i.
        std::vector<std::vector<uint8_t>> want;
        for (size_t i : c.delivered) want.push_back(packet(i));
        EXPECT_EQ(inline_path.adapter, want);
        EXPECT_EQ(pool_path.adapter, want);
        EXPECT_EQ(pool_path.traffic, inline_path.traffic);
        EXPECT_EQ(pool_path.traffic.rx_data, c.delivered.size());
        EXPECT_EQ(pool_path.rx_counter, inline_path.rx_counter);
    }
}

// The table changes between staging and settling: a rekey keeps the old keys as the
// previous ones, so the batch still goes through; a peer taken out of the table, or a
// session replaced by a new one, takes its keys along and the batch is dropped.
TEST(RxOpenPool, KeysThatChangeUnderABatch) {
    ASSERT_GE(sodium_init(), 0);
    enum class Change { Rekey, PeerRemoved, SessionReplaced };
    struct Row {
        const char* name;
        Change change;
        size_t delivered;
    };
    const Row rows[] = {{"rekey", Change::Rekey, 2},
                        {"peer removed", Change::PeerRemoved, 0},
                        {"session replaced", Change::SessionReplaced, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair;
        ASSERT_TRUE(pair.handshake());
        pair.adapter();
        std::vector<std::vector<uint8_t>> datagrams;
        for (size_t i = 0; i < 2; ++i)
            datagrams.push_back(pair.theirs->encapsulate(packet(i)).bytes);

        RxOpenPool pool(pair.st, pair.inbound, nullptr, std::make_shared<CryptoWorkers>(), 2);
        RxBatch* batch = pool.take();
        ASSERT_NE(batch, nullptr);
        fill(*batch, datagrams, pair.their_addr());
        pool.stage(*batch);
        ASSERT_EQ(batch->opens.size(), 2u);
        switch (row.change) {
            case Change::Rekey:
                pair.clock_->advance(std::chrono::seconds(130));
                ASSERT_TRUE(pair.handshake());
                break;
            case Change::PeerRemoved: {
                vq::MutexLock g(pair.st->peers.mu);
                pair.st->peers.table.erase(kPeerVid);
                pair.st->peers.reindex();
                break;
            }
            case Change::SessionReplaced: {
                vq::MutexLock g(pair.st->peers.mu);
                PeerSession& p = pair.peer();
                uint32_t old = p.wg->index();
                p.wg =
                    std::make_unique<WgSession>(pair.my_priv_, p.public_key, 9 << 8, pair.clock_);
                pair.st->peers.session_replaced(kPeerVid, old);
                break;
            }
        }
        pool.open(*batch);
        pool.settle(*batch);
        auto got = pair.adapter();
        EXPECT_EQ(got.size(), row.delivered);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], packet(i));
        pool.give_back(batch);
    }
}

}  // namespace
}  // namespace vq::wg
