// The TCP 443 relay's seats: what a newcomer takes over when its address, its network or
// the pool is full, in which order, the hold of a taken-over connection, and counts that
// come back to nothing. Each connection is a socket pair: a taken-over one sees its end
// shut down.
#include "wireguard/relay/relay_admission.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace vq::wg {
namespace {

using namespace std::chrono_literals;
using vq::net::SockAddr;
using Progress = RelayAdmission::Progress;

SockAddr at(const char* text) {
    return *SockAddr::parse(text);
}

struct Conn {
    int ours = -1, theirs = -1;
    std::optional<RelayAdmission::Slot> seat;
    ~Conn() {
        seat.reset();
        ::close(ours);
        ::close(theirs);
    }
    // The server's side was shut down.
    bool shut() const {
        char b;
        return ::recv(theirs, &b, 1, MSG_DONTWAIT) == 0;
    }
};

class Seats {
  public:
    explicit Seats(RelayAdmissionLimits limits) : adm(RelayAdmission::create(limits, clock)) {}
    // A connection from `from`, `step` after the one before; `hello` is sent before it
    // is admitted.
    Conn& dial(const char* from, const char* hello = nullptr) {
        clock->advance(step);
        auto c = std::make_unique<Conn>();
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c->ours = sv[0];
        c->theirs = sv[1];
        if (hello) {
            EXPECT_EQ(::send(c->theirs, hello, 1, 0), 1);
        }
        if (auto seat = adm->admit(at(from), c->ours)) c->seat.emplace(std::move(*seat));
        conns.push_back(std::move(c));
        return *conns.back();
    }
    // Indexes of the connections whose sockets are shut down now.
    std::vector<size_t> shut() const {
        std::vector<size_t> out;
        for (size_t i = 0; i < conns.size(); ++i)
            if (conns[i]->shut()) out.push_back(i);
        return out;
    }
    // Indexes of the connections whose seats were taken over.
    std::vector<size_t> taken() const {
        std::vector<size_t> out;
        for (size_t i = 0; i < conns.size(); ++i)
            if (conns[i]->seat && conns[i]->seat->taken_over()) out.push_back(i);
        return out;
    }

    // Forgets the connections whose seats went and whose sockets are shut down, as their
    // threads would end (a long flood stays within the descriptor limit); never `keep`.
    void prune(const Conn* keep) {
        std::erase_if(conns, [&](const std::unique_ptr<Conn>& c) {
            return c.get() != keep && c->seat && c->seat->taken_over() && c->shut();
        });
    }

