// The receive threads: "wg-rx" on the WireGuard socket and "wg-relay-local" on the
// frames that this device's own forwarding table addresses to it.
#include <cerrno>
#include <thread>
#include <vector>

#include "net64/net64.h"
#include "wireguard/data_plane.h"
#include "wireguard/data_plane_inbound.h"

namespace vq::wg {

namespace {

bool silent_recv_error(const vq::Error& e) {
    return e.kind == ErrorKind::WouldBlock || e.kind == ErrorKind::TimedOut ||
           e.kind == ErrorKind::ConnectionReset;
}

}  // namespace

Result<void> DataPlane::spawn_inbound() {
    std::optional<FrameReceiver> local_rx;
    {
        std::lock_guard g(relay_local_rx->mu);
        local_rx.swap(relay_local_rx->value);
    }
    if (local_rx) {
        auto body = [rx = std::move(*local_rx), stop = stop]() mutable {
            std::vector<uint8_t> frame;
            while (!stop->load(std::memory_order_relaxed)) {
                auto st = rx.recv_timeout(frame, std::chrono::milliseconds(200));
                if (st == FrameReceiver::Status::Closed) return;
                if (st == FrameReceiver::Status::Timeout) continue;
                // Frames from clients of this device's own relay are taken once relay
                // serving exists; none can arrive before that.
            }
        };
        if (auto r = spawn_named("wg-relay-local", std::move(body), *log); !r) return r;
    }

    auto body = [stop = stop, socket = socket, log = log, relay_link = relay_link,
                 relay_serving = relay_serving, inbound = inbound_ctx()]() {
        std::vector<uint8_t> buf(65535);
        uint64_t rx_counter = 0;
        SockAddr from;
        while (!stop->load(std::memory_order_relaxed)) {
            auto n = socket->recv_from(buf, from);
            if (!n) {
                if (stop->load()) return;
                if (!silent_recv_error(n.error()))
                    (*log)("data_plane: udp recv error: " + n.error().text);
                continue;
            }
            if (*n == 0) continue;
            SockAddr source = vq::net64::normalize(from);
            std::span<const uint8_t> dgram(buf.data(), *n);
            if (dgram[0] < 0x80) {
                inbound->handle(dgram, source, socket, false, rx_counter);
                continue;
            }
            // Relay receive frames from this device's relay link and the frames of
            // relay clients while serving are handled by the relay paths; without
            // them these datagrams are dropped.
        }
    };
    return spawn_named("wg-rx", std::move(body), *log);
}

}  // namespace vq::wg
