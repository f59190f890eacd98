#pragma once
// The device's overlay adapter: a new TUN adapter with the overlay IPv4 and IPv6
// addresses of the device's virtual id.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vq/common/error.h"
#include "vq/common/process.h"
#include "vq/mesh/utun.h"

namespace vq::wg::platform {

struct OverlayAdapter {
    std::shared_ptr<UtunTunnel> tun;
    uint32_t ipv4 = 0;  // host byte order
    std::array<uint8_t, 16> ipv6{};
};

// Called with the adapter's name once it exists, before it has any address (the
// overlay source guard names the adapter and must be in before the host answers for an
// overlay address).
using BeforeAddresses = std::function<void(const std::string& ifname)>;

// IPv4 from `ipv4_text` (when it is an address other than 0.0.0.0) or derived from the
// vid, as /32; fd2f:9c0a:71e4::/96 + vid as /128. An IPv6 failure is only logged.
// Errors: "utun create failed: {}", "set_ipv4_address failed: {}".
Result<OverlayAdapter> open_overlay_utun(
    uint32_t vid, std::string_view ipv4_text, const std::function<void(const std::string&)>& log,
    std::shared_ptr<ToolRunner> runner = SystemToolRunner::shared(),
    const BeforeAddresses& before_addresses = {});

}  // namespace vq::wg::platform

namespace vq::wg {
using platform::BeforeAddresses;
using platform::open_overlay_utun;
using platform::OverlayAdapter;
}  // namespace vq::wg
