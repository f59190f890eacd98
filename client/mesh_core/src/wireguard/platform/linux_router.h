#pragma once
// The Linux router: `ip` for routes, `sysctl` for forwarding, an nftables table of our
// own for the exit's NAT, and a DNS backend. Every tool runs through the process runner
// with a time limit.
//
// Unlike a stateless router it remembers what it must put back: the IP forwarding value
// found before the exit gateway was switched on, and (in the DNS backend) the resolver
// settings found before VPN consume switched them.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/process.h"
#include "vq/mesh/vpn_router.h"

namespace vq::wg::platform {

inline constexpr const char* kNftTable = "corvane";             // family ip
inline constexpr const char* kNftGuardTable = "corvane_guard";  // family ip6
inline constexpr const char* kOverlayV4Net = "100.64.0.0/10";
inline constexpr const char* kOverlayV6Net = "fd2f:9c0a:71e4::/48";

// Where the host's resolver gets its servers while VPN consume is on.
class DnsBackend {
  public:
    virtual ~DnsBackend() = default;
    // Points name resolution at `servers` and remembers what it replaced.
    virtual Result<void> apply(const std::vector<std::string>& servers) = 0;
    // Puts back exactly what apply changed; nothing when apply did not run.
    virtual void restore() = 0;
    // Drops cached answers; outcome ignored.
    virtual void flush() = 0;
};

// systemd-resolved: the servers go on our own link with the catch-all routing domain,
// and restore reverts that link, leaving every other link as the user set it.
class ResolvectlDns final : public DnsBackend {
  public:
    ResolvectlDns(std::string ifname, std::shared_ptr<ToolRunner> runner);
    Result<void> apply(const std::vector<std::string>& servers) override;
    void restore() override;
    void flush() override;

  private:
    std::string ifname_;
    std::shared_ptr<ToolRunner> runner_;
    std::mutex mu_;
    bool applied_ = false;
};

// A resolv.conf file: apply saves the file (or the symlink, or its absence) beside it
// as "{path}.corvane-saved" and in memory, then writes our servers; restore puts the
// saved state back, unless someone rewrote the file meanwhile (then theirs stays).
class ResolvConfDns final : public DnsBackend {
  public:
    explicit ResolvConfDns(std::filesystem::path path);
    Result<void> apply(const std::vector<std::string>& servers) override;
    void restore() override;
    void flush() override {}

    const std::filesystem::path& path() const { return path_; }

  private:
    struct Saved {
        enum class Kind { Missing, File, Symlink } kind = Kind::Missing;
        std::string content;  // file content, or the symlink's target
        mode_t mode = 0644;
    };
    std::filesystem::path backup_path() const;
    std::optional<Saved> load_backup() const;

    std::filesystem::path path_;
    std::mutex mu_;
    std::optional<Saved> saved_;
    std::string written_;
};

// resolvectl when systemd-resolved runs, else the resolv.conf file (the path from
// CORVANE_RESOLV_CONF, else /etc/resolv.conf).
std::shared_ptr<DnsBackend> choose_dns_backend(const std::string& ifname,
                                               std::shared_ptr<ToolRunner> runner);

class LinuxVpnRouter final : public VpnRouter {
  public:
    // `dns` null: choose_dns_backend.
    explicit LinuxVpnRouter(std::string ifname,
                            std::shared_ptr<ToolRunner> runner = SystemToolRunner::shared(),
                            std::shared_ptr<DnsBackend> dns = nullptr);

    std::optional<uint32_t> default_gateway() override;
    Result<void> enable_exit_gateway() override;
    void disable_exit_gateway() override;
    Result<void> enable_vpn_consume(uint32_t own_ipv4, uint32_t exit_endpoint,
                                    uint32_t gateway) override;
    void disable_vpn_consume(uint32_t exit_endpoint) override;
    Result<void> enable_vpn_consume_v6(const in6_addr& own_ipv6) override;
    void disable_vpn_consume_v6() override;
    bool exit_capability_available() override { return true; }
    Result<bool> install_exit_capability() override { return false; }
    Result<void> add_peer_route(uint32_t peer, uint32_t own_ipv4) override;
    void remove_peer_route(uint32_t peer) override;
    Result<void> add_peer_route_v6(const in6_addr& peer, const in6_addr& own_ipv6) override;
    void remove_peer_route_v6(const in6_addr& peer) override;
    // One `ip -batch` for the whole change; additions are tried one by one again only
    // when the batch reports a failure, so each failure is named.
    std::vector<std::string> apply_peer_routes(const PeerRouteChange& change) override;
    Result<void> guard_overlay_sources() override;
    void unguard_overlay_sources() override;

    const std::string& ifname() const { return ifname_; }

  private:
    Result<std::string> run(std::string program, std::vector<std::string> args);
    void run_ignored(std::string program, std::vector<std::string> args);
    std::optional<std::string> default_interface();

    std::string ifname_;
    std::shared_ptr<ToolRunner> runner_;
    std::shared_ptr<DnsBackend> dns_;
    std::mutex fwd_mu_;
    std::optional<std::string> saved_ip_forward_;
};

// Parsers of `ip -j` output; exposed for tests.
// Lowest-metric default route's IPv4 gateway (not 0.0.0.0).
std::optional<uint32_t> parse_default_gateway(std::string_view ip_json);
// Its device.
std::optional<std::string> parse_default_interface(std::string_view ip_json);
// Interface names that may be spliced into an nft rule.
bool safe_ifname(std::string_view name);
// The nftables script of the overlay source guard for the adapter `ifname`: it replaces
// any earlier table of the guard in one transaction.
std::string overlay_guard_rules(std::string_view ifname);

}  // namespace vq::wg::platform
