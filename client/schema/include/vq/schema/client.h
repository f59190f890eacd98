#pragma once
// The local request channel as its client speaks it: every request written the way the
// daemon's reader takes it, and the replies read the way the application has always
// read them. The daemon's side of the same vocabulary is commands.h.
//
// Replies are read leniently, because the application works with the daemon of an older
// or newer release: a member that is absent or null gives its default, unknown members
// are skipped, and only a member of the wrong JSON type fails the reply (the error text
// names the member). Integers are whole JSON numbers; counts of the backup status and the
// index take any number, cut toward zero.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vq/common/error.h"
#include "vq/schema/backup_config.h"
#include "vq/schema/commands.h"

namespace vq::helper {

// "cmd" first, then the command's members in the order of the command table.
Json write_request(const Request& request);

namespace answer {

// Only the JSON value true counts.
bool ok(const Json& reply);
// The refusal's text: the reply's "error" when it is a text, else "null".
std::string error_text(const Json& reply);

struct PeerState {
    int64_t virtual_id = 0;
    std::string state;
};

// "get_status".
struct Status {
    bool tunnel_active = false;
    std::optional<std::string> address;
    int64_t service_version = 0;
    std::optional<int64_t> vpn_consume_vid;
    bool exit_capability_available = true;
    std::vector<PeerState> peers;
};
Result<Status> read_status(const Json& reply);

// "get_wg_info"; "wg_public_key" must be there.
struct WgInfo {
    std::string wg_public_key;
    std::vector<std::string> candidates;
    int64_t reachability_grade = 0;
    int64_t relay_443_port = 0;
    std::string relay_443_cert_fp;
};
Result<WgInfo> read_wg_info(const Json& reply);

// "start_tunnel".
struct Start {
    bool ok = false;
    std::optional<std::string> address;
    std::optional<std::string> error;
};
Result<Start> read_start(const Json& reply);

// "migrate_legacy": the files with a path, in their order.
Result<std::vector<MigratedFile>> read_import(const Json& reply);

// The "config" member of "get_backup_status"; null gives the default. Exclusions that
// are not texts keep their JSON text.
Result<backup::BackupConfig> read_backup_config(const Json& value);

// "get_backup_status"; a root state without "state" is "ok".
struct BackupStatus {
    std::string phase = "off";
    int64_t watching = 0;
    int64_t roots = 0;
    int64_t indexed = 0;
    int64_t pending = 0;
    std::string last_error;
    std::vector<BackupRootState> root_states;
    backup::BackupConfig config;
};
Result<BackupStatus> read_backup_status(const Json& reply);

// "query_backup_index".
struct IndexRow {
    std::string path;
    int64_t size = 0;
    int64_t uploaded_ms = 0;
    bool source_exists = false;
};
Result<std::vector<IndexRow>> read_index(const Json& reply);

}  // namespace answer

}  // namespace vq::helper
