#pragma once
// The seam to the folder backup: both listeners hand the four backup commands here and
// send back whatever reply it gives.
#include "vq/schema/commands.h"

namespace vq::helper {

class BackupService {
  public:
    virtual ~BackupService() = default;
    // `request` is one of GetBackupStatus, SetBackupConfig, BackupNow, QueryBackupIndex.
    // Never fails: errors come back as error replies.
    virtual Json backup_response(const Request& request) = 0;
};

class UnavailableBackupService final : public BackupService {
  public:
    static constexpr const char* kMissing = "backup engine not available in this build";
    Json backup_response(const Request&) override { return error_reply(kMissing); }
};

}  // namespace vq::helper
