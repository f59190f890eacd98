#include "tunnel_state.h"

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include "key_files.h"
#include "log.h"
#include "talk/webdav_tables.h"
#include "vq/common/overlay.h"
#include "vq/common/paths.h"
#include "vq/mesh/guest_caps.h"
#include "vq/mesh/keys.h"
#include "vq/mesh/vpn_router.h"

namespace vq::helper {

namespace {

constexpr int kStartAttempts = 40;

bool names_port_in_use(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("in use") != std::string::npos;
}

}  // namespace

std::optional<std::string> outside_overlay(std::string_view field, std::string_view text) {
    auto a = vq::parse_ipv4(text);
    if (!a || *a == 0 || vq::in_overlay_v4(*a)) return std::nullopt;
    return std::string(field) + " " + vq::ipv4_text(*a) +
           " is outside the overlay range 100.64.0.0/10";
}

std::optional<std::string> my_ipv4_refusal(uint32_t virtual_id, std::string_view text) {
    auto given = vq::parse_ipv4(text);
    if (!text.empty() && !given) {
        // Taken as "derive it", such a text kept whatever address ran before and
        // answered ok: the caller never learnt that its address was not used.
        std::string shown;
        for (char c : text.substr(0, 64))
            shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
        return "my_ipv4 \"" + shown + (text.size() > 64 ? "...\"" : "\"") +
               " is not a dotted IPv4 address";
    }
    if (auto bad = outside_overlay("my_ipv4", text)) return bad;
    if (vq::overlay_ipv4_or_derive(text, virtual_id) == vq::kOverlayV4Prefix)
        return "my_ipv4 100.64.0.0 is the overlay's network address, not a device's";
    return std::nullopt;
}

TunnelState::TunnelState(TunnelStateOptions options) : opt_(std::move(options)) {
    if (!opt_.log) opt_.log = [](const std::string& line) { vq::log::log(line); };
    if (!opt_.make_router) {
        opt_.make_router = [](const std::string& ifname) { return wg::make_host_router(ifname); };
    }
    if (!opt_.open_adapter) {
        opt_.open_adapter = [](uint32_t vid, std::string_view text, const wg::LogFn& log,
                               const wg::BeforeAddresses& before_addresses) {
            return wg::open_overlay_utun(vid, text, log, SystemToolRunner::shared(),
                                         before_addresses);
        };
    }
}

TunnelState::~TunnelState() = default;

std::filesystem::path TunnelState::dir() const {
    return opt_.daemon_dir.empty() ? vq::Paths::get().daemon_dir : opt_.daemon_dir;
}

void TunnelState::release_tunnel() {
    in_.data_plane.reset();
    // The last holder of the adapter: its addresses go with it, and only then the guard.
    in_.utun.reset();
    in_.secondary_ipv4s.clear();
    if (auto guard = std::exchange(in_.guard, nullptr)) guard->unguard_overlay_sources();
}

Result<uint32_t> TunnelState::start_tunnel(uint32_t virtual_id, const std::string& my_ipv4,
                                           const std::string& wintun_dll_path) {
    (void)wintun_dll_path;
    if (auto bad = my_ipv4_refusal(virtual_id, my_ipv4)) return vq::fail(*bad);
    std::lock_guard g(mu_);
    uint32_t wanted = vq::overlay_ipv4_or_derive(my_ipv4, virtual_id);

    if (in_.utun && in_.vid && in_.overlay_ipv4) {
        std::optional<uint32_t> address;
        // Text that is no usable address counts as no address at all.
        auto given = vq::parse_ipv4(my_ipv4);
        bool explicit_address = given && *given != 0;
        if (wanted == *in_.overlay_ipv4)
            address = wanted;
        else if (!explicit_address)
            address = *in_.overlay_ipv4;
        if (address && *in_.vid == virtual_id) {
            auto r = in_.utun->set_ipv4_address(*address, 0xFFFFFFFFu);
            if (r) return *address;
            opt_.log("start_tunnel: re-applying utun address failed (" + r.error().text +
                     "), recreating the tunnel");
        }
    }
    auto started = full_start(virtual_id, my_ipv4);
    if (!started) {
        in_.start_error = started.error().text;
        release_tunnel();
    }
    return started;
}

Result<uint32_t> TunnelState::full_start(uint32_t virtual_id, const std::string& my_ipv4) {
    release_tunnel();

    // Overlay sources only through the adapter, from before the host answers for the
    // overlay addresses on every interface; without the guard the listeners' own ingress
    // check still holds. A failed start takes it out again (release_tunnel).
    std::shared_ptr<wg::VpnRouter> router;
    auto guard = [&](const std::string& ifname) {
        router = opt_.make_router(ifname);
        in_.guard = router;
        if (auto r = router->guard_overlay_sources(); !r)
            opt_.log("start_tunnel: overlay source guard not installed: " + r.error().text);
    };
    auto adapter = opt_.open_adapter(virtual_id, my_ipv4, opt_.log, guard);
    if (!adapter) return vq::fail(adapter.error().text + " (helper must run as root)");
    if (!router) guard(adapter->tun->name());

    auto log_sv = [this](std::string_view l) { opt_.log(std::string(l)); };
    auto key = wg_keys::load_or_create_private_in(dir(), log_sv);
    if (!key) return vq::fail("wg key load failed: " + key.error().text);
    uint16_t port = wg_keys::load_or_create_udp_port_in(dir(), log_sv).value_or(kFallbackWgPort);

    std::unique_ptr<wg::DataPlane> dp;
    std::string last_error;
    int failures = 0;
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        auto r = wg::DataPlane::start(adapter->tun, port, *key, adapter->ipv4, adapter->ipv6,
                                      router, opt_.log, opt_.data_plane);
        if (r) {
            dp = std::move(*r);
            break;
        }
        last_error = r.error().text;
        ++failures;
        if (!names_port_in_use(last_error)) break;
        std::this_thread::sleep_for(opt_.port_retry_pause);
    }
    if (!dp) return vq::fail("data plane start failed: " + last_error);
    if (failures > 0)
        opt_.log("start_tunnel: UDP port recovered after " + std::to_string(failures * 50) + "ms");

