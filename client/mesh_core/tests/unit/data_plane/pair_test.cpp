// Two whole data planes in one process, on loopback, each with a socket pair as its
// adapter: packets written into one adapter come out of the other, both ways, through
// the real "wg-tx" and "wg-rx" threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "fake_vpn_router.h"
#include "rig.h"
#include "testutil.h"
#include "vq/common/hex.h"
#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"
#include "wireguard/data_plane/state.h"

namespace vq::wg {
namespace {

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// An ICMP echo of `size` bytes, as the adapter carries it (4-byte header first).
std::vector<uint8_t> framed_v4(uint32_t src, uint32_t dst, size_t size, uint8_t fill) {
    std::vector<uint8_t> p(4 + size, fill);
    p[0] = p[1] = 0;
    p[2] = 0x08;
    p[3] = 0x00;
    uint8_t* ip = p.data() + 4;
    std::fill(ip, ip + 20, 0);
    ip[0] = 0x45;
    ip[2] = uint8_t(size >> 8);
    ip[3] = uint8_t(size);
    ip[8] = 64;
    ip[9] = 1;
    put32(ip + 12, src);
    put32(ip + 16, dst);
    return p;
}

struct Device {
    // `crypto_threads`: workers beside the packet threads; unset: as the machine decides.
    explicit Device(uint32_t vid, std::optional<size_t> crypto_threads = std::nullopt)
        : vid(vid), adapter("pair" + std::to_string(vid)) {
        randombytes_buf(key.data(), key.size());
        crypto_scalarmult_base(pub.data(), key.data());
        DataPlaneOptions o = rig::quick_options(clock);
        o.crypto_threads = crypto_threads;
        o.crypto_takes_all = true;
        auto r = rig::start_data_plane(adapter.tun, key, vid, log.sink(), std::move(o));
        EXPECT_TRUE(r) << r.error().text;
        dp = std::move(*r);
    }
    ~Device() { dp.reset(); }
    uint16_t port() { return dp->state()->socket->local_addr()->port(); }
    PeerConfig as_peer() {
        PeerConfig p;
        p.virtual_id = vid;
        p.wg_public_key = vq::to_hex(pub);
        p.endpoints = {"127.0.0.1:" + std::to_string(port())};
        return p;
    }
    std::optional<std::vector<uint8_t>> read_adapter(int ms) {
        pollfd p{adapter.host, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return std::nullopt;
        std::vector<uint8_t> buf(4096);
        ssize_t n = ::recv(adapter.host, buf.data(), buf.size(), 0);
        if (n <= 0) return std::nullopt;
        buf.resize(size_t(n));
        return buf;
    }

    size_t count_lines(const std::string& text) { return log.count(text); }

    uint32_t vid;
    rig::PairAdapter adapter;
    rig::LineLog log;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Key32 key{}, pub{};
    std::unique_ptr<DataPlane> dp;
};

// Sends until one arrives: the first packets may wait for the handshake to settle.
bool crosses(Device& from, Device& to, size_t size) {
    auto pkt = framed_v4(vq::overlay_ipv4(from.vid), vq::overlay_ipv4(to.vid), size, 0x5a);
    for (int i = 0; i < 50; ++i) {
        if (::send(from.adapter.host, pkt.data(), pkt.size(), 0) != ssize_t(pkt.size()))
            return false;
        while (auto got = to.read_adapter(100)) {
            if (*got == pkt) return true;
        }
    }
    return false;
}

TEST(DataPlanePair, PacketsCrossBothWaysAndPeersShowConnected) {
    Device a(11), b(12);
    ASSERT_TRUE(a.dp && b.dp);
    a.dp->set_peers({b.as_peer()}, a.vid);
    b.dp->set_peers({a.as_peer()}, b.vid);

    EXPECT_TRUE(crosses(a, b, 84));
    EXPECT_TRUE(crosses(b, a, 1280));
    for (Device* d : {&a, &b}) {
        auto live = d->dp->peer_liveness();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].state, LivenessState::Connected);
        EXPECT_EQ(live[0].path, PathKind::Direct);
        EXPECT_GE(live[0].traffic.rx_data, 1u);
        EXPECT_GE(live[0].traffic.tx_data, 1u);
    }
}

// Numbered ICMP echoes of 1000 bytes from `from` to each of `to`, interleaved, as fast
// as the adapter takes them; the numbers each receiver saw, in adapter order.
std::vector<std::vector<uint32_t>> numbered_burst(Device& from, const std::vector<Device*>& to,
                                                  uint32_t count) {
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (uint32_t i = 0; i < count; ++i) {
            for (Device* d : to) {
                auto pkt =
                    framed_v4(vq::overlay_ipv4(from.vid), vq::overlay_ipv4(d->vid), 1000, 0x11);
                put32(pkt.data() + 4 + 24, i);
                (void)::send(from.adapter.host, pkt.data(), pkt.size(), 0);
            }
        }
        sent = true;
    });
    std::vector<std::vector<uint32_t>> seen(to.size());
    std::vector<std::thread> readers;
    for (size_t k = 0; k < to.size(); ++k) {
        readers.emplace_back([&, k] {
            // A loaded machine (or a sanitizer) may hold the packets back for a while
            // mid-burst: a receiver stops only once the sender is done and two seconds
            // passed without a packet (the last ones may have been lost).
            for (;;) {
                bool done = sent;
                auto got = to[k]->read_adapter(done ? 2000 : 300);
                if (!got) {
                    if (done) break;
                    continue;
                }
                if (got->size() != 4 + 1000 || (*got)[4 + 9] != 1) continue;
                const uint8_t* p = got->data() + 4 + 24;
                seen[k].push_back(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 |
                                  uint32_t(p[2]) << 8 | p[3]);
                if (seen[k].back() == count - 1) break;
            }
        });
    }
    for (auto& r : readers) r.join();
    sender.join();
    return seen;
}

