// The peer list check: which entries a hostile list cannot turn into routes.
#include "wireguard/data_plane/peer_check.h"

#include <gtest/gtest.h>

#include "vq/common/overlay.h"

namespace vq::wg {
namespace {

PeerConfig entry(uint32_t vid, std::string ipv4 = "") {
    PeerConfig p;
    p.virtual_id = vid;
    p.wg_public_key = std::string(64, 'a');
    p.ipv4 = std::move(ipv4);
    return p;
}

TEST(PeerCheck, BadRecordsAreDroppedWithTheirReason) {
    PeerCheckContext context;
    context.my_ipv4 = vq::overlay_ipv4(5);
    context.relay_endpoints = relay_endpoint_ipv4s(
        {{0, "100.64.0.20:41641", ""}, {1, "100.64.0.21:443", ""}, {1, "relay.example:443", ""}});
    struct Case {
        const char* name;
        PeerConfig peer;
        const char* dropped;  // nullptr: taken
    } cases[] = {
        {"its overlay address given", entry(7, "100.64.0.7"), nullptr},
        {"no address: the vid's", entry(7), nullptr},
        {"0.0.0.0: the vid's", entry(7, "0.0.0.0"), nullptr},
        {"no address text at all: the vid's", entry(7, "not an address"), nullptr},
        {"highest vid", entry(4194303, "100.127.255.255"), nullptr},
        {"a public resolver", entry(7, "8.8.8.8"),
         "its ipv4 8.8.8.8 is not 100.64.0.7, the overlay address of its virtual id"},
        {"loopback", entry(7, "127.0.0.1"),
         "its ipv4 127.0.0.1 is not 100.64.0.7, the overlay address of its virtual id"},
        {"the coordination server", entry(7, "203.0.113.10"),
         "its ipv4 203.0.113.10 is not 100.64.0.7, the overlay address of its virtual id"},
        {"another vid's overlay address", entry(7, "100.64.0.8"),
         "its ipv4 100.64.0.8 is not 100.64.0.7, the overlay address of its virtual id"},
        {"outside 100.64.0.0/10", entry(7, "100.128.0.7"),
         "its ipv4 100.128.0.7 is not 100.64.0.7, the overlay address of its virtual id"},
        {"the network address", entry(7, "100.64.0.0"),
         "its ipv4 100.64.0.0 is not 100.64.0.7, the overlay address of its virtual id"},
        {"vid 0", entry(0), "its virtual id is outside 1-4194303"},
        {"vid 0 with its address", entry(0, "100.64.0.0"), "its virtual id is outside 1-4194303"},
        {"vid past 22 bits", entry(4194304 + 7), "its virtual id is outside 1-4194303"},
        {"largest vid", entry(4294967295u), "its virtual id is outside 1-4194303"},
        {"this device's own address", entry(5), "its address 100.64.0.5 is this device's own"},
        {"a UDP relay's endpoint", entry(20), "its address 100.64.0.20 is a relay endpoint"},
        {"a TCP 443 relay's endpoint", entry(21, "100.64.0.21"),
         "its address 100.64.0.21 is a relay endpoint"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> dropped;
        auto out = check_peer_records({c.peer}, context, &dropped);
        if (!c.dropped) {
            EXPECT_EQ(out.size(), 1u) << c.name;
            EXPECT_TRUE(dropped.empty()) << c.name;
            continue;
        }
        EXPECT_TRUE(out.empty()) << c.name;
        ASSERT_EQ(dropped.size(), 1u) << c.name;
        EXPECT_EQ(dropped[0], "set_peers: peer vid " + std::to_string(c.peer.virtual_id) +
                                  " dropped: " + c.dropped)
            << c.name;
    }
}

TEST(PeerCheck, LaterDuplicatesGoAndTheRestKeepItsOrder) {
    auto second_key = entry(7);
    second_key.wg_public_key = std::string(64, 'b');
    std::vector<std::string> dropped;
    auto out = check_peer_records({entry(9), entry(7), entry(8, "1.1.1.1"), second_key, entry(9)},
                                  PeerCheckContext{}, &dropped);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].virtual_id, 9u);
    EXPECT_EQ(out[1].virtual_id, 7u);
    EXPECT_EQ(out[1].wg_public_key, std::string(64, 'a'));
    EXPECT_EQ(dropped, (std::vector<std::string>{
                           "set_peers: peer vid 8 dropped: its ipv4 1.1.1.1 is not 100.64.0.8, "
                           "the overlay address of its virtual id",
                           "set_peers: peer vid 7 dropped: an earlier entry of the list has "
                           "the same virtual id",
                           "set_peers: peer vid 9 dropped: an earlier entry of the list has "
                           "the same virtual id",
                       }));
}

}  // namespace
}  // namespace vq::wg
