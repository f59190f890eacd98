// The relay stream of one TCP 443 connection: arbitrary bytes, split into arbitrary
// reads, through dispatch_all against a forwarding table where other keys are
// registered. Some inputs first register the connection properly (a registration,
// the relay's challenge, the proof), so send and touch frames reach the table.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vq/common/clock.h"
#include "wireguard/noise/crypto.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_forwarding.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/relay/relay_tls_server.h"
#include "wireguard/udp_socket.h"

namespace wg = vq::wg;
namespace relay = vq::wg::relay;

namespace {

vq::Key32 key(uint8_t seed) {
    vq::Key32 k{};
    k.fill(seed);
    return k;
}

struct World {
    std::shared_ptr<vq::FakeClock> clock = std::make_shared<vq::FakeClock>();
    vq::Key32 a_priv = key(1), relay_priv = key(2);
    vq::Key32 a = wg::noise::x25519_public_from_private(a_priv);
    vq::Key32 b = wg::noise::x25519_public_from_private(key(3));
    wg::RelayTlsShared shared;
    wg::FrameReceiver b_rx;

    World() {
        shared.table_mu = std::make_shared<vq::Mutex>();
        shared.table = std::make_shared<wg::RelayForwarding>();
        shared.socket = *wg::UdpSocket::bind_v4(0);
        shared.log = [](const std::string&) {};
        shared.clock = clock;
        shared.table->set_static_key(relay_priv, clock->now());
        wg::RelayAllowlist list;
        list.own = {a, b};
        shared.table->set_allowlist(list);
        auto [tx, rx] = wg::BoundedChannel<std::vector<uint8_t>>::create(8);
        b_rx = std::move(rx);
        shared.table->register_tcp(b, 1, std::move(tx), clock->now());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    if (size < 2) return 0;
    uint8_t ctl = data[0];
    size_t step = size_t(data[1]) * 64 + 1;
    std::span<const uint8_t> input(data + 2, size - 2);

    auto [tx, rx] = wg::BoundedChannel<std::vector<uint8_t>>::create(1024);
    wg::RelayStreamConn conn{uint64_t{1000} + ctl, std::nullopt, tx};
    std::vector<uint8_t> buf;
    if (ctl & 1) {
        auto reg = relay::registration_frame(relay::Key(w.a));
        buf.assign(reg.begin(), reg.end());
        (void)wg::dispatch_all(buf, conn, w.shared);
        std::vector<uint8_t> challenge;
        if (rx.try_recv(challenge) == wg::FrameReceiver::Status::Item) {
            relay::RegistrationProver prover(w.a_priv);
            if (auto proof = prover.answer(challenge)) {
                buf.assign(proof->begin(), proof->end());
                (void)wg::dispatch_all(buf, conn, w.shared);
                if (conn.registration != w.a) __builtin_trap();
            }
        }
    }
    bool oversized = false;
    for (size_t at = 0; at < input.size() && !oversized; at += step) {
        size_t n = std::min(step, input.size() - at);
        buf.insert(buf.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                   input.begin() + static_cast<std::ptrdiff_t>(at + n));
        oversized = wg::dispatch_all(buf, conn, w.shared);
        // Whole frames are consumed: what is left is one incomplete frame at most.
        if (!oversized && buf.size() >= relay::kHeaderLen &&
            buf.size() >= relay::kHeaderLen + relay::frame_body_len(buf))
            __builtin_trap();
    }
    // Only a proven key registers.
    if (conn.registration && *conn.registration != w.a) __builtin_trap();
    std::vector<uint8_t> f;
    while (w.b_rx.try_recv(f) == wg::FrameReceiver::Status::Item) {
    }
    if (conn.registration) {
        vq::MutexLock g(*w.shared.table_mu);
        w.shared.table->remove_tcp(*conn.registration, conn.id);
    }
    w.clock->advance(std::chrono::seconds(ctl >> 4));
    return 0;
}
