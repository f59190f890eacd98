#pragma once
// The backup engine: the one worker thread "vq-backup" that owns the configuration,
// the index, the watch set and the uploader.
#include <string>
#include <vector>

#include "backup/config.h"

namespace vq::backup::engine {

// Backup runs only when switched on, with a target host and share and at least one
// folder.
bool is_on(const BackupConfig& config);

// The name each root's files go under on the target. A root whose name would land in
// the same remote folder as an earlier root's gets its id added ("Docs (r2)"), so the
// two never overwrite each other's files.
struct UploadName {
    std::string name;
    bool disambiguated = false;
};
std::vector<UploadName> upload_names(const std::vector<RootConfig>& roots);

}  // namespace vq::backup::engine
