#pragma once
// What each command does and which reply it gets, for the daemon (all commands) and
// the backup agent (the backup commands only).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_service.h"
#include "tunnel_service.h"
#include "vq/schema/commands.h"

namespace vq::helper {

using MigrateLegacyFn = std::function<Result<std::vector<MigratedFile>>()>;

struct DaemonServices {
    std::shared_ptr<TunnelService> tunnel = std::make_shared<UnavailableTunnelService>();
    std::shared_ptr<BackupService> backup = std::make_shared<UnavailableBackupService>();
    MigrateLegacyFn migrate_legacy;  // empty: the import is not part of this build
};

inline constexpr const char* kLegacyMissing = "legacy import not available in this build";

// Carries out one decoded request in the daemon and builds its reply.
Json dispatch(const Request& request, DaemonServices& services);

// Whole daemon exchange: request bytes in, reply bytes out (decoding failures become
// "malformed request: ..."; an unencodable reply becomes the fixed fallback).
std::string daemon_reply(std::string_view request_bytes, DaemonServices& services);

// Whole agent exchange; nothing (no bytes to write) when the reply cannot be encoded.
std::optional<std::string> agent_reply(std::string_view request_bytes, BackupService& backup);

// Caller-supplied text made safe for one log line: control characters (CR and LF
// included) become visible escapes, so a caller cannot forge further lines.
std::string escape_log_text(std::string_view text);

}  // namespace vq::helper
