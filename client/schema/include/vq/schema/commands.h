#pragma once
// The vocabulary of the local request channel: one request object per connection,
// one compact reply object back. Both listeners (daemon and backup agent) use it; the
// application writes and reads the same records through client.h.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vq/common/error.h"
#include "vq/common/strict_json.h"
#include "vq/schema/backup_config.h"
#include "vq/schema/peer_records.h"

namespace vq::helper {

using Json = vq::json::Json;

inline constexpr uint32_t kServiceVersion = 28;
inline constexpr uint16_t kDaemonPort = 17900;
inline constexpr uint16_t kAgentPort = 17901;

// ---- requests -------------------------------------------------------------------

struct StartTunnel {
    std::string wintun_dll_path;  // accepted, not used
    uint32_t virtual_id = 0;
    std::string my_ipv4;
    bool operator==(const StartTunnel&) const = default;
};
struct StopTunnel {
    bool operator==(const StopTunnel&) const = default;
};
struct GetStatus {
    bool operator==(const GetStatus&) const = default;
};
struct Log {
    std::string line;
    bool operator==(const Log&) const = default;
};
struct GetWgInfo {
    bool operator==(const GetWgInfo&) const = default;
};
struct SetPeers {
    std::vector<wg::PeerConfig> peers;
    bool operator==(const SetPeers&) const = default;
};
struct SetFolderShareAddrs {
    std::vector<std::string> addrs;
    bool operator==(const SetFolderShareAddrs&) const = default;
};
struct FolderAclAddr {
    std::string addr;
    uint32_t account = 0;
    bool operator==(const FolderAclAddr&) const = default;
};
struct FolderAclEntry {
    std::string share;
    std::vector<uint32_t> accounts;
    bool operator==(const FolderAclEntry&) const = default;
};
struct FileAclEntry {
    uint32_t account = 0;
    std::vector<std::string> paths;
    bool operator==(const FileAclEntry&) const = default;
};
struct RoomShareEntry {
    std::string share;
    std::string room;
    std::string host;
    std::string device;
    std::vector<uint32_t> accounts;
    std::string parent;
    bool operator==(const RoomShareEntry&) const = default;
};
struct SetFolderAcl {
    std::vector<FolderAclAddr> addr_accounts;
    std::vector<FolderAclEntry> acl;
    std::vector<FileAclEntry> files;
    std::vector<RoomShareEntry> rooms;
    bool operator==(const SetFolderAcl&) const = default;
};
struct GuestCapEntry {
    std::string addr;
    uint32_t capabilities = 0;
    bool operator==(const GuestCapEntry&) const = default;
};
struct SetGuestCaps {
    std::vector<GuestCapEntry> caps;
    bool operator==(const SetGuestCaps&) const = default;
};
struct GetBackupStatus {
    bool operator==(const GetBackupStatus&) const = default;
};
struct SetBackupConfig {
    backup::BackupConfig config;
    bool operator==(const SetBackupConfig&) const = default;
};
struct BackupNow {
    bool operator==(const BackupNow&) const = default;
};
struct QueryBackupIndex {
    std::string query;
    uint64_t limit = 200;
    bool operator==(const QueryBackupIndex&) const = default;
};
struct SetRelayCandidates {
    std::vector<wg::RelayCandidate> candidates;
    bool operator==(const SetRelayCandidates&) const = default;
};
struct RelayAllowGrant {
    std::string device_key;
    std::vector<std::string> peer_keys;
    bool operator==(const RelayAllowGrant&) const = default;
};
struct SetRelayAllowlist {
    std::vector<std::string> own;  // key texts; invalid ones are dropped when applied
    std::vector<RelayAllowGrant> grants;
    bool operator==(const SetRelayAllowlist&) const = default;
};
struct SetExitGateway {
    bool enabled = false;
    bool operator==(const SetExitGateway&) const = default;
};
struct SetVpnConsume {
    std::optional<uint32_t> exit_virtual_id;  // none: VPN consume off
    bool operator==(const SetVpnConsume&) const = default;
};
struct InstallExitCapability {
    bool operator==(const InstallExitCapability&) const = default;
};
struct NetworkChanged {
    bool operator==(const NetworkChanged&) const = default;
};
struct MigrateLegacy {
    bool operator==(const MigrateLegacy&) const = default;
};

// In the order of the command table; the index is the command number.
using Request =
    std::variant<StartTunnel, StopTunnel, GetStatus, Log, GetWgInfo, SetPeers, SetFolderShareAddrs,
                 SetFolderAcl, SetGuestCaps, GetBackupStatus, SetBackupConfig, BackupNow,
                 QueryBackupIndex, SetRelayCandidates, SetRelayAllowlist, SetExitGateway,
                 SetVpnConsume, InstallExitCapability, NetworkChanged, MigrateLegacy>;

inline constexpr std::array<std::string_view, 20> kCommandNames = {"start_tunnel",
                                                                   "stop_tunnel",
                                                                   "get_status",
                                                                   "log",
                                                                   "get_wg_info",
                                                                   "set_peers",
                                                                   "set_folder_share_addrs",
                                                                   "set_folder_acl",
                                                                   "set_guest_caps",
                                                                   "get_backup_status",
                                                                   "set_backup_config",
                                                                   "backup_now",
                                                                   "query_backup_index",
                                                                   "set_relay_candidates",
                                                                   "set_relay_allowlist",
                                                                   "set_exit_gateway",
                                                                   "set_vpn_consume",
                                                                   "install_exit_capability",
                                                                   "network_changed",
                                                                   "migrate_legacy"};

inline std::string_view command_name(const Request& r) {
    return kCommandNames[r.index()];
}

// The four commands the backup agent serves.
bool is_backup_command(const Request& r);

// The whole request text: exactly one JSON object, valid UTF-8, with "cmd" exactly once
// naming a command in the same case; the command's members strictly typed (no
// conversions, null only for "exit_virtual_id"), given at most once, required ones
// present; unknown members ignored whatever they hold. The error text is the reader's
// message.
Result<Request> read_request(std::string_view text);

// ---- replies --------------------------------------------------------------------

struct StatusReply {
    std::optional<uint32_t> virtual_id;
    bool tunnel_active = false;
    std::optional<std::string> address;
    std::optional<std::string> error;
    bool exit_gateway_enabled = false;
    std::optional<uint32_t> vpn_consume_vid;
    std::vector<wg::PeerLiveness> peers;
};

struct WgInfoReply {
    std::string wg_public_key;  // 64 lower-case hex digits
    std::vector<std::string> candidates;
    uint16_t udp_port = 0;
    uint8_t reachability_grade = 0;
    uint16_t relay_443_port = 0;
    std::string relay_443_cert_fp;
};

struct BackupRootState {
    std::string id;
    std::string name;
    std::string state;  // "ok", "partial", "denied", "missing"
    std::string detail;
    bool operator==(const BackupRootState&) const = default;
};

struct BackupStatusReply {
    std::string phase;  // "off", "watching", "scanning", "uploading", "waiting_target"
    uint64_t watching = 0;
    uint64_t roots = 0;
    uint64_t indexed = 0;
    uint64_t pending = 0;
    int64_t last_upload_ms = 0;
    std::string last_error;
    std::string current;
    uint64_t uploaded = 0;
    std::vector<BackupRootState> root_states;
    Json config;  // written by the backup configuration's own writer
};

struct BackupIndexRow {
    std::string root;
    std::string path;
    uint64_t size = 0;
    int64_t uploaded_ms = 0;
    std::string dest;
    bool source_exists = false;
};

struct MigratedFile {
    std::string path;
    std::string hex;  // the whole content, lower-case hex
};

Json plain_reply();
Json error_reply(std::string_view text);
Json address_reply(std::string_view address);
Json status_reply(const StatusReply& s);  // the one shape without "ok"
Json wg_info_reply(const WgInfoReply& w);
Json backup_status_reply(const BackupStatusReply& b);
Json index_reply(const std::vector<BackupIndexRow>& rows);
Json capability_reply();
Json import_reply(const std::vector<MigratedFile>& files);

// Sent when a reply cannot be encoded (text that is not valid UTF-8).
inline constexpr std::string_view kFallbackReply =
    R"({"ok":false,"error":"failed to serialize response"})";

// Compact, members in order, non-ASCII as raw UTF-8.
Result<std::string> encode_reply(const Json& reply);
// encode_reply, or the fallback text.
std::string encode_reply_or_fallback(const Json& reply);

}  // namespace vq::helper
