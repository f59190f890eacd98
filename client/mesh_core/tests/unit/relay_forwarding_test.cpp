// The relay forwarding table and the proven registration in front of it. Real loopback
// sockets stand for the relay's clients; time is passed in.
#include "wireguard/relay/relay_forwarding.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>

#include "data_plane/rig.h"
#include "testutil.h"
#include "wireguard/noise/crypto.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"

namespace vq::wg {
namespace {

using namespace std::chrono_literals;
using rig::Endpoint;
using rig::random_key;
using Bytes = std::vector<uint8_t>;

const Instant kT0 = Instant(std::chrono::hours(1));

Bytes bytes(std::initializer_list<uint8_t> b) {
    return Bytes(b);
}

Bytes recv_frame_of(const Key32& from, const Bytes& payload) {
    return relay::recv_frame(relay::Key(from), payload);
}

class Forwarding : public ::testing::Test {
  protected:
    Forwarding() {
        if (sodium_init() < 0) std::abort();
        own_priv_ = random_key();
        own_ = noise::x25519_public_from_private(own_priv_);
        auto [tx, rx] = BoundedChannel<Bytes>::create(4);
        local_rx_ = std::move(rx);
        fwd_.set_local(own_, std::move(tx));
        fwd_.set_static_key(own_priv_, kT0);
    }

    // Grants that name A and B as own devices with this relay, and device G with {A}.
    RelayAllowlist list() const {
        RelayAllowlist l;
        l.own = {own_, a_, b_};
        l.grants[g_] = {a_};
        return l;
    }

    SockAddr addr(uint16_t port) const { return SockAddr::v4(0x7F000001, port); }

    std::optional<Bytes> local_frame() {
        Bytes f;
        if (local_rx_.recv_timeout(f, 0ms) != FrameReceiver::Status::Item) return std::nullopt;
        return f;
    }

