#include "vq/schema/peer_records.h"

#include "vq/common/overlay.h"

namespace vq::wg {

using vq::json::field;
using vq::json::Field;

std::optional<Key32> PeerConfig::public_key() const {
    if (wg_public_key.size() != 64) return std::nullopt;
    return key32_from_hex(wg_public_key);
}

uint32_t PeerConfig::overlay_ipv4() const {
    auto a = vq::parse_ipv4(ipv4);
    if (a && *a != 0) return *a;
    return vq::overlay_ipv4(virtual_id);
}

std::optional<uint32_t> PeerConfig::source_ipv4() const {
    auto a = vq::parse_ipv4(my_source_ipv4);
    if (a && *a != 0) return a;
    return std::nullopt;
}

std::string PeerTraffic::text() const {
    return "rx data " + std::to_string(rx_data) + " ka " + std::to_string(rx_keepalive) +
           " hs-init " + std::to_string(rx_hs_init) + " hs-resp " + std::to_string(rx_hs_resp) +
           " cookie " + std::to_string(rx_cookie) + " off-path " + std::to_string(rx_off_path) +
           " relay " + std::to_string(rx_relay) + "; tx data " + std::to_string(tx_data) +
           " hs-init " + std::to_string(tx_hs_init);
}

std::string_view to_text(LivenessState s) {
    switch (s) {
        case LivenessState::Connected:
            return "connected";
        case LivenessState::Stale:
            return "stale";
        case LivenessState::Dropped:
            return "dropped";
    }
    return "dropped";
}

std::string_view to_text(PathKind p) {
    switch (p) {
        case PathKind::Direct:
            return "direct";
        case PathKind::Relay:
            return "relay";
        case PathKind::None:
            return "none";
    }
    return "none";
}

Result<PeerConfig> read_peer_config(const Json& v) {
    return json::read_struct<PeerConfig>(v, {"PeerConfig"}, {}, [](PeerConfig& p) {
        return std::vector<Field>{
            field("virtual_id", true, p.virtual_id, json::read_u32),
            field("wg_public_key", true, p.wg_public_key, json::read_string),
            field("endpoints", true, p.endpoints, json::read_string_list),
            field("ipv4", false, p.ipv4, json::read_string),
            field("my_source_ipv4", false, p.my_source_ipv4, json::read_string),
            field("live", false, p.live, json::read_bool),
        };
    });
}

Result<RelayCandidate> read_relay_candidate(const Json& v) {
    return json::read_struct<RelayCandidate>(v, {"RelayCandidate"}, {}, [](RelayCandidate& c) {
        return std::vector<Field>{
            field("transport_mode", false, c.transport_mode, json::read_u8),
            field("address", false, c.address, json::read_string),
            field("cert_fp", false, c.cert_fp, json::read_string),
        };
    });
}

Result<std::vector<PeerConfig>> read_peer_configs(const Json& v) {
    return json::read_list<PeerConfig>(v, read_peer_config);
}

Result<std::vector<RelayCandidate>> read_relay_candidates(const Json& v) {
    return json::read_list<RelayCandidate>(v, read_relay_candidate);
}

namespace {
Json optional_u64(const std::optional<uint64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json to_json(const PeerConfig& p) {
    Json j = Json::object();
    j["virtual_id"] = p.virtual_id;
    j["wg_public_key"] = p.wg_public_key;
    j["endpoints"] = p.endpoints;
    j["ipv4"] = p.ipv4;
    j["my_source_ipv4"] = p.my_source_ipv4;
    j["live"] = p.live;
    return j;
}

Json to_json(const RelayCandidate& c) {
    Json j = Json::object();
    j["transport_mode"] = c.transport_mode;
    j["address"] = c.address;
    j["cert_fp"] = c.cert_fp;
    return j;
}

Json to_json(const PeerTraffic& t) {
    Json j = Json::object();
    j["rx_data"] = t.rx_data;
    j["rx_keepalive"] = t.rx_keepalive;
    j["rx_hs_init"] = t.rx_hs_init;
    j["rx_hs_resp"] = t.rx_hs_resp;
    j["rx_other"] = t.rx_other;
    j["rx_cookie"] = t.rx_cookie;
    j["rx_off_path"] = t.rx_off_path;
    j["rx_relay"] = t.rx_relay;
    j["tx_data"] = t.tx_data;
    j["tx_hs_init"] = t.tx_hs_init;
    return j;
}

Json to_json(const PeerLiveness& l) {
    Json j = Json::object();
    j["virtual_id"] = l.virtual_id;
    j["state"] = std::string(to_text(l.state));
    j["silent_secs"] = optional_u64(l.silent_secs);
    j["path"] = std::string(to_text(l.path));
    j["direct_silent_secs"] = optional_u64(l.direct_silent_secs);
    j["relay_silent_secs"] = optional_u64(l.relay_silent_secs);
    j["traffic"] = to_json(l.traffic);
    return j;
}

Json to_json(const std::vector<PeerLiveness>& list) {
    Json a = Json::array();
    for (const auto& l : list) a.push_back(to_json(l));
    return a;
}

}  // namespace vq::wg
