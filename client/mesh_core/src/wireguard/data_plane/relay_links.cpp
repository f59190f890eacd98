// The relay link of this device as a client, and the exit probe.
#include "wireguard/data_plane/relay_links.h"

#include "net64/net64.h"
#include "wireguard/data_plane/receive.h"
#include "wireguard/relay/exit_probe.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

constexpr const char* kRelayRequestPath = "/vq-relay";

}  // namespace

void raise_at_least(std::atomic<uint32_t>& counter, uint32_t floor) {
    uint32_t v = counter.load();
    while (v < floor && !counter.compare_exchange_weak(v, floor)) {
    }
}

bool relay_link_is_connected(Locked<std::optional<RelayLink>>& relay_link) {
    std::lock_guard g(relay_link.mu);
    const auto& link = relay_link.value;
    if (!link) return false;
    if (link->kind == RelayLink::Kind::Udp) return true;
    return link->tcp && link->tcp->connected();
}

bool apply_relay_udp(Locked<std::optional<RelayLink>>& relay_link,
                     std::atomic<uint32_t>& keepalive_burst, std::atomic<size_t>& epoch,
                     const std::optional<SockAddr>& addr) {
    std::optional<RelayLink> replaced;  // let go of outside the lock
    {
        std::lock_guard g(relay_link.mu);
        auto& link = relay_link.value;
        if (!link && !addr) return false;
        if (link && addr && link->is_udp(*addr)) return false;
        replaced = std::move(link);
        link.reset();
        if (addr) link = RelayLink::over_udp(*addr);
    }
    epoch.fetch_add(1);
    if (addr) raise_at_least(keepalive_burst, 3);
    return true;
}

Result<void> apply_relay_tcp443(const MaintHandles& h, const std::string& host, uint16_t port,
                                const std::string& pin_text) {
    const std::string target = host + ":" + std::to_string(port);
    auto pin = parse_pin(pin_text);
    if (!pin)
        return vq::fail("relay 443 " + target +
                        " has no/invalid cert pin — refusing to connect blind");
    {
        std::lock_guard g(h.relay_link->mu);
        const auto& link = h.relay_link->value;
        if (link && link->kind == RelayLink::Kind::Tcp443 && link->tcp_target == target &&
            link->tcp_pin == *pin)
            return {};
    }
    size_t generation = h.maint_epoch->fetch_add(1) + 1;

    auto reg = relay::registration_frame(relay::Key(h.public_key));
    Tcp443LinkRequest req;
    req.host = host;
    req.port = port;
    req.path = kRelayRequestPath;
    req.pin = *pin;
    req.registration.assign(reg.begin(), reg.end());
    req.log = [log = h.log](const std::string& line) { (*log)(line); };
    // Runs on the link's own thread, one frame at a time.
    req.on_frame = [sessions = h.sessions, tun = h.tun, epoch = h.maint_epoch,
                    events = h.relay_events, vpn_state = h.vpn_state, log = h.log, clock = h.clock,
                    generation,
                    prover = std::make_shared<relay::RegistrationProver>(h.private_key)](
                       std::span<const uint8_t> frame, const RelayReplyFn& reply) {
        if (relay::is_challenge(frame)) {
            if (auto proof = prover->answer(frame)) reply(*proof);
            return;
        }
        std::optional<uint32_t> exit_vid;
        {
            std::lock_guard g(vpn_state->mu);
            exit_vid = vpn_state->value.consume_vid;
        }
        if (process_relay_recv(frame, *sessions, *tun, true, reply, clock->now(), exit_vid,
                               log.get()) &&
            epoch->load() == generation)
            push_relay_event_bounded(*events, RelayEvent::FrameReceived);
    };
    auto sink = h.connect_tcp443(std::move(req));
    if (!sink) return std::unexpected(sink.error());

    RelayLink link;
    link.kind = RelayLink::Kind::Tcp443;
    link.tcp = std::move(*sink);
    link.tcp_target = target;
    link.tcp_pin = *pin;
    std::optional<RelayLink> replaced;
    {
        std::lock_guard g(h.relay_link->mu);
        replaced = std::exchange(h.relay_link->value, std::move(link));
    }
    raise_at_least(*h.relay_keepalive_burst, 3);
    (*h.log)("data_plane: relay via TCP:443 disguise " + target);
    return {};
}

bool wait_for_answer(std::future<void>& answer, std::chrono::milliseconds limit) {
    return answer.wait_for(limit) == std::future_status::ready;
}

bool probe_relay(Locked<PeerTable>& sessions, UdpSocket& socket,
                 Locked<std::optional<std::promise<void>>>& probe_waiter, uint32_t my_ipv4,
                 uint32_t target, uint32_t vid, uint32_t attempts, const ProbeWait& wait) {
    auto clear_waiter = [&] {
        std::lock_guard g(probe_waiter.mu);
        probe_waiter.value.reset();
    };
    ExitProbe probe = build_exit_probe(my_ipv4, target);
    if (attempts == 0) {
        clear_waiter();
        return false;
    }
    for (uint32_t i = 0; i < attempts; ++i) {
        std::promise<void> signal;
        std::future<void> answered = signal.get_future();
        {
            std::lock_guard g(probe_waiter.mu);
            probe_waiter.value = std::move(signal);
        }
        {
            std::lock_guard g(sessions.mu);
            auto it = sessions.value.find(vid);
            if (it == sessions.value.end()) return false;
            PeerSession& peer = it->second;
            SessionOutput out = peer.wg->encapsulate(probe);
            if (out.kind == SessionOutput::Kind::ToNetwork && !out.bytes.empty()) {
                count_sent(peer, out.bytes);
                if (peer.confirmed_endpoint) {
                    (void)socket.send_to(out.bytes, vq::net64::wire(*peer.confirmed_endpoint));
                } else {
                    for (const auto& ep : peer.endpoints)
                        (void)socket.send_to(out.bytes, vq::net64::wire(ep));
                }
            }
        }
        if (wait(answered, kProbeWait)) {
            clear_waiter();
            return true;
        }
    }
    clear_waiter();
    return false;
}

std::optional<uint16_t> test_udp_mapping_from_env() {
    const char* v = std::getenv("CORVANE_TEST_UDP_MAPPING");
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    long port = std::strtol(v, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

std::optional<std::pair<uint16_t, Key32>> DataPlane::relay_443_info() const {
    Key32 pin;
    {
        std::lock_guard g(relay_tls->mu);
        if (!relay_tls->value) return std::nullopt;
        pin = relay_tls->value->pin();
    }
    uint16_t outside;
    {
        std::lock_guard g(tcp443_external_port->mu);
        if (!tcp443_external_port->value) return std::nullopt;
        outside = *tcp443_external_port->value;
    }
    if (!tcp443_attested->load()) return std::nullopt;
    return std::make_pair(outside, pin);
}

bool DataPlane::probe_relay(uint32_t vid, uint32_t attempts) const {
    return vq::wg::probe_relay(*sessions, *socket, *probe_waiter, my_ipv4, exit_probe_target, vid,
                               attempts);
}

}  // namespace vq::wg
