// Feeds arbitrary packets through the guest filter's header parser and judgement.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vq/common/clock.h"
#include "wireguard/guest_filter.h"

namespace gf = vq::wg::guest_filter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = [] {
        gf::set_guest_caps({{0x0A000001, gf::kCapWebdav}, {0x0A000002, gf::kCapRoomHost}});
        return true;
    }();
    (void)init;
    if (size < 2) return 0;
    // The first byte chooses the guest addresses and the internet-bound flag.
    uint8_t ctl = data[0];
    std::span<const uint8_t> packet(data + 1, size - 1);

    gf::PacketView v = gf::parse_packet(packet);
    if (v.shape == gf::PacketView::Shape::Transport) {
        // The transport view must lie inside the packet.
        if (v.transport.data() < packet.data() ||
            v.transport.data() + v.transport.size() > packet.data() + packet.size()) {
            __builtin_trap();
        }
    }

    static const uint32_t addrs[] = {0x0A000001, 0x0A000002, 0x0A000003};
    std::span<const uint32_t> guests(addrs, ctl & 3);
    static vq::FakeClock clock;
    clock.advance(std::chrono::seconds(ctl >> 4));
    auto out = gf::admits_inbound(packet, guests, (ctl & 4) != 0, clock.now());
    if (out.admitted() && out.has_line()) __builtin_trap();
    return 0;
}
