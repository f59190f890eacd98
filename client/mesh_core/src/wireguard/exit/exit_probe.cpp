#include "wireguard/exit/exit_probe.h"

#include <cstring>

#include "net64/net64.h"
#include "usernat/packet.h"
#include "vq/common/bytes.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

// Label form of the asked name: 7 "example" 3 "com" 0.
constexpr uint8_t kQueryName[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
constexpr uint16_t kProbeId = 0x1234;

bool wait_for_answer(std::future<void>& answered, std::chrono::milliseconds limit) {
    return answered.wait_for(limit) == std::future_status::ready;
}

}  // namespace

ExitProbe build_exit_probe(uint32_t source, uint32_t target) {
    static_assert(20 + 8 + 12 + sizeof kQueryName + 4 == kExitProbeLen);
    ExitProbe p{};
    uint8_t* ip = p.data();
    ip[0] = 0x45;
    store_be16(ip + 2, kExitProbeLen);
    store_be16(ip + 4, kProbeId);
    ip[8] = 64;
    ip[9] = 17;  // UDP
    store_be32(ip + 12, source);
    store_be32(ip + 16, target);
    store_be16(ip + 10, usernat::checksum_finish(usernat::checksum_add(0, {ip, 20})));

    uint8_t* udp = ip + 20;
    store_be16(udp, kExitProbeSourcePort);
    store_be16(udp + 2, 53);
    store_be16(udp + 4, kExitProbeLen - 20);  // the UDP checksum stays 0: none

    uint8_t* dns = udp + 8;
    store_be16(dns, kProbeId);
    store_be16(dns + 2, 0x0100);  // recursion desired
    store_be16(dns + 4, 1);       // one question
    std::memcpy(dns + 12, kQueryName, sizeof kQueryName);
    uint8_t* q = dns + 12 + sizeof kQueryName;
    store_be16(q, 1);      // A
    store_be16(q + 2, 1);  // IN
    return p;
}

bool probe_relay(DataPlaneState& st, uint32_t vid, uint32_t attempts, const ProbeWait& wait) {
    auto clear_waiter = [&] {
        std::lock_guard g(st.exit.mu);
        st.exit.probe_waiter.reset();
    };
    ExitProbe probe = build_exit_probe(st.id.my_ipv4, st.id.exit_probe_target);
    for (uint32_t i = 0; i < attempts; ++i) {
        std::promise<void> signal;
        std::future<void> answered = signal.get_future();
        {
            // A probe running at the same time loses its signal and can only time out.
            std::lock_guard g(st.exit.mu);
            st.exit.probe_waiter = std::move(signal);
        }
        {
            std::lock_guard g(st.peers.mu);
            auto it = st.peers.table.find(vid);
            if (it == st.peers.table.end()) return false;
            PeerSession& peer = it->second;
            SessionOutput out = peer.wg->encapsulate(probe);
            if (out.kind == SessionOutput::Kind::ToNetwork && !out.bytes.empty()) {
                count_sent(peer, out.bytes);
                if (peer.confirmed_endpoint) {
                    (void)st.socket->send_to(out.bytes, vq::net64::wire(*peer.confirmed_endpoint));
                } else {
                    for (const auto& ep : peer.endpoints)
                        (void)st.socket->send_to(out.bytes, vq::net64::wire(ep));
                }
            }
        }
        if (wait ? wait(answered, kExitProbeWait) : wait_for_answer(answered, kExitProbeWait)) {
            clear_waiter();
            return true;
        }
    }
    clear_waiter();
    return false;
}

}  // namespace vq::wg
