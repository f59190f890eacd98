// The TCP 443 relay's way in, driven as strangers and devices would drive it:
// connections admitted from a few addresses, each one's request head collected from
// reads of any size, its upgrade token, then stream bytes dispatched against a real
// forwarding table (some of them a real registration answered with a proof the input
// may spoil), with the proof deadline and the seats judged after every step as the
// connection thread judges them. Seat counts never pass their limits and come back to
// nothing when every connection is gone; only a connection holding a proven key enters,
// and a keyless one never outlives its deadline.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vq/common/clock.h"
#include "wireguard/channel.h"
#include "wireguard/noise/crypto.h"
#include "wireguard/relay/http_upgrade.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_admission.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/relay/relay_tls_server.h"

namespace wg = vq::wg;
namespace relay = vq::wg::relay;
namespace http = vq::wg::http;
using vq::net::SockAddr;

namespace {

constexpr wg::RelayAdmissionLimits kLimits{3, 5, 2};
constexpr auto kDeadline = std::chrono::seconds(5);

vq::Key32 key(uint8_t seed) {
    vq::Key32 k{};
    k.fill(seed);
    return k;
}

struct World {
    std::shared_ptr<vq::FakeClock> clock = std::make_shared<vq::FakeClock>();
    wg::RelayTlsShared shared;
    vq::Key32 a_priv = key(1), relay_priv = key(2);
    vq::Key32 a = wg::noise::x25519_public_from_private(a_priv);

