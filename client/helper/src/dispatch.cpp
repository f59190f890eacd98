#include "dispatch.h"

#include <cstdio>

#include "key_text.h"
#include "log.h"
#include "talk/webdav_tables.h"
#include "vq/common/overlay.h"

namespace vq::helper {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

Json plain_or_error(const Result<void>& r) {
    return r ? plain_reply() : error_reply(r.error().text);
}

Json get_status(TunnelService& tunnel) {
    TunnelStatus t = tunnel.status();
    VpnStatus v = tunnel.vpn_status();
    StatusReply s;
    s.virtual_id = t.virtual_id;
    s.tunnel_active = t.tunnel_active;
    s.address = t.address;
    s.error = t.error;
    s.exit_gateway_enabled = v.exit_gateway_enabled;
    s.vpn_consume_vid = v.vpn_consume_vid;
    s.peers = std::move(t.peers);
    return status_reply(s);
}

Json get_wg_info(TunnelService& tunnel) {
    auto info = tunnel.wg_info();
    if (!info) return error_reply(info.error().text);
    WgInfoReply w;
    w.wg_public_key = std::move(info->wg_public_key);
    w.candidates = std::move(info->candidates);
    w.reachability_grade = info->reachability_grade;
    auto port = tunnel.load_or_create_udp_port();
    w.udp_port = port ? *port : 51820;
    if (auto relay = tunnel.relay_443_info()) {
        w.relay_443_port = relay->port;
        w.relay_443_cert_fp = relay->cert_fp;
    }
    return wg_info_reply(w);
}

Json set_folder_acl(const SetFolderAcl& r) {
    std::vector<std::pair<talk::webdav::IpAddress, uint32_t>> pairs;
    for (const auto& e : r.addr_accounts)
        if (auto a = talk::webdav::IpAddress::parse(e.addr)) pairs.emplace_back(*a, e.account);
    vq::log::log("set_folder_acl: " + std::to_string(pairs.size()) + " guests, " +
                 std::to_string(r.acl.size()) + " shares scoped, " +
                 std::to_string(r.files.size()) + " accounts with file grants (§5), " +
                 std::to_string(r.rooms.size()) + " room shares (§6bd)");
    talk::webdav::set_guest_accounts(pairs);
    std::vector<std::pair<std::string, std::vector<uint32_t>>> acl;
    for (const auto& e : r.acl) acl.emplace_back(e.share, e.accounts);
    talk::webdav::set_folder_acl(acl);
    std::vector<std::pair<uint32_t, std::vector<std::string>>> files;
    for (const auto& e : r.files) files.emplace_back(e.account, e.paths);
    talk::webdav::set_file_acl(files);
    std::vector<std::pair<std::string, talk::webdav::RoomShare>> rooms;
    for (const auto& e : r.rooms)
        rooms.emplace_back(
            e.share,
            talk::webdav::RoomShare{
                e.room, e.host, e.device, {e.accounts.begin(), e.accounts.end()}, e.parent});
    talk::webdav::set_room_shares(rooms);
    return plain_reply();
}

Json set_guest_caps(const SetGuestCaps& r, TunnelService& tunnel) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const auto& e : r.caps)
        if (auto a = vq::parse_ipv4(e.addr)) pairs.emplace_back(*a, e.capabilities);
    std::string list = "[";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) list += ", ";
        list += "(" + vq::ipv4_text(pairs[i].first) + ", " + std::to_string(pairs[i].second) + ")";
    }
    list += "]";
    vq::log::log("set_guest_caps: " + std::to_string(pairs.size()) + " grants " + list);
    tunnel.set_guest_caps(std::move(pairs));
    return plain_reply();
}

Json set_relay_allowlist(const SetRelayAllowlist& r, TunnelService& tunnel) {
    wg::RelayAllowlist list = ipc::relay_allowlist_from_hex(r.own, r.grants);
    size_t own = list.own.size();
    size_t shared = list.grants.size();
    auto changed = tunnel.set_relay_allowlist(std::move(list));
    if (!changed) return error_reply(changed.error().text);
    if (*changed)
        vq::log::log("set_relay_allowlist: " + std::to_string(own) + " own device(s), " +
                     std::to_string(shared) + " shared device(s)");
    return plain_reply();
}

}  // namespace

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (U+0080..U+009F), among them NEL, which some viewers break on.
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += buf;
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 / U+2029, the Unicode line and paragraph separators.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

