#pragma once
// The backup configuration's file, the scan's view of a root and the target check: the
// daemon's part of the record the local request channel carries (vq/schema/backup_config.h).
#include <filesystem>
#include <optional>
#include <string>

#include "vq/common/error.h"
#include "vq/schema/backup_config.h"

namespace vq::backup {

// Why the target of `config` may not be used, or nothing (an empty host or share is no
// target yet, and fine). Uploads travel as plain HTTP, so only a device's overlay
// address is a target: inside the tunnel they are encrypted, outside it anyone on the
// way reads the files. The share opens every remote path, so it is one plain name:
// a slash or a ".." in it would place the files anywhere on the target's server.
std::optional<std::string> target_refusal(const BackupConfig& config);

namespace scan {
struct BackupRoot;
}

// The scan-time root: id, folder and exclusions (the name stays in the record).
scan::BackupRoot to_root(const RootConfig& root);

// backup_config.json in this process's backup state directory.
BackupConfig load_config();
// The file's record, or the default when it is missing, unreadable or breaks a rule.
BackupConfig load_config_from(const std::filesystem::path& file);

// Replaces backup_config.json in the state directory (see save_config_to).
Result<void> save_config(const BackupConfig& config);
// Creates the parent directory (0700) when missing, then replaces the file atomically
// (0600): a crash leaves the old or the new file, never a torn one.
Result<void> save_config_to(const BackupConfig& config, const std::filesystem::path& file);

}  // namespace vq::backup