    Duration step{};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RelayAdmission> adm;
    std::vector<std::unique_ptr<Conn>> conns;
};

using Idx = std::vector<size_t>;

TEST(RelayAdmission, AnAddressOrNetworkAtItsShareGivesUpItsOwnLongestWaiter) {
    RelayAdmissionLimits limits;
    limits.per_source = 2;
    limits.per_network = 3;
    Seats s(limits);
    struct Case {
        const char* source;
        Idx taken;  // all seats taken over so far
    } cases[] = {
        {"10.1.2.3:1", {}},
        {"10.1.2.3:2", {}},
        {"10.1.2.3:3", {0}},              // its address holds two: its longest waiter goes
        {"[::ffff:10.1.2.3]:4", {0, 1}},  // the same address, mapped
        {"10.1.2.4:1", {0, 1}},
        {"10.1.2.5:1", {0, 1, 2}},  // its /24 holds three: the network's longest waiter
        {"10.1.3.5:1", {0, 1, 2}},  // another /24
        {"[2001:db8:0:1::1]:1", {0, 1, 2}},
        {"[2001:db8:0:1::2]:1", {0, 1, 2}},
        {"[2001:db8:0:1:ffff::3]:1", {0, 1, 2}},
        {"[2001:db8:0:1::4]:1", {0, 1, 2, 7}},  // its /64 holds three
        {"[2001:db8:0:2::4]:1", {0, 1, 2, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_TRUE(s.dial(c.source).seat);
        EXPECT_EQ(s.taken(), c.taken);
    }
    EXPECT_EQ(s.adm->unproven(), 8u);
    EXPECT_EQ(s.adm->unproven_from(at("10.1.2.3:9")), 1u);
    EXPECT_EQ(s.adm->unproven_from_network(at("10.1.2.200:9")), 3u);
    EXPECT_EQ(s.adm->unproven_from_network(at("[2001:db8:0:1:abcd::]:9")), 3u);
    EXPECT_EQ(s.adm->taken_over(), 4u);
    // Their sockets are kept through the hold from their accept, then shut down.
    EXPECT_EQ(s.shut(), Idx{});
    EXPECT_EQ(s.adm->held_after_takeover(), 4u);
    s.clock->advance(limits.hold);
    s.adm->shut_due();
    EXPECT_EQ(s.shut(), (Idx{0, 1, 2, 7}));
    EXPECT_EQ(s.adm->held_after_takeover(), 0u);
    // A proof frees the unproven seat, its address's and its network's share.
    ASSERT_TRUE(s.conns[4]->seat->prove());
    EXPECT_EQ(s.adm->proven(), 1u);
    EXPECT_EQ(s.adm->unproven_from_network(at("10.1.2.200:9")), 2u);
    s.conns.clear();
    EXPECT_EQ(s.adm->unproven(), 0u);
    EXPECT_EQ(s.adm->proven(), 0u);
}

// A newcomer takes over the seat of the connection that got least far, of those the
// longest waiting: a device in the middle of its handshake outlasts strangers that only
// hold a connection, or only talk.
TEST(RelayAdmission, TheLeastAdvancedConnectionGoesFirst) {
    RelayAdmissionLimits limits;
    limits.per_source = 4;
    Seats s(limits);
    s.step = limits.fresh;  // none is fresh when the next comes
    const char* from = "192.0.2.1:1";
    s.dial(from).seat->advance(Progress::challenged);  // 0
    s.dial(from).seat->advance(Progress::upgraded);    // 1
    s.dial(from, "\x16");                              // 2: its hello came with it
    s.dial(from);                                      // 3
    // The address is full from here on; each step is one newcomer from it.
    struct Step {
        const char* what;
        Idx taken;  // all seats taken over so far
    } steps[] = {
        {"one that holds without a word goes first", {3}},
        {"newcomers that only hold churn among themselves", {3, 4}},
        {"... each the one before", {3, 4, 5}},
        {"a hello still unread counts: of those that spoke, the longest waiter", {2, 3, 4, 5}},
        {"the idle newcomer before the one that spoke", {2, 3, 4, 5, 7}},
        {"the upgraded one once all the others were challenged", {1, 2, 3, 4, 5, 7}},
        {"and then the newcomer again", {1, 2, 3, 4, 5, 7, 9}},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].what);
        s.dial(from);
        if (i == 2) {
            ASSERT_EQ(::send(s.conns[6]->theirs, "\x16", 1, 0), 1);
        }
        if (i == 4)
            for (size_t k : {6, 8}) s.conns[k]->seat->advance(Progress::challenged);
        EXPECT_EQ(s.taken(), steps[i].taken);
    }
}

TEST(RelayAdmission, ATakenOverDeviceMayStillProveWithinItsHold) {
    RelayAdmissionLimits limits;
    limits.per_source = 1;
    limits.unproven = 3;
    Seats s(limits);
    const char* from = "192.0.2.1:1";
    s.dial(from);                   // 0
    s.clock->advance(limits.hold);  // its hold is over
    s.dial(from);                   // 1: takes 0's seat, shut at once
    EXPECT_EQ(s.shut(), Idx{0});
    EXPECT_FALSE(s.conns[0]->seat->prove());
    s.dial(from);  // 2: takes 1's seat; 1 keeps its socket through its hold
    EXPECT_EQ(s.shut(), Idx{0});
    ASSERT_TRUE(s.conns[1]->seat->prove());
    EXPECT_EQ(s.adm->proven(), 1u);
    EXPECT_EQ(s.adm->held_after_takeover(), 0u);
    s.clock->advance(limits.hold);
    s.adm->shut_due();
    EXPECT_EQ(s.shut(), Idx{0});  // the proven one stays

    // No more taken-over connections keep their sockets than the pool has seats: the
    // one that would be shut first goes at once.
    for (int i = 0; i < 4; ++i) {
        s.clock->advance(1ms);
        s.dial(from);  // 3, 4, 5, 6
    }
    EXPECT_EQ(s.adm->held_after_takeover(), 3u);
    EXPECT_EQ(s.shut(), (Idx{0, 2}));
    s.conns.clear();
    EXPECT_EQ(s.adm->held_after_takeover(), 0u);
    EXPECT_EQ(s.adm->unproven(), 0u);
    EXPECT_EQ(s.adm->proven(), 0u);
}

TEST(RelayAdmission, AFullPoolGivesTheBiggestNetworksLongestWaiterAway) {
    RelayAdmissionLimits limits{4, 4, 4, 4};
    limits.hold = 0s;  // shut at once: the order is what counts here
    Seats s(limits);
    s.dial("192.0.2.7:1");     // 0: a device that came alone
    s.dial("198.51.100.1:1");  // 1: a stranger's network, three seats
    s.dial("198.51.100.2:1");  // 2
    s.dial("198.51.100.3:1");  // 3
    struct Case {
        const char* source;
        Idx shut;
    } cases[] = {
        {"203.0.113.9:1", {1}},      // 4, the pool full: the flood's longest waiter goes
        {"198.51.100.4:1", {1, 2}},  // 5
        {"198.51.100.5:1", {1, 2, 3}},
        {"233.252.0.1:1", {1, 2, 3, 5}},
        // Every network down to one seat: the longest waiter of all goes, the device at last.
        {"233.252.1.1:1", {0, 1, 2, 3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_TRUE(s.dial(c.source).seat);
        EXPECT_EQ(s.shut(), c.shut);
    }
    EXPECT_EQ(s.adm->taken_over(), 5u);
    EXPECT_EQ(s.adm->unproven(), 4u);
    s.conns.clear();
    EXPECT_EQ(s.adm->unproven(), 0u);
    EXPECT_EQ(s.adm->unproven_from_network(at("198.51.100.9:1")), 0u);
}

std::string v4(int a, int b, int c, int d, int port = 1) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
           std::to_string(d) + ":" + std::to_string(port);
}

// A full pool of strangers that never send a byte, one in each of 64 networks, and then
// newcomers redialling (from those networks or from ever new ones) far faster than a
// device proves its key: how far a connection got decides across the whole pool, so the
// strangers churn among themselves and the device, from its hello on, keeps its seat
// until it proves. Newcomers each fresh when the next comes count as having spoken, but
// they have said nothing and go before the device: at any rate. Newcomers that do talk
// (a byte each) stand level with a device that has only sent its hello; once the idle
// holders are gone, the longest waiter of them goes, which is the device: it keeps its
// seat only if it upgrades before that many newcomers came (64 at 1,000 a second).
TEST(RelayAdmission, IdleHoldersFromEveryNetworkLeaveAProvingDeviceItsSeat) {
    struct Case {
        const char* what;
        bool fresh_networks;  // the newcomers' networks are new ones each time
        Progress device_gets_to;
        Duration proves_after;
        Duration step = 3333us;  // between newcomers: 300 a second
        Duration upgraded_at = 30ms;
        bool talking = false;  // each newcomer sends a byte with its handshake
        bool keeps = true;
    } cases[] = {
        {"holders redial from their networks, the device upgraded, proves in 1 s", false,
         Progress::upgraded, 1s},
        {"from fresh networks, upgraded, 1 s", true, Progress::upgraded, 1s},
        {"from their networks, challenged, 1 s", false, Progress::challenged, 1s},
        {"from fresh networks, challenged, 1 s", true, Progress::challenged, 1s},
        {"from fresh networks, challenged, 400 ms", true, Progress::challenged, 400ms},
        {"1,300 a second from fresh networks, upgraded at 100 ms", true, Progress::challenged, 1s,
         769us, 100ms},
        {"5,000 a second from fresh networks, upgraded at 100 ms", true, Progress::challenged, 1s,
         200us, 100ms},
        {"1,000 talking a second, upgraded at 30 ms", true, Progress::challenged, 1s, 1ms, 30ms,
         true},
        {"1,000 talking a second, upgraded at 100 ms: it loses its seat", true,
         Progress::challenged, 1s, 1ms, 100ms, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayAdmissionLimits limits;  // the server's own: 64 seats, a hold of 2 s
        Seats s(limits);
        s.step = 3333us;
        for (int i = 0; i < 64; ++i) s.dial(v4(10, 0, i, 1).c_str());
        ASSERT_EQ(s.adm->unproven(), 64u);

        s.step = c.step;
        Conn& device = s.dial("192.0.2.7:1");
        ASSERT_TRUE(device.seat);
        const Instant accepted = s.clock->now();
        // Its hello with the handshake, its request a round trip later, its registration
        // right after the upgrade, then its proof.
        struct Mark {
            Duration at;
            Progress p;
        } marks[] = {{1ms, Progress::spoke},
                     {c.upgraded_at, Progress::upgraded},
                     {c.upgraded_at + 30ms, c.device_gets_to}};
        size_t next_mark = 0;
        int newcomers = 0;
        bool taken = false;
        while (s.clock->now() - accepted < c.proves_after) {
            const int k = newcomers++;
            const std::string from = c.fresh_networks ? v4(11 + k / 250, k % 250, 0, 1)
                                                      : v4(10, 0, k % 64, 2 + k / 64 % 200, 1 + k);
            ASSERT_TRUE(s.dial(from.c_str(), c.talking ? "\x16" : nullptr).seat);
            while (next_mark < std::size(marks) &&
                   s.clock->now() - accepted >= marks[next_mark].at) {
                if (marks[next_mark].p == Progress::spoke) {
                    ASSERT_EQ(::send(device.theirs, "\x16", 1, 0), 1);
                } else if (marks[next_mark].p <= c.device_gets_to) {
                    device.seat->advance(marks[next_mark].p);
                }
                ++next_mark;
            }
            taken = taken || device.seat->taken_over();
            if (c.keeps) {
                ASSERT_FALSE(taken) << "after " << newcomers << " newcomers";
            }
            s.prune(&device);
        }
        EXPECT_GE(newcomers, 100);
        EXPECT_GE(s.adm->taken_over(), uint64_t(newcomers));  // each newcomer took a seat
        EXPECT_EQ(taken, !c.keeps);
        EXPECT_EQ(device.seat->prove(), c.keeps);
        EXPECT_EQ(device.shut(), !c.keeps);
        EXPECT_EQ(s.adm->proven(), c.keeps ? 1u : 0u);
    }
}

// A pool held by newcomers that each send one byte, a thousand a second from 400 /24s
// (one seat a network at most), and a device among them. Bytes alone make a newcomer
// stand level with a device that has only sent its hello: that device is the longest
// waiter once 63 came after it, and its socket is shut once as many again took seats
// after that, unless it proved before. A device past its TLS handshake is further along
// than every one of them and keeps its seat until it proves, however long its upgrade
// takes. Each row is tried eight times, its hello and
// the end of its handshake a little later each time.
TEST(RelayAdmission, ADevicePastItsTlsHandshakeOutlastsOneByteNewcomers) {
    struct Case {
        const char* what;
        bool handshake;  // the device's TLS handshake ends a round trip after its hello
        Duration upgraded_at;
        bool keeps;
    } cases[] = {
        {"past its handshake, upgraded at 30 ms", true, 30ms, true},
        {"past its handshake, upgraded at 100 ms", true, 100ms, true},
        {"past its handshake, upgraded at 400 ms", true, 400ms, true},
        {"only its hello, upgraded at 30 ms", false, 30ms, true},
        {"only its hello, upgraded at 200 ms: it loses its seat", false, 200ms, false},
    };
    constexpr Duration kNewcomerEvery = 1ms;
    for (const auto& c : cases) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            SCOPED_TRACE(std::string(c.what) + ", try " + std::to_string(attempt + 1));
            RelayAdmissionLimits limits;  // the server's own: 64 seats, a hold of 2 s
            Seats s(limits);
            int k = 0;
            auto newcomer = [&] {
                const int i = k++;
                const int net = i % 400;
                s.dial(v4(12, net / 200, net % 200, 1 + i / 400 % 250, 1 + i).c_str(), "\x16");
            };
            for (int i = 0; i < 64; ++i) {
                s.clock->advance(kNewcomerEvery);
                newcomer();
            }
            ASSERT_EQ(s.adm->unproven(), 64u);

            // Its hello comes with its accept or just after, before the next newcomer;
            // its request at its upgrade time, its registration with it, and its proof
            // a round trip after the challenge.
            const Duration hello_at = 100us * attempt;
            Conn& device = s.dial("192.0.2.7:1", attempt == 0 ? "\x16" : nullptr);
            ASSERT_TRUE(device.seat);
            struct Mark {
                Duration at;
                Progress p;
            } marks[] = {{hello_at, Progress::spoke},
                         {hello_at + 1ms + 250us * attempt, Progress::handshaken},
                         {c.upgraded_at, Progress::upgraded},
                         {c.upgraded_at + 1ms, Progress::challenged}};
            const Duration proves_at = c.upgraded_at + 30ms;
            Duration since{}, next_newcomer = kNewcomerEvery;
            size_t next = attempt == 0 ? 1 : 0;
            bool taken = false;
            while (since < proves_at) {
                // The next thing to happen: a step of the device's or a newcomer.
                Duration to = std::min(next_newcomer, proves_at);
                if (next < std::size(marks)) to = std::min(to, marks[next].at);
                s.clock->advance(to - since);
                since = to;
                for (; next < std::size(marks) && since >= marks[next].at; ++next) {
                    if (marks[next].p == Progress::spoke) {
                        ASSERT_EQ(::send(device.theirs, "\x16", 1, 0), 1);
                    } else if (marks[next].p != Progress::handshaken || c.handshake) {
                        device.seat->advance(marks[next].p);
                    }
                }
                if (since < next_newcomer) continue;
                next_newcomer += kNewcomerEvery;
                newcomer();
                taken = taken || device.seat->taken_over();
                s.prune(&device);
            }
            EXPECT_GE(s.adm->taken_over(), uint64_t(k - 64));  // each newcomer took a seat
            EXPECT_EQ(taken, !c.keeps);
            EXPECT_EQ(device.seat->prove(), c.keeps);
            EXPECT_EQ(device.shut(), !c.keeps);
        }
    }
}

// What the network rule protects, kept: a flood from four networks that talks (one byte
// each, as a hello) cannot take the seat of a device in the moment between its accept and
// its hello; a connection that stays silent beyond that moment goes before the talkers.
TEST(RelayAdmission, ATalkingFloodFromFourNetworksLeavesAJustAcceptedDeviceItsSeat) {
    struct Case {
        const char* what;
        Duration hello_after;  // from its accept; none: it never speaks
        bool keeps;
    } cases[] = {
        {"its hello right away", 0ms, true},
        {"its hello a little later", 30ms, true},
        {"silent beyond the first moments", 200ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayAdmissionLimits limits;
        ASSERT_LT(30ms, limits.fresh);
        ASSERT_GT(200ms, limits.fresh);
        Seats s(limits);
        s.step = 1ms;  // a thousand a second
        int k = 0;
        auto talker = [&] {
            const int i = k++;
            return v4(198, 51, 100 + i % 4, 1 + i / 4 % 250, 1 + i);
        };
        for (int i = 0; i < 64; ++i) s.dial(talker().c_str(), "\x16");
        ASSERT_EQ(s.adm->unproven(), 64u);

        Conn& device = s.dial("192.0.2.7:1");
        ASSERT_TRUE(device.seat);
        const Instant accepted = s.clock->now();
        bool spoke = false, taken = false;
        while (s.clock->now() - accepted < 400ms) {
            if (!spoke && s.clock->now() - accepted >= c.hello_after) {
                // Its socket may be shut down already.
                (void)::send(device.theirs, "\x16", 1, MSG_NOSIGNAL);
                spoke = true;
            }
            s.dial(talker().c_str(), "\x16");
            taken = taken || device.seat->taken_over();
            s.prune(&device);
        }
        EXPECT_EQ(taken, !c.keeps);
        if (c.keeps) {
            device.seat->advance(Progress::upgraded);
            device.seat->advance(Progress::challenged);
            EXPECT_TRUE(device.seat->prove());
        }
    }
}

}  // namespace
}  // namespace vq::wg
