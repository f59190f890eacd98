// The relay link of this device as a client, and the exit probe.
#include "wireguard/data_plane/relay_links.h"

#include <cstdlib>

#include "net64/net64.h"
#include "vq/mesh/data_plane.h"
#include "wireguard/data_plane/receive.h"
#include "wireguard/relay/exit_probe.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/relay/relay_tls_server.h"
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

bool relay_link_is_connected(RelayGroup& relay) {
    vq::MutexLock g(relay.mu);
    if (!relay.link) return false;
    if (relay.link->kind == RelayLink::Kind::Udp) return true;
    return relay.link->tcp && relay.link->tcp->connected();
}

bool apply_relay_udp(RelayGroup& relay, const std::optional<SockAddr>& addr) {
    std::optional<RelayLink> replaced;  // let go of outside the lock
    {
        vq::MutexLock g(relay.mu);
        auto& link = relay.link;
        if (!link && !addr) return false;
        if (link && addr && link->is_udp(*addr)) return false;
        replaced = std::move(link);
        link.reset();
        if (addr) link = RelayLink::over_udp(*addr);
    }
    relay.epoch.fetch_add(1);
    if (addr) raise_at_least(relay.keepalive_burst, 3);
    return true;
}

Result<void> apply_relay_tcp443(const std::shared_ptr<DataPlaneState>& st, const std::string& host,
                                uint16_t port, const std::string& pin_text,
                                const Tcp443Connector& connect) {
    const std::string target = host + ":" + std::to_string(port);
    auto pin = parse_pin(pin_text);
    if (!pin)
        return vq::fail("relay 443 " + target +
                        " has no/invalid cert pin — refusing to connect blind");
    {
        vq::MutexLock g(st->relay.mu);
        const std::optional<RelayLink>& link = st->relay.held_link();
        if (link && link->kind == RelayLink::Kind::Tcp443 && link->tcp_target == target &&
            link->tcp_pin == *pin)
            return {};
    }
    size_t generation = st->relay.epoch.fetch_add(1) + 1;

    auto reg = relay::registration_frame(relay::Key(st->id.public_key));
    Tcp443LinkRequest req;
    req.host = host;
    req.port = port;
    req.path = kRelayRequestPath;
    req.pin = *pin;
    req.registration.assign(reg.begin(), reg.end());
    req.log = st->log_line;
    // Runs on the link's own thread, one frame at a time. The link lives in the state,
    // so the handler holds the state weakly.
    req.on_frame = [weak = std::weak_ptr<DataPlaneState>(st), generation,
                    prover = std::make_shared<relay::RegistrationProver>(st->id.private_key)](
                       std::span<const uint8_t> frame, const RelayReplyFn& reply) {
        auto st = weak.lock();
        if (!st) return;
        if (relay::is_challenge(frame)) {
            if (auto proof = prover->answer(frame)) reply(*proof);
            return;
        }
        if (process_relay_recv(*st, frame, true, reply, st->now()) &&
            st->relay.epoch.load() == generation)
            st->relay.push_event(RelayEvent::FrameReceived);
    };
    auto sink = connect(std::move(req));
    if (!sink) return std::unexpected(sink.error());

    RelayLink link;
    link.kind = RelayLink::Kind::Tcp443;
    link.tcp = std::move(*sink);
    link.tcp_target = target;
    link.tcp_pin = *pin;
    std::optional<RelayLink> replaced;
    {
        vq::MutexLock g(st->relay.mu);
        replaced = std::exchange(st->relay.link, std::move(link));
    }
    raise_at_least(st->relay.keepalive_burst, 3);
    st->log("data_plane: relay via TCP:443 disguise " + target);
    return {};
}

bool wait_for_answer(std::future<void>& answer, std::chrono::milliseconds limit) {
    return answer.wait_for(limit) == std::future_status::ready;
}

bool probe_relay(DataPlaneState& st, uint32_t vid, uint32_t attempts, const ProbeWait& wait) {
    auto clear_waiter = [&] {
        vq::MutexLock g(st.exit.mu);
        st.exit.probe_waiter.reset();
    };
    ExitProbe probe = build_exit_probe(st.id.my_ipv4, st.settings.exit_probe_target);
    if (attempts == 0) {
        clear_waiter();
        return false;
    }
    for (uint32_t i = 0; i < attempts; ++i) {
        std::promise<void> signal;
        std::future<void> answered = signal.get_future();
        {
            vq::MutexLock g(st.exit.mu);
            st.exit.probe_waiter = std::move(signal);
        }
        {
            vq::MutexLock g(st.peers.mu);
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
        vq::MutexLock g(state_->relay.mu);
        if (!state_->relay.tls) return std::nullopt;
        pin = state_->relay.tls->pin();
    }
    uint16_t outside;
    {
        vq::MutexLock g(state_->ports.mu);
        if (!state_->ports.tcp443_external_port) return std::nullopt;
        outside = *state_->ports.tcp443_external_port;
    }
    if (!state_->ports.tcp443_attested.load()) return std::nullopt;
    return std::make_pair(outside, pin);
}

}  // namespace vq::wg
