#include "wireguard/data_plane/peer_check.h"

#include <optional>

#include "vq/common/overlay.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

namespace {

// Why an entry may not be installed, or nothing.
std::optional<std::string> refusal(const PeerConfig& p, const PeerCheckContext& context) {
    if (p.virtual_id == 0 || p.virtual_id > kMaxOverlayVid)
        return "its virtual id is outside 1-" + std::to_string(kMaxOverlayVid);
    const uint32_t own = vq::overlay_ipv4(p.virtual_id);
    auto given = vq::parse_ipv4(p.ipv4);
    if (given && *given != 0 && *given != own)
        return "its ipv4 " + vq::ipv4_text(*given) + " is not " + vq::ipv4_text(own) +
               ", the overlay address of its virtual id";
    if (own == context.my_ipv4)
        return "its address " + vq::ipv4_text(own) + " is this device's own";
    if (context.relay_endpoints.contains(own))
        return "its address " + vq::ipv4_text(own) + " is a relay endpoint";
    return std::nullopt;
}

}  // namespace

std::set<uint32_t> relay_endpoint_ipv4s(const std::vector<RelayCandidate>& pool) {
    std::set<uint32_t> out;
    for (const auto& c : pool) {
        std::string_view host = c.address;
        if (auto colon = host.rfind(':'); colon != std::string_view::npos)
            host = host.substr(0, colon);
        if (auto a = vq::parse_ipv4(host); a && *a != 0) out.insert(*a);
    }
    return out;
}

std::vector<PeerConfig> check_peer_records(const std::vector<PeerConfig>& peers,
                                           const PeerCheckContext& context,
                                           std::vector<std::string>* dropped) {
    std::vector<PeerConfig> out;
    out.reserve(peers.size());
    std::set<uint32_t> seen;
    for (const auto& p : peers) {
        std::optional<std::string> why = refusal(p, context);
        if (!why && !seen.insert(p.virtual_id).second)
            why = "an earlier entry of the list has the same virtual id";
        if (!why) {
            out.push_back(p);
            continue;
        }
        if (dropped)
            dropped->push_back("set_peers: peer vid " + std::to_string(p.virtual_id) +
                               " dropped: " + *why);
    }
    return out;
}

}  // namespace vq::wg
