#pragma once
// A router for tests of the components that drive one: it records calls as text
// ("add_peer_route 100.64.0.2 100.64.0.1") and answers from settable values.
#include <functional>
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
    Result<void> guard_overlay_sources() override;
    void unguard_overlay_sources() override;

    std::vector<std::string> calls() const;
    // Also told of each call as it is made (from the caller's thread).
    void set_observer(std::function<void(const std::string&)> observer);
    void clear_calls();
    // Answers of later calls.
    void set_gateway(std::optional<uint32_t> gw);
    // Off unless a test turns it on, so a data plane under test asks no home router.
    void set_exit_capability(bool available);
    // An operation named here fails with `text` (empty text: succeeds again).
    void set_failure(const std::string& operation, std::string text);

  private:
    Result<void> record(std::string line, const std::string& op);

    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    std::function<void(const std::string&)> observer_;
    std::optional<uint32_t> gateway_;
    bool capability_ = false;
    std::vector<std::pair<std::string, std::string>> failures_;
};

}  // namespace vq::wg::platform
