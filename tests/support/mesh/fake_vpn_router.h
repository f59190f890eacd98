#pragma once
// A router for tests of the components that drive one: it records calls as text
// ("add_peer_route 100.64.0.2 100.64.0.1") and answers from settable values.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vq/mesh/vpn_router.h"

namespace vq::wg::platform {

class FakeVpnRouter final : public VpnRouter {
  public:
    std::optional<uint32_t> default_gateway() override;
    Result<void> enable_exit_gateway() override;
    void disable_exit_gateway() override;
    Result<void> enable_vpn_consume(uint32_t own_ipv4, uint32_t exit_endpoint,
                                    uint32_t gateway) override;
    void disable_vpn_consume(uint32_t exit_endpoint) override;
    Result<void> enable_vpn_consume_v6(const in6_addr& own_ipv6) override;
    void disable_vpn_consume_v6() override;
    bool exit_capability_available() override;
    Result<bool> install_exit_capability() override;
    Result<void> add_peer_route(uint32_t peer, uint32_t own_ipv4) override;
    void remove_peer_route(uint32_t peer) override;
    Result<void> add_peer_route_v6(const in6_addr& peer, const in6_addr& own_ipv6) override;
    void remove_peer_route_v6(const in6_addr& peer) override;

    std::vector<std::string> calls() const;
    void clear_calls();
    // Answers of later calls.
    void set_gateway(std::optional<uint32_t> gw);
    // An operation named here fails with `text` (empty text: succeeds again).
    void set_failure(const std::string& operation, std::string text);

  private:
    Result<void> record(std::string line, const std::string& op);

    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    std::optional<uint32_t> gateway_;
    std::vector<std::pair<std::string, std::string>> failures_;
};

}  // namespace vq::wg::platform
