#pragma once
// The backup configuration's file and the scan's view of a root: the daemon's part of
// the record the local request channel carries (vq/schema/backup_config.h).
#include <filesystem>

#include "vq/common/error.h"
#include "vq/schema/backup_config.h"

namespace vq::backup {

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
