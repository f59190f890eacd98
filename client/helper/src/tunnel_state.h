#pragma once
// The daemon's one facade over the mesh tunnel: it opens the adapter, starts and stops
// the data plane, keeps the adapter's secondary addresses in line with the peers'
// source addresses and answers the tunnel commands. One lock serialises the commands;
// the status readers wait on it only briefly and otherwise answer from the state as
// they last saw it, so no reader waits while a long command (a large peer list, a
// start) runs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel_service.h"
#include "vq/common/sockaddr.h"
#include "vq/mesh/data_plane.h"
#include "vq/mesh/overlay_adapter.h"

namespace vq::helper {

struct TunnelStateOptions {
    // Where the key, port and autostart files live; empty: the daemon directory.
    std::filesystem::path daemon_dir;
    // Settings handed to every data plane (clock, STUN servers).
    wg::DataPlaneOptions data_plane;
    // Builds the host router for an adapter name; default: the Linux router.
    std::function<std::shared_ptr<wg::VpnRouter>(const std::string& ifname)> make_router;
    // Opens the overlay adapter, calling `before_addresses` with its name before it has
    // any address; default: open_overlay_utun with the system's tools.
    std::function<Result<wg::platform::OverlayAdapter>(uint32_t vid, std::string_view ipv4_text,
                                                       const wg::LogFn& log,
                                                       const wg::BeforeAddresses& before_addresses)>
        open_adapter;
    // Pause between start attempts while the UDP port is still held.
    std::chrono::milliseconds port_retry_pause{50};
    // The address the LAN candidate lookup points its socket at (nothing is sent).
    vq::net::SockAddr lan_probe = *vq::net::SockAddr::parse("8.8.8.8:80");
    // Every line of the adapter, the data plane and this object; default: the daemon log.
    wg::LogFn log;
};

// The daemon puts this device's own addresses on the adapter for the whole machine, so
// only overlay addresses are taken. The error text for an address given as `field`
// that is a dotted IPv4 address outside 100.64.0.0/10; nothing for an overlay address,
// 0.0.0.0, an empty text or one that is no address (those stand for "derive it").
std::optional<std::string> outside_overlay(std::string_view field, std::string_view text);
// Why "start_tunnel" cannot take `text` as this device's address, or nothing: besides an
// address outside the overlay, a text that is no address at all, and 100.64.0.0 (given,
// or derived from virtual id 0), which names the overlay network and no device.
std::optional<std::string> my_ipv4_refusal(uint32_t virtual_id, std::string_view text);

class TunnelState final : public TunnelService {
  public:
    explicit TunnelState(TunnelStateOptions options = {});
    ~TunnelState() override;

    Result<uint32_t> start_tunnel(uint32_t virtual_id, const std::string& my_ipv4,
                                  const std::string& wintun_dll_path) override;
    void stop_tunnel() override;
    TunnelStatus status() override;
    VpnStatus vpn_status() override;
    Result<WgInfo> wg_info() override;
    std::optional<Relay443Info> relay_443_info() override;
    Result<uint16_t> load_or_create_udp_port() override;
    void network_changed() override;
    Result<void> set_vpn_consume(std::optional<uint32_t> exit_virtual_id) override;
    Result<void> set_exit_gateway(bool enabled) override;
    Result<bool> set_relay_allowlist(wg::RelayAllowlist list) override;
    Result<void> set_relay_candidates(std::vector<wg::RelayCandidate> candidates) override;
    Result<void> set_peers(std::vector<wg::PeerConfig> peers) override;
    void set_guest_caps(std::vector<std::pair<uint32_t, uint32_t>> caps) override;

    // Secondary addresses currently on the adapter (for inspection).
    std::set<uint32_t> secondary_ipv4s();

    static constexpr const char* kNotStarted = "tunnel not started";

  private:
    struct Inner {
        std::optional<std::string> start_error;
        std::optional<uint32_t> vid;
        std::unique_ptr<wg::DataPlane> data_plane;
        std::set<uint32_t> secondary_ipv4s;
        std::shared_ptr<wg::UtunTunnel> utun;
        std::optional<uint32_t> overlay_ipv4;
        // The router of the adapter, holding its overlay source guard: put in before
        // the adapter has its addresses, taken out after the adapter is gone.
        std::shared_ptr<wg::VpnRouter> guard;
    };

    Result<uint32_t> full_start(uint32_t virtual_id, const std::string& my_ipv4);
    void release_tunnel();
    std::filesystem::path dir() const;

    // What the readers last saw, for when a command holds the lock.
    struct Snapshot {
        TunnelStatus status;
        VpnStatus vpn;
        std::optional<uint8_t> reachability_grade;  // with a data plane
        std::vector<std::string> dp_candidates;     // from the data plane
        std::optional<Relay443Info> relay_443;
    };
    static constexpr auto kReaderWait = std::chrono::milliseconds(100);

    TunnelStateOptions opt_;
    // Takes `mu_` in `g` when it comes free within kReaderWait. (A polled try_lock
    // rather than a timed mutex, whose timed wait the thread checker cannot follow.)
    static bool lock_briefly(std::unique_lock<std::mutex>& g);

    std::mutex mu_;
    Inner in_;
    std::mutex snap_mu_;
    Snapshot snap_;
};

}  // namespace vq::helper