Json dispatch(const Request& request, DaemonServices& services) {
    TunnelService& tunnel = *services.tunnel;
    return std::visit(
        Overloaded{
            [&](const StartTunnel& r) -> Json {
                auto ip = tunnel.start_tunnel(r.virtual_id, r.my_ipv4, r.wintun_dll_path);
                if (!ip) {
                    vq::log::log("start_tunnel: FAILED for vid " + std::to_string(r.virtual_id) +
                                 ": " + ip.error().text);
                    return error_reply(ip.error().text);
                }
                return address_reply(vq::ipv4_text(*ip));
            },
            [&](const StopTunnel&) -> Json {
                tunnel.stop_tunnel();
                return plain_reply();
            },
            [&](const GetStatus&) -> Json { return get_status(tunnel); },
            [&](const Log& r) -> Json {
                vq::log::log("GUI: " + escape_log_text(r.line));
                return plain_reply();
            },
            [&](const GetWgInfo&) -> Json { return get_wg_info(tunnel); },
            [&](const SetPeers& r) -> Json { return plain_or_error(tunnel.set_peers(r.peers)); },
            [&](const SetFolderShareAddrs& r) -> Json {
                vq::log::log("set_folder_share_addrs(deprecated): " +
                             std::to_string(r.addrs.size()) + " addrs ignored");
                return plain_reply();
            },
            [&](const SetFolderAcl& r) -> Json { return set_folder_acl(r); },
            [&](const SetGuestCaps& r) -> Json { return set_guest_caps(r, tunnel); },
            [&](const GetBackupStatus&) -> Json {
                return services.backup->backup_response(request);
            },
            [&](const SetBackupConfig&) -> Json {
                return services.backup->backup_response(request);
            },
            [&](const BackupNow&) -> Json { return services.backup->backup_response(request); },
            [&](const QueryBackupIndex&) -> Json {
                return services.backup->backup_response(request);
            },
            [&](const SetRelayCandidates& r) -> Json {
                return plain_or_error(tunnel.set_relay_candidates(r.candidates));
            },
            [&](const SetRelayAllowlist& r) -> Json { return set_relay_allowlist(r, tunnel); },
            [&](const SetExitGateway& r) -> Json {
                return plain_or_error(tunnel.set_exit_gateway(r.enabled));
            },
            [&](const SetVpnConsume& r) -> Json {
                return plain_or_error(tunnel.set_vpn_consume(r.exit_virtual_id));
            },
            [&](const InstallExitCapability&) -> Json { return capability_reply(); },
            [&](const NetworkChanged&) -> Json {
                tunnel.network_changed();
                return plain_reply();
            },
            [&](const MigrateLegacy&) -> Json {
                if (!services.migrate_legacy) return error_reply(kLegacyMissing);
                auto files = services.migrate_legacy();
                if (!files) return error_reply(files.error().text);
                return import_reply(*files);
            },
        },
        request);
}

std::string daemon_reply(std::string_view request_bytes, DaemonServices& services) {
    auto request = read_request(request_bytes);
    Json reply = request ? dispatch(*request, services)
                         : error_reply("malformed request: " + request.error().text);
    return encode_reply_or_fallback(reply);
}

std::optional<std::string> agent_reply(std::string_view request_bytes, BackupService& backup) {
    auto request = read_request(request_bytes);
    Json reply;
    if (!request) {
        reply = error_reply("bad request: " + request.error().text);
    } else if (is_backup_command(*request)) {
        reply = backup.backup_response(*request);
    } else {
        reply = error_reply("backup agent: 백업 명령만 처리한다(터널 요청은 " +
                            std::to_string(kDaemonPort) + "번으로)");
    }
    auto bytes = encode_reply(reply);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace vq::helper