    World() {
        shared.table_mu = std::make_shared<vq::Mutex>();
        shared.table = std::make_shared<wg::RelayForwarding>();
        shared.socket = *wg::UdpSocket::bind_v4(0);
        shared.log = [](const std::string&) {};
        shared.clock = clock;
        shared.table->set_static_key(relay_priv, clock->now());
        wg::RelayAllowlist list;
        list.own = {a};
        shared.table->set_allowlist(list);
    }
};

struct Conn {
    std::shared_ptr<wg::RelayAdmission::Slot> slot;
    SockAddr source;
    http::HeadCollector head;
    bool upgraded = false;
    bool ended = false;
    std::vector<uint8_t> buf;
    wg::RelayStreamConn stream;
    wg::FrameReceiver outbound;
    std::optional<wg::ProofWait> proof;
    vq::Instant upgraded_at{};
};

void check_seats(const wg::RelayAdmission& adm, const std::vector<std::unique_ptr<Conn>>& conns) {
    if (adm.proven() > kLimits.proven || adm.unproven() > kLimits.unproven) __builtin_trap();
    for (const auto& c : conns)
        if (adm.unproven_from(c->source) > kLimits.per_source) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    const SockAddr sources[] = {*SockAddr::parse("127.0.0.1:1"), *SockAddr::parse("127.0.0.1:2"),
                                *SockAddr::parse("10.0.0.7:9"), *SockAddr::parse("[::1]:9"),
                                *SockAddr::parse("[::ffff:10.0.0.7]:9")};
    auto admission = wg::RelayAdmission::create(kLimits);
    std::vector<std::unique_ptr<Conn>> conns;
    uint64_t next_id = 1;

    // A connection's verdict after a step, as the stream loop reaches it.
    auto judge = [&](Conn& c) {
        if (!c.proof || c.ended) return;
        vq::Instant now = w.clock->now();
        auto v = c.proof->check(c.stream.registration.has_value(), now);
        if (v == wg::ProofWait::Verdict::entered && !c.stream.registration) __builtin_trap();
        if (v == wg::ProofWait::Verdict::no_proof && now - c.upgraded_at < kDeadline)
            __builtin_trap();
        if (v == wg::ProofWait::Verdict::waiting && now - c.upgraded_at >= kDeadline)
            __builtin_trap();
        if (wg::ProofWait::ends(v)) c.ended = true;
    };
    auto end = [&](Conn& c) {
        if (c.stream.registration) {
            vq::MutexLock g(*w.shared.table_mu);
            w.shared.table->remove_tcp(*c.stream.registration, c.stream.id);
        }
        c.slot.reset();
    };

    size_t at = 0;
    auto take = [&](size_t n) {
        std::span<const uint8_t> s(data + at, std::min(n, size - at));
        at += s.size();
        return s;
    };
    while (at + 2 <= size) {
        const uint8_t op = data[at++];
        const uint8_t arg = data[at++];
        Conn* c = conns.empty() ? nullptr : conns[arg % conns.size()].get();
        switch (op % 5) {
            case 0: {  // a new connection
                auto seat = admission->admit(sources[arg % 5]);
                if (!seat) break;
                auto conn = std::make_unique<Conn>();
                conn->slot = std::make_shared<wg::RelayAdmission::Slot>(std::move(*seat));
                conn->source = sources[arg % 5];
                auto [tx, rx] = wg::BoundedChannel<std::vector<uint8_t>>::create(64);
                conn->stream = wg::RelayStreamConn{next_id++, std::nullopt, tx};
                conn->outbound = std::move(rx);
                conns.push_back(std::move(conn));
                break;
            }
            case 1: {  // bytes from the client, read `arg` at a time
                if (!c || c->ended) break;
                auto bytes = take(size_t(arg) + 1);
                if (!c->upgraded) {
                    auto st = c->head.feed(bytes);
                    if (st == http::HeadCollector::State::TooLarge) {
                        c->ended = true;
                    } else if (st == http::HeadCollector::State::Complete) {
                        std::string token = http::upgrade_token(c->head.head());
                        if (token.empty()) {
                            c->ended = true;  // the 404 page
                            break;
                        }
                        c->upgraded = true;
                        c->upgraded_at = w.clock->now();
                        c->proof.emplace(c->slot, c->upgraded_at, kDeadline);
                        c->buf = c->head.take_rest();
                        if (wg::dispatch_all(c->buf, c->stream, w.shared)) c->ended = true;
                    }
                } else {
                    c->buf.insert(c->buf.end(), bytes.begin(), bytes.end());
                    if (wg::dispatch_all(c->buf, c->stream, w.shared)) c->ended = true;
                }
                judge(*c);
                break;
            }
            case 2:  // time passes; every stream looks again
                w.clock->advance(std::chrono::milliseconds(arg) * 50);
                for (auto& conn : conns) judge(*conn);
                break;
            case 3: {  // a device's registration, its proof spoiled when `arg` is odd
                if (!c || !c->upgraded || c->ended) break;
                auto reg = relay::registration_frame(relay::Key(w.a));
                std::vector<uint8_t> frame(reg.begin(), reg.end());
                if (wg::dispatch_all(frame, c->stream, w.shared)) __builtin_trap();
                std::vector<uint8_t> challenge;
                if (c->outbound.recv_timeout(challenge, std::chrono::milliseconds(0)) !=
                    wg::FrameReceiver::Status::Item)
                    break;  // the challenge rate was spent
                relay::RegistrationProver prover(w.a_priv);
                auto proof = prover.answer(challenge);
                if (!proof) __builtin_trap();
                std::vector<uint8_t> answer(proof->begin(), proof->end());
                if (arg & 1) answer[answer.size() - 1 - (arg >> 1) % 32] ^= 0x5a;
                if (wg::dispatch_all(answer, c->stream, w.shared)) __builtin_trap();
                if ((arg & 1) && c->stream.registration && !c->proof->proven()) __builtin_trap();
                judge(*c);
                break;
            }
            case 4:  // the client goes
                if (!c) break;
                end(*c);
                conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(arg % conns.size()));
                break;
        }
        // A connection the server would close gives its seat back.
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->ended) {
                end(**it);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        check_seats(*admission, conns);
    }
    for (auto& c : conns) end(*c);
    conns.clear();
    if (admission->proven() != 0 || admission->unproven() != 0) __builtin_trap();
    return 0;
}
