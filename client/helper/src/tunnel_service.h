#pragma once
// The seam between the request channel and the tunnel: one call per tunnel operation,
// with the decoded arguments and the outcome the channel turns into a reply. The
// daemon holds one shared instance for the connection threads and the autostart
// thread; an implementation serialises its operations itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vq/common/error.h"
#include "vq/schema/peer_records.h"

namespace vq::helper {

struct TunnelStatus {
    std::vector<wg::PeerLiveness> peers;
    std::optional<std::string> address;  // dotted overlay IPv4 of the last good start
    std::optional<std::string> error;    // text of the last failed start
    std::optional<uint32_t> virtual_id;
    bool tunnel_active = false;
};

struct VpnStatus {
    bool exit_gateway_enabled = false;
    std::optional<uint32_t> vpn_consume_vid;
};

struct WgInfo {
    std::string wg_public_key;  // 64 lower-case hex digits
    std::vector<std::string> candidates;
    uint8_t reachability_grade = 0;
};

struct Relay443Info {
    uint16_t port = 0;
    std::string cert_fp;  // 64 lower-case hex digits
};

class TunnelService {
  public:
    virtual ~TunnelService() = default;

    // The overlay IPv4 the adapter got (host byte order), or the failure text.
    virtual Result<uint32_t> start_tunnel(uint32_t virtual_id, const std::string& my_ipv4,
                                          const std::string& wintun_dll_path) = 0;
    virtual void stop_tunnel() = 0;
    virtual TunnelStatus status() = 0;
    virtual VpnStatus vpn_status() = 0;
    virtual Result<WgInfo> wg_info() = 0;
    virtual std::optional<Relay443Info> relay_443_info() = 0;
    // The WireGuard UDP port from the port file (created when missing).
    virtual Result<uint16_t> load_or_create_udp_port() = 0;
    virtual void network_changed() = 0;
    virtual Result<void> set_vpn_consume(std::optional<uint32_t> exit_virtual_id) = 0;
    virtual Result<void> set_exit_gateway(bool enabled) = 0;
    // Whether the data plane's allowlist changed.
    virtual Result<bool> set_relay_allowlist(wg::RelayAllowlist list) = 0;
    virtual Result<void> set_relay_candidates(std::vector<wg::RelayCandidate> candidates) = 0;
    virtual Result<void> set_peers(std::vector<wg::PeerConfig> peers) = 0;
    // (IPv4 host byte order, capability bits) pairs; replaces the whole guest table.
    virtual void set_guest_caps(std::vector<std::pair<uint32_t, uint32_t>> caps) = 0;
};

// What a build without the tunnel engine answers: status as a tunnel that never
// started, and a clear refusal for every operation that needs the engine.
class UnavailableTunnelService final : public TunnelService {
  public:
    static constexpr const char* kMissing = "tunnel engine not available in this build";

    Result<uint32_t> start_tunnel(uint32_t, const std::string&, const std::string&) override {
        return fail(kMissing);
    }
    void stop_tunnel() override {}
    TunnelStatus status() override { return {}; }
    VpnStatus vpn_status() override { return {}; }
    Result<WgInfo> wg_info() override { return fail(kMissing); }
    std::optional<Relay443Info> relay_443_info() override { return std::nullopt; }
    Result<uint16_t> load_or_create_udp_port() override { return fail(kMissing); }
    void network_changed() override {}
    Result<void> set_vpn_consume(std::optional<uint32_t>) override { return fail(kMissing); }
    Result<void> set_exit_gateway(bool) override { return fail(kMissing); }
    Result<bool> set_relay_allowlist(wg::RelayAllowlist) override { return fail(kMissing); }
    Result<void> set_relay_candidates(std::vector<wg::RelayCandidate>) override {
        return fail(kMissing);
    }
    Result<void> set_peers(std::vector<wg::PeerConfig>) override { return fail(kMissing); }
    // Without a data plane no guest packet is ever admitted, so there is nothing to
    // restrict; the table is wired in with the engine.
    void set_guest_caps(std::vector<std::pair<uint32_t, uint32_t>>) override {}
};

}  // namespace vq::helper
