#include "vq/mesh/overlay_adapter.h"

#include "vq/common/overlay.h"

namespace vq::wg::platform {

Result<OverlayAdapter> open_overlay_utun(uint32_t vid, std::string_view ipv4_text,
                                         const std::function<void(const std::string&)>& log,
                                         std::shared_ptr<ToolRunner> runner,
                                         const BeforeAddresses& before_addresses) {
    auto created = UtunTunnel::create(std::nullopt, std::move(runner));
    if (!created)
        return vq::fail(created.error().kind, "utun create failed: " + created.error().text);
    OverlayAdapter out;
    out.tun = std::move(*created);
    if (before_addresses) before_addresses(out.tun->name());
    out.ipv4 = overlay_ipv4_or_derive(ipv4_text, vid);
    if (auto r = out.tun->set_ipv4_address(out.ipv4, 0xFFFFFFFFu); !r) {
        // The adapter goes away with its last reference, here.
        return vq::fail(r.error().kind, "set_ipv4_address failed: " + r.error().text);
    }
    out.ipv6 = overlay_ipv6_bytes(vid);
    in6_addr v6 = vq::overlay_ipv6(vid);
    if (auto r = out.tun->set_ipv6_address(v6, 128); !r) {
        log("open_overlay_utun: set_ipv6_address failed (" + r.error().text +
            "), continuing v4-only");
    }
    log("open_overlay_utun: " + out.tun->name() + " up at " + vq::ipv4_text(out.ipv4) + "/32, " +
        ipv6_text(v6) + "/128");
    return out;
}

}  // namespace vq::wg::platform
