#pragma once
// The backup configuration record; its file and scan members are defined here, in the
// daemon's backup code (config.cpp, config_file.cpp).
#include <optional>
#include <string>

#include "vq/schema/backup_config.h"

namespace vq::backup {

// Why the target of `config` may not be used, or nothing (an empty host or share is no
// target yet, and fine). Uploads travel as plain HTTP, so only a device's overlay
// address is a target: inside the tunnel they are encrypted, outside it anyone on the
// way reads the files. The share opens every remote path, so it is one plain name:
// a slash or a ".." in it would place the files anywhere on the target's server.
std::optional<std::string> target_refusal(const BackupConfig& config);

}  // namespace vq::backup
