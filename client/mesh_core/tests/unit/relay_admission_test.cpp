// The TCP 443 relay's seats: caps per address and per network, the takeover of an
// unproven seat when the pool is full, and counts that come back to nothing.
#include "wireguard/relay/relay_admission.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace vq::wg {
namespace {

using vq::net::SockAddr;

SockAddr at(const char* text) {
    return *SockAddr::parse(text);
}

TEST(RelayAdmission, CapsPerAddressAndPerNetwork) {
    auto adm = RelayAdmission::create({4, 64, 2, 3});
    struct Case {
        const char* source;
        bool seated;
    } cases[] = {
        {"10.1.2.3:1", true},
        {"10.1.2.3:2", true},
        {"10.1.2.3:3", false},           // its address holds two
        {"[::ffff:10.1.2.3]:4", false},  // the same address, mapped
        {"10.1.2.4:1", true},
        {"10.1.2.5:1", false},  // its /24 holds three
        {"10.1.3.5:1", true},   // another /24
        {"[2001:db8:0:1::1]:1", true},
        {"[2001:db8:0:1::2]:1", true},
        {"[2001:db8:0:1:ffff::3]:1", true},
        {"[2001:db8:0:1::4]:1", false},  // its /64 holds three
        {"[2001:db8:0:2::4]:1", true},
    };
    std::vector<RelayAdmission::Slot> seats;
    for (const auto& c : cases) {
        auto seat = adm->admit(at(c.source));
        EXPECT_EQ(seat.has_value(), c.seated) << c.source;
        if (seat) seats.push_back(std::move(*seat));
    }
    EXPECT_EQ(adm->unproven(), 8u);
    EXPECT_EQ(adm->unproven_from(at("10.1.2.3:9")), 2u);
    EXPECT_EQ(adm->unproven_from_network(at("10.1.2.200:9")), 3u);
    EXPECT_EQ(adm->unproven_from_network(at("[2001:db8:0:1:abcd::]:9")), 3u);
    EXPECT_EQ(adm->taken_over(), 0u);
    // A proof frees the unproven seat, its address's and its network's share.
    ASSERT_TRUE(seats[0].prove());
    EXPECT_EQ(adm->proven(), 1u);
    EXPECT_TRUE(adm->admit(at("10.1.2.5:1")).has_value());
    seats.clear();
    EXPECT_EQ(adm->unproven(), 0u);
    EXPECT_EQ(adm->proven(), 0u);
}

TEST(RelayAdmission, AFullPoolGivesTheBiggestNetworksLongestWaiterAway) {
    auto adm = RelayAdmission::create({4, 4, 4, 4});
    // A socket pair per connection: a taken-over one sees its end shut down.
    struct Conn {
        int ours = -1, theirs = -1;
        std::optional<RelayAdmission::Slot> seat;
        ~Conn() {
            seat.reset();
            ::close(ours);
            ::close(theirs);
        }
    };
    auto dial = [&](const char* from) {
        auto c = std::make_unique<Conn>();
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c->ours = sv[0];
        c->theirs = sv[1];
        if (auto seat = adm->admit(at(from), c->ours)) c->seat.emplace(std::move(*seat));
        return c;
    };
    auto shut = [](const Conn& c) {
        char b;
        return ::recv(c.theirs, &b, 1, MSG_DONTWAIT) == 0;
    };
    auto device = dial("192.0.2.7:1");  // came alone
    auto s1 = dial("198.51.100.1:1");   // a stranger's network, three seats
    auto s2 = dial("198.51.100.2:1");
    auto s3 = dial("198.51.100.3:1");
    auto s4 = dial("203.0.113.9:1");  // full: the flood's oldest goes
    ASSERT_TRUE(s4->seat);
    EXPECT_TRUE(shut(*s1));
    EXPECT_TRUE(s1->seat->taken_over());
    EXPECT_FALSE(s1->seat->prove());
    for (const auto* c : {device.get(), s2.get(), s3.get(), s4.get()}) {
        EXPECT_FALSE(shut(*c));
        EXPECT_FALSE(c->seat->taken_over());
    }
    auto s5 = dial("198.51.100.4:1");
    ASSERT_TRUE(s5->seat);
    EXPECT_TRUE(shut(*s2));
    auto s6 = dial("198.51.100.5:1");
    EXPECT_TRUE(shut(*s3));
    auto s7 = dial("233.252.0.1:1");
    EXPECT_TRUE(shut(*s5));
    // Every network down to one seat: the longest waiter of all goes, the device at last.
    auto s8 = dial("233.252.1.1:1");
    EXPECT_TRUE(shut(*device));
    for (const auto* c : {s4.get(), s6.get(), s7.get(), s8.get()}) EXPECT_FALSE(shut(*c));
    EXPECT_EQ(adm->taken_over(), 5u);
    EXPECT_EQ(adm->unproven(), 4u);
    for (auto* c : {device.get(), s1.get(), s2.get(), s3.get(), s4.get(), s5.get(), s6.get(),
                    s7.get(), s8.get()})
        c->seat.reset();
    EXPECT_EQ(adm->unproven(), 0u);
    EXPECT_EQ(adm->unproven_from_network(at("198.51.100.9:1")), 0u);
}

}  // namespace
}  // namespace vq::wg
