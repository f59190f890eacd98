// UDP batching over loopback inside the test's own network namespace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "wireguard/udp_batch.h"

using namespace vq::wg;
using vq::net::SockAddr;

namespace {
struct Udp {
    int fd = -1;
    SockAddr addr;
    Udp() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        SockAddr any = SockAddr::v4(0x7F000001, 0);
        EXPECT_EQ(bind(fd, any.sa(), any.len()), 0);
        addr = *vq::net::local_address(fd);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Udp() { close(fd); }
};
struct EnvGuard {
    ~EnvGuard() { unsetenv("CORVANE_UDP_BATCH"); }
};
}  // namespace

TEST(UdpBatch, EnabledSetting) {
    EnvGuard g;
    struct {
        const char* value;  // nullptr: unset
        bool expected;
    } cases[] = {{nullptr, true},   {"", true},        {" OFF \t", false}, {"False", false},
                 {"0", false},      {"no", false},     {"1", true},        {"yes", true},
                 {"disable", true}, {"\xff\xfe", true}};
    for (auto& c : cases) {
        if (c.value) {
            setenv("CORVANE_UDP_BATCH", c.value, 1);
        } else {
            unsetenv("CORVANE_UDP_BATCH");
        }
        EXPECT_EQ(udp_batch::enabled(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(UdpBatch, ConfigureHonoursTheVeto) {
    EnvGuard g;
    Udp s;
    setenv("CORVANE_UDP_BATCH", "off", 1);
    auto off = udp_batch::configure(s.fd);
    EXPECT_FALSE(off.gso);
    EXPECT_FALSE(off.gro);
    unsetenv("CORVANE_UDP_BATCH");
    auto on = udp_batch::configure(s.fd);
    EXPECT_TRUE(on.gso);  // Linux has had both for years
    EXPECT_TRUE(on.gro);
}

TEST(UdpBatch, SegmentedSendArrivesAsSeparateDatagrams) {
    for (bool gso : {true, false}) {
        Udp tx, rx;
        std::vector<uint8_t> data(3000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        auto sent = udp_batch::send_segmented(tx.fd, gso, rx.addr, data, data.size(), 1400);
        ASSERT_TRUE(sent) << sent.error().text;
        EXPECT_EQ(*sent, 3000u);
        std::vector<uint8_t> got;
        for (size_t expect : {1400u, 1400u, 200u}) {
            std::vector<uint8_t> buf(65536);
            auto r = udp_batch::recv_coalesced(rx.fd, false, false, buf);
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->bytes, expect);
            EXPECT_EQ(r->segment_size, expect);
            EXPECT_EQ(r->source, tx.addr);
            got.insert(got.end(), buf.begin(), buf.begin() + r->bytes);
        }
        EXPECT_EQ(got, data);
    }
    Udp tx, rx;
    EXPECT_EQ(*udp_batch::send_segmented(tx.fd, true, rx.addr, {}, 0, 0), 0u);
}

TEST(UdpBatch, CoalescedReceive) {
    Udp tx, rx;
    auto o = udp_batch::configure(rx.fd);
    ASSERT_TRUE(o.gro);
    std::vector<uint8_t> data(3000, 0x5A);
    ASSERT_TRUE(udp_batch::send_segmented(tx.fd, true, rx.addr, data, data.size(), 1400));
    size_t total = 0;
    while (total < data.size()) {
        std::vector<uint8_t> buf(65536);
        auto r = udp_batch::recv_coalesced(rx.fd, o.gso, true, buf);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->segment_size, std::min<size_t>(1400, r->bytes));
        total += r->bytes;
    }
    EXPECT_EQ(total, data.size());

    // An empty datagram: 0 bytes, segment size 1, on either path.
    for (bool gro : {true, false}) {
        ASSERT_EQ(sendto(tx.fd, "", 0, 0, rx.addr.sa(), rx.addr.len()), 0);
        std::vector<uint8_t> buf(2048);
        auto r = udp_batch::recv_coalesced(rx.fd, false, gro, buf);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bytes, 0u);
        EXPECT_EQ(r->segment_size, 1u);
    }
}

TEST(UdpBatch, ReceiveTimeoutIsReturned) {
    Udp rx;
    timeval tv{0, 50000};
    setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<uint8_t> buf(2048);
    for (bool gro : {true, false}) {
        auto r = udp_batch::recv_coalesced(rx.fd, false, gro, buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, vq::ErrorKind::WouldBlock);
    }
}
