#include "fake_vpn_router.h"

#include "vq/common/overlay.h"

namespace vq::wg::platform {

Result<void> FakeVpnRouter::record(std::string line, const std::string& op) {
    std::function<void(const std::string&)> observer;
    Result<void> out;
    {
        std::lock_guard lk(mu_);
        calls_.push_back(line);
        observer = observer_;
        for (const auto& [name, text] : failures_)
            if (name == op && !text.empty()) out = fail(text);
    }
    if (observer) observer(line);
    return out;
}

void FakeVpnRouter::set_observer(std::function<void(const std::string&)> observer) {
    std::lock_guard lk(mu_);
    observer_ = std::move(observer);
}

Result<void> FakeVpnRouter::guard_overlay_sources() {
    return record("guard_overlay_sources", "guard_overlay_sources");
}

void FakeVpnRouter::unguard_overlay_sources() {
    (void)record("unguard_overlay_sources", "unguard_overlay_sources");
}

std::optional<uint32_t> FakeVpnRouter::default_gateway() {
    (void)record("default_gateway", "default_gateway");
    std::lock_guard lk(mu_);
    return gateway_;
}

Result<void> FakeVpnRouter::enable_exit_gateway() {
    return record("enable_exit_gateway", "enable_exit_gateway");
}

void FakeVpnRouter::disable_exit_gateway() {
    (void)record("disable_exit_gateway", "disable_exit_gateway");
}

Result<void> FakeVpnRouter::enable_vpn_consume(uint32_t own_ipv4, uint32_t exit_endpoint,
                                               uint32_t gateway) {
    return record("enable_vpn_consume " + ipv4_text(own_ipv4) + " " + ipv4_text(exit_endpoint) +
                      " " + ipv4_text(gateway),
                  "enable_vpn_consume");
}

void FakeVpnRouter::disable_vpn_consume(uint32_t exit_endpoint) {
    (void)record("disable_vpn_consume " + ipv4_text(exit_endpoint), "disable_vpn_consume");
}

Result<void> FakeVpnRouter::enable_vpn_consume_v6(const in6_addr& own_ipv6) {
    return record("enable_vpn_consume_v6 " + ipv6_text(own_ipv6), "enable_vpn_consume_v6");
}

void FakeVpnRouter::disable_vpn_consume_v6() {
    (void)record("disable_vpn_consume_v6", "disable_vpn_consume_v6");
}

bool FakeVpnRouter::exit_capability_available() {
    (void)record("exit_capability_available", "exit_capability_available");
    std::lock_guard lk(mu_);
    return capability_;
}

void FakeVpnRouter::set_exit_capability(bool available) {
    std::lock_guard lk(mu_);
    capability_ = available;
}

Result<bool> FakeVpnRouter::install_exit_capability() {
    if (auto r = record("install_exit_capability", "install_exit_capability"); !r)
        return std::unexpected(r.error());
    return false;
}

Result<void> FakeVpnRouter::add_peer_route(uint32_t peer, uint32_t own_ipv4) {
    return record("add_peer_route " + ipv4_text(peer) + " " + ipv4_text(own_ipv4),
                  "add_peer_route");
}

void FakeVpnRouter::remove_peer_route(uint32_t peer) {
    (void)record("remove_peer_route " + ipv4_text(peer), "remove_peer_route");
}

Result<void> FakeVpnRouter::add_peer_route_v6(const in6_addr& peer, const in6_addr& own_ipv6) {
    return record("add_peer_route_v6 " + ipv6_text(peer) + " " + ipv6_text(own_ipv6),
                  "add_peer_route_v6");
}

void FakeVpnRouter::remove_peer_route_v6(const in6_addr& peer) {
    (void)record("remove_peer_route_v6 " + ipv6_text(peer), "remove_peer_route_v6");
}

std::vector<std::string> FakeVpnRouter::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

void FakeVpnRouter::clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
}

void FakeVpnRouter::set_gateway(std::optional<uint32_t> gw) {
    std::lock_guard lk(mu_);
    gateway_ = gw;
}

void FakeVpnRouter::set_failure(const std::string& operation, std::string text) {
    std::lock_guard lk(mu_);
    for (auto& f : failures_)
        if (f.first == operation) {
            f.second = std::move(text);
            return;
        }
    failures_.emplace_back(operation, std::move(text));
}

}  // namespace vq::wg::platform
