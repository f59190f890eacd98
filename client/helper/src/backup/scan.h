#pragma once
// Which files of a backup root need uploading. Two entry points: `scan_root`, a full
// walk of one root, and `check_one`, the check of one path the file-system watcher
// reported. Both skip excluded names (`is_excluded`, the volume-root names, ".talk"
// folders), empty files and file versions the index already holds.
//
// The walk is depth-first with an explicit stack: within a folder, files are taken in
// the order the system lists them and subfolders are pushed as listed, so the
// last-listed subfolder is walked first. It never follows a symbolic link, reads no
// folder more than `max_depth` levels below the root, stops after `max_files` files,
// and checks `cancel` between folders and between entries.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/index.h"

namespace vq::backup::scan {

inline constexpr size_t kMaxFilesPerWalk = 2000;
inline constexpr size_t kMaxDepth = 64;

struct BackupRoot {
    std::string id;
    std::filesystem::path path;
    std::vector<std::string> excludes;  // names to skip anywhere under the root
};

struct PendingFile {
    std::string abs_path;  // the file to read, as the system names it (a link's resolved target)
    std::string rel_path;  // relative to the root, "/" separators, valid UTF-8
    uint64_t size = 0;     // never 0
    int64_t mtime_ms = 0;  // 0 when unknown or before the epoch

    friend bool operator==(const PendingFile&, const PendingFile&) = default;
};

// What one walk of a root could not open.
struct RootScanReport {
    std::optional<std::filesystem::path> first_denied;
    uint64_t denied_dirs = 0;
    uint64_t talk_excluded = 0;
    bool root_denied = false;

    // The user-visible line about denied folders, or nothing when there were none.
    std::optional<std::string> describe() const;
};

// Counters of one engine cycle, shared by its roots.
struct ScanStats {
    std::atomic<uint64_t> scanned{0};
    std::atomic<uint64_t> collected{0};
    std::atomic<uint64_t> skipped{0};
};

struct ScanLimits {
    size_t max_files = kMaxFilesPerWalk;
    size_t max_depth = kMaxDepth;
};

// Whole-name matches ignoring ASCII case against the built-in names and `excludes` (an
// entry containing "/" never matches), then the built-in name endings and beginnings.
bool is_excluded(std::string_view name, const std::vector<std::string>& excludes);

// Names skipped directly under a volume root (system folders of the platforms).
bool is_volume_root_name(std::string_view name);

// "/" itself, or a mount point: a direct child of /Volumes, /media or /mnt, or of
// /media/<user> or /run/media/<user>.
bool is_volume_root(const std::filesystem::path& path);

std::vector<PendingFile> scan_root(const BackupRoot& root, const BackupIndex& index,
                                   const ScanLimits& limits, ScanStats& stats,
                                   const std::atomic<bool>& cancel, RootScanReport& report);

// The pending file at `path` (inside the root), or nothing. Follows symbolic links, but
// takes a path only when its resolved form lies inside the resolved root; the resolved
// path becomes `abs_path` while the relative path of `path` stays the key and remote
// name. No counters, no limits.
std::optional<PendingFile> check_one(const BackupRoot& root, const std::filesystem::path& path,
                                     const BackupIndex& index);

}  // namespace vq::backup::scan