TEST(DataPlanePair, EachPeersPacketsKeepTheirOrderUnderLoad) {
    // Enough packets for many batches at once, so that several are sealed and opened at
    // a time; with two receivers, batches also hold packets of two peers.
    struct Row {
        const char* name;
        size_t crypto_threads;
        size_t receivers;
    };
    const Row rows[] = {{"on the packet threads alone", 0, 1},
                        {"on three crypto workers", 3, 1},
                        {"on three crypto workers, two peers", 3, 2}};
    uint32_t vid = 30;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device a(++vid, row.crypto_threads);
        std::vector<std::unique_ptr<Device>> receivers;
        std::vector<PeerConfig> peers;
        for (size_t k = 0; k < row.receivers; ++k) {
            receivers.push_back(std::make_unique<Device>(++vid, row.crypto_threads));
            peers.push_back(receivers.back()->as_peer());
        }
        ASSERT_TRUE(a.dp);
        a.dp->set_peers(peers, a.vid);
        std::vector<Device*> to;
        for (auto& r : receivers) {
            ASSERT_TRUE(r->dp);
            r->dp->set_peers({a.as_peer()}, r->vid);
            ASSERT_TRUE(crosses(a, *r, 84));
            to.push_back(r.get());
        }
        std::string line = "data_plane: crypto threads " + std::to_string(row.crypto_threads);
        EXPECT_EQ(a.count_lines(line), 1u);
        for (const auto& seen : numbered_burst(a, to, 4000)) {
            // Many may be lost to full socket buffers on the way; none may overtake
            // another.
            ASSERT_GT(seen.size(), 100u);
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
            EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        }
    }
}

TEST(DataPlanePair, PersistentReceiveErrorIsLoggedOnceAndDoesNotSpin) {
    Device a(21);
    ASSERT_TRUE(a.dp);
    // The socket goes away under a running receive thread (the stop flag stays down):
    // every receive now fails the same way.
    a.dp->state()->socket->close();
    const std::string line = "data_plane: udp recv error: socket closed";
    EXPECT_TRUE(vq::test::wait_until([&] { return a.count_lines(line) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(a.count_lines(line), 1u);
    // 30 s later (on the data plane's clock) the failure is reported again.
    a.clock->advance(std::chrono::seconds(30));
    EXPECT_TRUE(vq::test::wait_until([&] { return a.count_lines(line) == 2; }));
}

}  // namespace
}  // namespace vq::wg
