#pragma once
// One-time import from an older installation: its WireGuard key and port become the
// daemon's own files, the application's files are handed back to the (authenticated)
// caller as hexadecimal text, and the old directory is moved aside so the import does
// not run again.
#include <filesystem>
#include <string>
#include <vector>

#include "key_files.h"
#include "vq/common/clock.h"
#include "vq/schema/commands.h"

namespace vq::helper {

// Never fails; failures inside are skipped or logged. The files come in the order they
// were read: the six named files, then "chat_threads/<name>.json" entries. The reply is
// built with import_reply (vq/schema/commands.h).
std::vector<MigratedFile> migrate_legacy();
std::vector<MigratedFile> migrate_legacy_in(const std::filesystem::path& legacy_dir,
                                            const std::filesystem::path& daemon_dir,
                                            const vq::Clock& clock, const LogFn& log);

}  // namespace vq::helper