    in_.data_plane = std::move(dp);
    in_.utun = adapter->tun;
    in_.vid = virtual_id;
    in_.overlay_ipv4 = adapter->ipv4;
    in_.start_error.reset();

    AutostartParams params{virtual_id, vq::ipv4_text(adapter->ipv4)};
    if (auto w = write_autostart_in(dir(), params); !w)
        opt_.log("persist_autostart failed: " + w.error().text);
    return adapter->ipv4;
}

void TunnelState::stop_tunnel() {
    std::lock_guard g(mu_);
    release_tunnel();
    in_.vid.reset();
    in_.overlay_ipv4.reset();
    delete_autostart_in(dir());
}

bool TunnelState::lock_briefly(std::unique_lock<std::mutex>& g) {
    auto until = std::chrono::steady_clock::now() + kReaderWait;
    while (!g.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TunnelStatus TunnelState::status() {
    std::unique_lock g(mu_, std::defer_lock);
    if (!lock_briefly(g)) {
        std::lock_guard s(snap_mu_);
        return snap_.status;
    }
    TunnelStatus s;
    if (in_.data_plane) s.peers = in_.data_plane->peer_liveness();
    if (in_.overlay_ipv4) s.address = vq::ipv4_text(*in_.overlay_ipv4);
    s.error = in_.start_error;
    s.virtual_id = in_.vid;
    s.tunnel_active = static_cast<bool>(in_.utun);
    std::lock_guard sg(snap_mu_);
    snap_.status = s;
    return s;
}

VpnStatus TunnelState::vpn_status() {
    std::unique_lock g(mu_, std::defer_lock);
    if (!lock_briefly(g)) {
        std::lock_guard s(snap_mu_);
        return snap_.vpn;
    }
    VpnStatus v;
    if (in_.data_plane) {
        wg::VpnState s = in_.data_plane->vpn_snapshot();
        v.exit_gateway_enabled = s.gateway_on;
        v.vpn_consume_vid = s.consume_vid;
    }
    std::lock_guard sg(snap_mu_);
    snap_.vpn = v;
    return v;
}

Result<WgInfo> TunnelState::wg_info() {
    auto log_sv = [this](std::string_view l) { opt_.log(std::string(l)); };
    auto key = wg_keys::load_or_create_private_in(dir(), log_sv);
    if (!key) return vq::fail("wg key load failed: " + key.error().text);
    WgInfo info;
    info.wg_public_key = vq::to_hex(vq::wg::public_key_from_private(*key));
    uint16_t port = wg_keys::load_or_create_udp_port_in(dir(), log_sv).value_or(kFallbackWgPort);
    if (auto lan = wg::primary_lan_ipv4(opt_.lan_probe))
        info.candidates.push_back(vq::ipv4_text(*lan) + ":" + std::to_string(port));

    std::unique_lock g(mu_, std::defer_lock);
    std::optional<uint8_t> grade;
    std::vector<std::string> found;
    if (lock_briefly(g)) {
        if (in_.data_plane) {
            grade = in_.data_plane->reachability_grade();
            if (auto refl = in_.data_plane->reflexive_address()) {
                if (auto ext = in_.data_plane->pmp_external_port())
                    found.push_back(refl->ip_string() + ":" + std::to_string(*ext));
                found.push_back(refl->to_string());
            }
        }
        g.unlock();
        std::lock_guard sg(snap_mu_);
        snap_.reachability_grade = grade;
        snap_.dp_candidates = found;
    } else {
        std::lock_guard sg(snap_mu_);
        grade = snap_.reachability_grade;
        found = snap_.dp_candidates;
    }
    if (!grade) return info;
    info.reachability_grade = *grade;
    for (const auto& text : found)
        if (std::find(info.candidates.begin(), info.candidates.end(), text) ==
            info.candidates.end())
            info.candidates.push_back(text);
    return info;
}

std::optional<Relay443Info> TunnelState::relay_443_info() {
    std::unique_lock g(mu_, std::defer_lock);
    if (!lock_briefly(g)) {
        std::lock_guard s(snap_mu_);
        return snap_.relay_443;
    }
    std::optional<Relay443Info> relay;
    if (in_.data_plane) {
        if (auto info = in_.data_plane->relay_443_info())
            relay = Relay443Info{info->first, vq::to_hex(info->second)};
    }
    g.unlock();
    std::lock_guard s(snap_mu_);
    snap_.relay_443 = relay;
    return relay;
}

Result<uint16_t> TunnelState::load_or_create_udp_port() {
    return wg_keys::load_or_create_udp_port_in(
        dir(), [this](std::string_view l) { opt_.log(std::string(l)); });
}

void TunnelState::network_changed() {
    std::lock_guard g(mu_);
    // Without a data plane there is nothing to re-race.
    if (in_.data_plane) in_.data_plane->network_changed();
}

Result<void> TunnelState::set_vpn_consume(std::optional<uint32_t> exit_virtual_id) {
    // Held for the whole switch, probe included, so two switches never overlap.
    std::lock_guard g(mu_);
    if (!in_.data_plane) return vq::fail(kNotStarted);
    return in_.data_plane->set_vpn_consume(exit_virtual_id);
}

Result<void> TunnelState::set_exit_gateway(bool enabled) {
    std::lock_guard g(mu_);
    if (!in_.data_plane) return vq::fail(kNotStarted);
    return in_.data_plane->set_exit_gateway(enabled);
}

Result<bool> TunnelState::set_relay_allowlist(wg::RelayAllowlist list) {
    std::lock_guard g(mu_);
    if (!in_.data_plane) return vq::fail(kNotStarted);
    return in_.data_plane->set_relay_allowlist(std::move(list));
}

Result<void> TunnelState::set_relay_candidates(std::vector<wg::RelayCandidate> candidates) {
    std::lock_guard g(mu_);
    if (!in_.data_plane) return vq::fail(kNotStarted);
    in_.data_plane->set_relay_candidates(std::move(candidates));
    return {};
}

Result<void> TunnelState::set_peers(std::vector<wg::PeerConfig> peers) {
    std::lock_guard g(mu_);
    if (!in_.data_plane) return vq::fail(kNotStarted);
    std::erase_if(peers, [this](const wg::PeerConfig& p) {
        auto bad = outside_overlay("my_source_ipv4", p.my_source_ipv4);
        if (bad)
            opt_.log("set_peers: skipping peer vid " + std::to_string(p.virtual_id) + ": " + *bad);
        return bad.has_value();
    });
    in_.data_plane->set_peers(peers, in_.vid.value_or(0));
    talk::webdav::set_guest_sources(peers);

    std::set<uint32_t> wanted;
    for (const auto& p : peers)
        if (auto a = p.source_ipv4()) wanted.insert(*a);
    if (wanted == in_.secondary_ipv4s) return {};
    if (in_.utun) {
        // Only additions that took are recorded, so a failed one is tried again with
        // the next peer list.
        std::set<uint32_t> present;
        for (uint32_t a : wanted) {
            if (in_.secondary_ipv4s.contains(a)) {
                present.insert(a);
                continue;
            }
            if (auto r = in_.utun->add_secondary_ipv4(a); r)
                present.insert(a);
            else
                opt_.log("set_peers: add secondary " + vq::ipv4_text(a) +
                         " failed: " + r.error().text);
        }
        for (uint32_t a : in_.secondary_ipv4s)
            if (!wanted.contains(a)) in_.utun->remove_secondary_ipv4(a);
        in_.secondary_ipv4s = std::move(present);
    }
    return {};
}

void TunnelState::set_guest_caps(std::vector<std::pair<uint32_t, uint32_t>> caps) {
    wg::guest_filter::set_guest_caps(std::move(caps));
}

std::set<uint32_t> TunnelState::secondary_ipv4s() {
    std::lock_guard g(mu_);
    return in_.secondary_ipv4s;
}

}  // namespace vq::helper