    Key32 own_priv_, own_;
    Key32 a_ = random_key(), b_ = random_key(), g_ = random_key(), x_ = random_key();
    RelayForwarding fwd_;
    FrameReceiver local_rx_;
    Endpoint relay_sock_;
};

TEST_F(Forwarding, NothingRegistersOrMovesBeforeTheFirstAllowlist) {
    auto [tx, rx] = BoundedChannel<Bytes>::create(4);
    EXPECT_FALSE(fwd_.register_udp(a_, addr(1000), kT0));
    EXPECT_FALSE(fwd_.register_tcp(a_, 7, std::move(tx), kT0));
    EXPECT_FALSE(fwd_.forward(a_, b_, bytes({1}), *relay_sock_.s));
    EXPECT_FALSE(fwd_.forward(a_, own_, bytes({1}), *relay_sock_.s));
    EXPECT_EQ(fwd_.denied_sends(), 2u);
    EXPECT_EQ(fwd_.registered(), 0u);
}

TEST_F(Forwarding, AllowRuleIsOrderedAndSymmetric) {
    RelayAllowlist l = list();
    struct Case {
        const char* name;
        Key32 from, to;
        bool allowed;
    } cases[] = {
        {"own to own", a_, b_, true},          {"own to own, reverse", b_, a_, true},
        {"grant to its peer", g_, a_, true},   {"peer to its grant", a_, g_, true},
        {"grant to other own", g_, b_, false}, {"other own to grant", b_, g_, false},
        {"unlisted to own", x_, a_, false},    {"own to unlisted", a_, x_, false},
    };
    for (const auto& c : cases) EXPECT_EQ(allows(l, c.from, c.to), c.allowed) << c.name;
}

TEST_F(Forwarding, KeyTestSearchesOwnGrantDevicesAndEveryPeerSet) {
    RelayAllowlist l;
    Key32 peer_only = random_key(), in_second_set = random_key(), device = random_key();
    l.grants[random_key()] = {peer_only};
    l.grants[device] = {random_key(), in_second_set};
    l.own = {a_};
    fwd_.set_allowlist(l);
    struct Case {
        const char* name;
        Key32 key;
        bool allowed;
    } cases[] = {
        {"own", a_, true},
        {"grant device", device, true},
        {"peer of one grant only", peer_only, true},
        {"peer in a later set", in_second_set, true},
        {"unlisted", x_, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fwd_.key_allowed(c.key), c.allowed) << c.name;
        EXPECT_EQ(fwd_.register_udp(c.key, addr(2000), kT0), c.allowed) << c.name;
    }
}

TEST_F(Forwarding, SetAllowlistReportsChangesAndPrunesUnlistedKeys) {
    EXPECT_TRUE(fwd_.set_allowlist(list()));
    ASSERT_TRUE(fwd_.register_udp(a_, addr(1001), kT0));
    ASSERT_TRUE(fwd_.register_udp(g_, addr(1002), kT0));
    auto [tx, rx] = BoundedChannel<Bytes>::create(4);
    ASSERT_TRUE(fwd_.register_tcp(b_, 9, std::move(tx), kT0));

    EXPECT_FALSE(fwd_.set_allowlist(list()));  // equal: unchanged, nothing pruned
    EXPECT_EQ(fwd_.registered(), 3u);

    RelayAllowlist smaller;
    smaller.own = {own_, a_};
    EXPECT_TRUE(fwd_.set_allowlist(smaller));
    EXPECT_NE(fwd_.entry(a_), nullptr);
    EXPECT_EQ(fwd_.entry(b_), nullptr);
    EXPECT_EQ(fwd_.entry(g_), nullptr);
    EXPECT_FALSE(fwd_.key_for_addr(addr(1002)));  // the UDP sink's address went with it
    EXPECT_EQ(fwd_.key_for_addr(addr(1001)), a_);

    RelayAllowlist empty;
    EXPECT_TRUE(fwd_.set_allowlist(empty));
    EXPECT_TRUE(fwd_.allowlist().has_value());  // an empty list is a list
    EXPECT_EQ(fwd_.registered(), 0u);
}

TEST_F(Forwarding, ForwardBuildsReceiveFramesForUdpTcpAndTheDeviceItself) {
    fwd_.set_allowlist(list());
    Endpoint b_sock;
    ASSERT_TRUE(fwd_.register_udp(b_, b_sock.addr(), kT0));
    auto [tx, rx] = BoundedChannel<Bytes>::create(4);
    ASSERT_TRUE(fwd_.register_tcp(g_, 5, std::move(tx), kT0));

    Bytes payload = {1, 2, 3};
    EXPECT_TRUE(fwd_.forward(a_, b_, payload, *relay_sock_.s));
    EXPECT_TRUE(fwd_.forward(a_, g_, payload, *relay_sock_.s));
    Bytes got;
    ASSERT_EQ(rx.recv_timeout(got, 0ms), FrameReceiver::Status::Item);
    EXPECT_EQ(got, recv_frame_of(a_, payload));

    // A frame for this device's own key goes to the local channel, even with a sink.
    ASSERT_TRUE(fwd_.register_udp(own_, addr(3000), kT0));
    EXPECT_TRUE(fwd_.forward(a_, own_, payload, *relay_sock_.s));
    EXPECT_EQ(local_frame(), recv_frame_of(a_, payload));

    // Unregistered destinations are dropped without a count.
    RelayAllowlist l = list();
    Key32 unregistered = random_key();
    l.own.insert(unregistered);
    fwd_.set_allowlist(l);
    EXPECT_FALSE(fwd_.forward(a_, unregistered, payload, *relay_sock_.s));
    EXPECT_EQ(fwd_.denied_sends(), 0u);
    EXPECT_FALSE(fwd_.forward(g_, b_, payload, *relay_sock_.s));
    EXPECT_EQ(fwd_.take_denied_sends(), 1u);
    EXPECT_EQ(fwd_.denied_sends(), 0u);
}

TEST_F(Forwarding, UdpForwardSendsTheReceiveFrameToTheSinkAddress) {
    fwd_.set_allowlist(list());
    Endpoint b_sock;
    ASSERT_TRUE(fwd_.register_udp(b_, b_sock.addr(), kT0));
    Bytes payload(148, 0x42);
    ASSERT_TRUE(fwd_.forward(a_, b_, payload, *relay_sock_.s));
    std::vector<Bytes> got;
    ASSERT_TRUE(vq::test::wait_until([&] {
        for (auto& d : b_sock.drain()) got.push_back(std::move(d));
        return !got.empty();
    }));
    EXPECT_EQ(got.front(), recv_frame_of(a_, payload));
}

TEST_F(Forwarding, RegistrationMovesBetweenTransports) {
    fwd_.set_allowlist(list());
    ASSERT_TRUE(fwd_.register_udp(a_, addr(1000), kT0));
    auto [tx, rx] = BoundedChannel<Bytes>::create(4);
    ASSERT_TRUE(fwd_.register_tcp(a_, 1, tx, kT0));
    EXPECT_FALSE(fwd_.key_for_addr(addr(1000)));  // a send from X is now unregistered

    // The key registers again over connection 2; connection 1 closing leaves it.
    ASSERT_TRUE(fwd_.register_tcp(a_, 2, tx, kT0));
    fwd_.remove_tcp(a_, 1);
    ASSERT_NE(fwd_.entry(a_), nullptr);
    EXPECT_EQ(std::get<TcpSink>(fwd_.entry(a_)->sink).conn_id, 2u);
    fwd_.remove_tcp(a_, 2);
    EXPECT_EQ(fwd_.entry(a_), nullptr);

    // An address taken over by another key no longer names the first.
    ASSERT_TRUE(fwd_.register_udp(a_, addr(1000), kT0));
    ASSERT_TRUE(fwd_.register_udp(b_, addr(1000), kT0));
    EXPECT_EQ(fwd_.key_for_addr(addr(1000)), b_);
    ASSERT_TRUE(fwd_.register_udp(a_, addr(1001), kT0));  // moving a_ evicts 1000's entry
    EXPECT_FALSE(fwd_.key_for_addr(addr(1000)));
}

TEST_F(Forwarding, SweepForgetsOnlyWhatIsIdleStrictlyLongerThanTheLimit) {
    fwd_.set_allowlist(list());
    ASSERT_TRUE(fwd_.register_udp(a_, addr(1000), kT0));
    ASSERT_TRUE(fwd_.register_udp(b_, addr(1001), kT0 + 1s));
    fwd_.touch_udp(addr(1001), kT0 + 1s);
    // Forwarding does not count as hearing from the destination.
    fwd_.forward(b_, a_, bytes({9}), *relay_sock_.s);

    fwd_.sweep(kT0 + 121s, 120s);
    EXPECT_EQ(fwd_.entry(a_), nullptr);
    EXPECT_FALSE(fwd_.key_for_addr(addr(1000)));
    ASSERT_NE(fwd_.entry(b_), nullptr);  // heard of exactly 120 s ago
    fwd_.touch_udp(addr(1001), kT0 + 200s);
    fwd_.sweep(kT0 + 320s, 120s);
    EXPECT_NE(fwd_.entry(b_), nullptr);
    fwd_.sweep(kT0 + 320s + 1ms, 120s);
    EXPECT_EQ(fwd_.entry(b_), nullptr);
}

TEST_F(Forwarding, SendFromSelfNeedsARegisteredAndPairedDestination) {
    RelayAllowlist l;
    l.own = {own_, a_};
    l.grants[g_] = {a_};
    fwd_.set_allowlist(l);
    EXPECT_FALSE(fwd_.send_from_self(a_, bytes({1}), *relay_sock_.s));
    EXPECT_EQ(fwd_.denied_sends(), 0u);

    auto [tx, rx] = BoundedChannel<Bytes>::create(4);
    ASSERT_TRUE(fwd_.register_tcp(g_, 3, std::move(tx), kT0));
    EXPECT_FALSE(fwd_.send_from_self(g_, bytes({1}), *relay_sock_.s));  // G pairs only with A
    EXPECT_EQ(fwd_.denied_sends(), 1u);

    auto [tx2, rx2] = BoundedChannel<Bytes>::create(4);
    ASSERT_TRUE(fwd_.register_tcp(a_, 4, std::move(tx2), kT0));
    EXPECT_TRUE(fwd_.send_from_self(a_, bytes({7}), *relay_sock_.s));
    Bytes got;
    ASSERT_EQ(rx2.recv_timeout(got, 0ms), FrameReceiver::Status::Item);
    EXPECT_EQ(got, recv_frame_of(own_, bytes({7})));
}

// ---------------------------------------------------------------------------------
// Proven registration.

class Registration : public Forwarding {
  protected:
    Registration() {
        a_priv_ = random_key();
        a_ = noise::x25519_public_from_private(a_priv_);
        fwd_.set_allowlist(list());
    }

