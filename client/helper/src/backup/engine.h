#pragma once
// The backup engine: the one worker thread "vq-backup" that owns the configuration,
// the index, the watch set and the uploader. The rest of the process reaches it only
// through its handle: the command channel, the cancel flag and the status record.
//
// One iteration of the loop:
//   1. take every queued command (a new configuration wins over "back up now");
//   2. on a new configuration: clear cancel, drop the watch set and the uploader, rescan;
//   3. off: reset the status and wait for the next command (an hour at most);
//   4. on: start the watch set and the uploader when there are none;
//   5. publish phase watching and the counts;
//   6. a full scan when one is due, else wait a second for settled changes;
//   7. upload what the cycle found, or log the scan's counters when nothing is pending.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "backup/channel.h"
#include "backup/config.h"
#include "backup/status.h"
#include "backup/upload.h"
#include "vq/common/clock.h"
#include "vq/common/thread.h"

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

struct SetConfig {
    BackupConfig config;
};
struct BackupNow {};
struct Stop {};
using Command = std::variant<SetConfig, BackupNow, Stop>;
using CommandChannel = Channel<Command>;

using UploaderFactory = std::function<std::unique_ptr<FileUploader>(const UploadTarget&)>;

// The engine's times; tests shorten them.
struct Options {
    Duration settle = std::chrono::seconds(5);           // a change must be this quiet
    Duration rescan_every = std::chrono::seconds(300);   // full scan at least this often
    Duration idle_wait = std::chrono::seconds(1);        // one wait for changes while on
    Duration target_backoff = std::chrono::seconds(30);  // pause after an unreachable target
    Duration off_wait = std::chrono::seconds(3600);      // one wait for commands while off
    std::shared_ptr<Clock> clock;                        // the system's when null
    UploaderFactory make_uploader;                       // the WebDAV uploader when empty
};

class BackupHandle {
  public:
    ~BackupHandle();
    BackupHandle(const BackupHandle&) = delete;
    BackupHandle& operator=(const BackupHandle&) = delete;

    // False when the engine has ended (the command is dropped).
    bool send(Command c) const;
    // Makes a scan or upload pass in progress stop at its next check; set just before a
    // new configuration is sent.
    void set_cancel() const { cancel_->store(true); }
    BackupStatus status() const { return status_->snapshot(); }
    // Loop iterations so far (how busy an idle engine is).
    uint64_t iterations() const { return iterations_->load(); }

  private:
    friend std::unique_ptr<BackupHandle> start(std::filesystem::path, Options);
    BackupHandle() = default;

    std::optional<CommandChannel::Sender> tx_;
    std::shared_ptr<StatusCell> status_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<std::atomic<uint64_t>> iterations_;
    std::shared_ptr<StopSignal> stop_;
    Thread thread_;
};

// Starts the thread "vq-backup" over the backup files in `state_dir` and returns at
// once. A thread that cannot be created leaves a handle whose status stays off.
std::unique_ptr<BackupHandle> start(std::filesystem::path state_dir, Options options = {});

}  // namespace vq::backup::engine
