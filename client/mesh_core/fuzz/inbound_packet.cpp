// Feeds arbitrary decrypted packets through the inbound checks (internet-bound test,
// source check, guest filter) for a peer of this account and a guest, as exit or not.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vq/common/clock.h"
#include "vq/common/overlay.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/guest_filter.h"

namespace wg = vq::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = [] {
        wg::guest_filter::set_guest_caps({{0x64500007, wg::guest_filter::kCapWebdav}});
        return true;
    }();
    (void)init;
    if (size < 1) return 0;
    uint8_t ctl = data[0];
    std::span<const uint8_t> packet(data + 1, size - 1);

    wg::PeerSession peer;
    peer.vid = 2;
    wg::PeerRoute r{std::nullopt, vq::overlay_ipv4(2), vq::overlay_ipv6_bytes(2)};
    if (ctl & 1) r.source = 0x64500007;
    peer.routes.push_back(r);
    if (ctl & 2) peer.routes.push_back({std::nullopt, packet.size() >= 16 ? 0x0A000001u : 0u, {}});

    bool internet = wg::is_internet_bound(packet);
    (void)wg::source_belongs_to_peer(peer, packet, internet, ctl & 4);
    (void)wg::packet_source_text(packet);
    static const wg::LogFn quiet = [](const std::string&) {};
    (void)wg::admit_decrypted(peer, packet, internet, ctl & 4, quiet,
                              vq::Instant{} + std::chrono::seconds(ctl));
    return 0;
}