    // The whole exchange as a client holding `priv` runs it from `source`.
    bool register_from(const Key32& priv, const SockAddr& source, Instant now) {
        relay::RegistrationProver prover(priv);
        auto ch = fwd_.registration_challenge(prover.public_key(), source, now);
        if (!ch) return false;
        auto proof = prover.answer(*ch);
        return proof && fwd_.register_proven_udp(*proof, source, now);
    }

    const UdpSink* udp_sink(const Key32& key) {
        auto* e = fwd_.entry(key);
        return e ? std::get_if<UdpSink>(&e->sink) : nullptr;
    }

    Key32 a_priv_;
};

TEST_F(Registration, ChallengeAndProofRegisterTheSource) {
    auto ch = fwd_.registration_challenge(a_, addr(4000), kT0);
    ASSERT_TRUE(ch);
    EXPECT_TRUE(relay::is_challenge(*ch));
    Key32 relay_key;
    std::copy_n(ch->begin() + relay::kHeaderLen, 32, relay_key.begin());
    EXPECT_EQ(relay_key, own_);  // the relay makes its static key known in-band

    relay::RegistrationProver prover(a_priv_);
    auto proof = prover.answer(*ch);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(relay::is_proof(*proof));
    EXPECT_TRUE(fwd_.register_proven_udp(*proof, addr(4000), kT0 + 1s));
    ASSERT_NE(udp_sink(a_), nullptr);
    EXPECT_EQ(udp_sink(a_)->addr, addr(4000));
    EXPECT_EQ(fwd_.key_for_addr(addr(4000)), a_);
}

TEST_F(Registration, AttacksLeaveTheVictimWhereItIs) {
    ASSERT_TRUE(register_from(a_priv_, addr(4000), kT0));
    relay::RegistrationProver victim(a_priv_);
    const SockAddr attacker = addr(6666);

    // A cookie fetched for the victim's key to the attacker's own address.
    auto ch = fwd_.registration_challenge(a_, attacker, kT0);
    ASSERT_TRUE(ch);
    Key32 mallory = random_key();
    relay::RegistrationProver wrong_key(mallory);
    auto forged = *wrong_key.answer(*ch);
    std::copy(a_.begin(), a_.end(), forged.begin() + relay::kHeaderLen);  // claims the victim

    auto seen = *victim.answer(*fwd_.registration_challenge(a_, addr(4000), kT0));
    auto expired_ch = fwd_.registration_challenge(a_, attacker, kT0);
    auto expired = *victim.answer(*expired_ch);

    relay::Proof garbage = forged;
    garbage.back() ^= 1;
    struct Case {
        const char* name;
        relay::Proof proof;
        SockAddr source;
        Instant at;
    } cases[] = {
        {"forged MAC without the private key", forged, attacker, kT0},
        {"flipped bit", garbage, attacker, kT0},
        {"victim's proof replayed from another source", seen, attacker, kT0 + 1s},
        {"victim's proof replayed from another port", seen, addr(4001), kT0 + 1s},
        {"cookie older than two secret lifetimes", expired, attacker, kT0 + 241s},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(fwd_.register_proven_udp(c.proof, c.source, c.at)) << c.name;
        ASSERT_NE(udp_sink(a_), nullptr) << c.name;
        EXPECT_EQ(udp_sink(a_)->addr, addr(4000)) << c.name;
        EXPECT_FALSE(fwd_.key_for_addr(c.source)) << c.name;
    }
}

TEST_F(Registration, CookieLivesAcrossOneRotationOnly) {
    relay::RegistrationProver prover(a_priv_);
    auto early = *prover.answer(*fwd_.registration_challenge(a_, addr(4000), kT0));
    EXPECT_TRUE(fwd_.register_proven_udp(early, addr(4000), kT0 + 130s));
    EXPECT_TRUE(fwd_.register_proven_udp(early, addr(4000), kT0 + 239s));
    EXPECT_FALSE(fwd_.register_proven_udp(early, addr(4000), kT0 + 240s));
}

TEST_F(Registration, UnlistedKeysGetNoAnswerAndCannotRegister) {
    Key32 x_priv = random_key();
    Key32 x_pub = noise::x25519_public_from_private(x_priv);
    EXPECT_FALSE(fwd_.registration_challenge(x_pub, addr(5000), kT0));

    // Even a proof built against a challenge issued while the key was listed fails
    // once the list no longer names it.
    RelayAllowlist l = list();
    l.own.insert(x_pub);
    fwd_.set_allowlist(l);
    relay::RegistrationProver prover(x_priv);
    auto proof = *prover.answer(*fwd_.registration_challenge(x_pub, addr(5000), kT0));
    fwd_.set_allowlist(list());
    EXPECT_FALSE(fwd_.register_proven_udp(proof, addr(5000), kT0));
    EXPECT_EQ(fwd_.entry(x_pub), nullptr);
}

TEST_F(Registration, TcpProofsAreBoundToTheirConnection) {
    relay::RegistrationProver prover(a_priv_);
    auto ch = fwd_.registration_challenge(a_, uint64_t{11}, kT0);
    ASSERT_TRUE(ch);
    auto proof = *prover.answer(*ch);
    auto [tx, rx] = BoundedChannel<Bytes>::create(4);
    EXPECT_FALSE(fwd_.register_proven_tcp(proof, 12, tx, kT0));
    // Nor does a UDP source stand in for the connection.
    EXPECT_FALSE(fwd_.register_proven_udp(proof, addr(11), kT0));
    EXPECT_TRUE(fwd_.register_proven_tcp(proof, 11, tx, kT0));
    ASSERT_NE(fwd_.entry(a_), nullptr);
    EXPECT_EQ(std::get<TcpSink>(fwd_.entry(a_)->sink).conn_id, 11u);
}

TEST_F(Registration, ChallengesAreRateLimited) {
    size_t answered = 0;
    for (int i = 0; i < 500; ++i)
        answered += fwd_.registration_challenge(a_, addr(uint16_t(7000 + i)), kT0).has_value();
    EXPECT_EQ(answered, 100u);
    answered = 0;
    for (int i = 0; i < 500; ++i)
        answered += fwd_.registration_challenge(a_, addr(uint16_t(7000 + i)), kT0 + 1s).has_value();
    EXPECT_EQ(answered, 50u);
}

TEST(RegistrationProver, RefusesMalformedChallengesAndLowOrderRelayKeys) {
    if (sodium_init() < 0) std::abort();
    relay::RegistrationProver prover(random_key());
    relay::Challenge ok{};
    ok[0] = relay::kChallenge;
    ok[4] = 48;
    Key32 relay_key = noise::x25519_public_from_private(random_key());
    std::copy(relay_key.begin(), relay_key.end(), ok.begin() + 5);
    EXPECT_TRUE(prover.answer(ok));

    Bytes longer(ok.begin(), ok.end());
    longer.push_back(0);
    relay::Challenge wrong_type = ok, wrong_len = ok, zero_key = ok;
    wrong_type[0] = relay::kReceive;
    wrong_len[4] = 49;
    std::fill(zero_key.begin() + 5, zero_key.begin() + 37, 0);
    EXPECT_FALSE(prover.answer(longer));
    EXPECT_FALSE(prover.answer(wrong_type));
    EXPECT_FALSE(prover.answer(wrong_len));
    EXPECT_FALSE(prover.answer(zero_key));
}

}  // namespace
}  // namespace vq::wg
