#pragma once
// What the backup engine reports: its progress record, shared with the command side,
// and the search over the backup index behind "query_backup_index".
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/index.h"

namespace vq::backup {

// Numbered 0..4 in this order.
enum class Phase { Off, Watching, Scanning, Uploading, WaitingTarget };

// The word the answers use for a phase.
const char* phase_word(Phase p);

struct RootState {
    std::string id;  // empty for a root first seen through a denied upload
    std::string name;
    std::string state;  // "ok", "partial", "denied" or "missing"
    std::string detail;

    friend bool operator==(const RootState&, const RootState&) = default;
};

struct BackupStatus {
    Phase phase = Phase::Off;
    uint64_t watching = 0;
    uint64_t roots = 0;
    uint64_t indexed = 0;
    uint64_t pending = 0;
    uint64_t last_upload_ms = 0;
    uint64_t uploaded = 0;
    std::string last_error;
    std::string current;
    std::string target_label;  // not part of any answer
    std::vector<RootState> root_states;

    friend bool operator==(const BackupStatus&, const BackupStatus&) = default;
};

// The engine's record behind its mutex: the engine updates it in short steps, the
// command side copies it. The lock is held only for the update or the copy.
class StatusCell {
  public:
    BackupStatus snapshot() const {
        std::lock_guard lk(mu_);
        return status_;
    }
    template <class F>
    void update(F&& f) {
        std::lock_guard lk(mu_);
        f(status_);
    }

  private:
    mutable std::mutex mu_;
    BackupStatus status_;
};

namespace engine {

// Trims Unicode white space and lower-cases with full case mapping (so "İ" becomes
// "i̇"); invalid UTF-8 comes out with replacement characters.
std::string fold_query_text(std::string_view text);

// Entries of the index file whose path (not root, not destination) contains `text`,
// compared as fold_query_text gives it, newest upload first (a stable sort, so equal
// times keep the index's order), at most `limit`. An empty needle matches everything;
// a missing file gives nothing. Reads the file afresh on every call.
std::vector<IndexEntry> query(const std::filesystem::path& index_file, std::string_view text,
                              uint64_t limit);

// The same over this process's backup state directory.
std::vector<IndexEntry> query(std::string_view text, uint64_t limit);

}  // namespace engine
}  // namespace vq::backup
