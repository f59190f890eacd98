// The configuration file of this process's backup state directory. Kept apart from
// config.cpp so that the record and its JSON form link without the process's state.
#include "backup/config.h"
#include "backup/state_dir.h"

namespace vq::backup {

BackupConfig load_config() {
    return load_config_from(state_dir() / kConfigFile);
}

Result<void> save_config(const BackupConfig& config) {
    return save_config_to(config, state_dir() / kConfigFile);
}

}  // namespace vq::backup
