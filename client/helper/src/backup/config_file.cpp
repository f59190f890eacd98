// The configuration file of this process's backup state directory. Kept apart from
// config.cpp so that the record and its JSON form link without the process's state.
#include "backup/config.h"
#include "backup/state_dir.h"

namespace vq::backup {

BackupConfig BackupConfig::load() {
    return load_from(state_dir() / kConfigFile);
}

Result<void> BackupConfig::save() const {
    return save_to(state_dir() / kConfigFile);
}

}  // namespace vq::backup
