#pragma once
// Recursive watching of one backup root with inotify: one inotify descriptor and one
// thread ("vq-watch") per root, a watch on every folder. The thread sends the paths of
// created, written, changed and moved-in items into the path channel; removals and the
// kernel's queue-overflow notice are left to the periodic rescan.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "backup/scan.h"
#include "backup/watch.h"
#include "vq/common/error.h"
#include "vq/common/thread.h"

namespace vq::backup::watch {

// Folders (by name and depth below the root, 1 for a direct child) never watched.
using SkipDir = std::function<bool(std::string_view name, size_t depth)>;

class RootWatcher {
  public:
    // Watches `root` and everything below it. Fails when the root cannot be watched,
    // also when the watch limit is reached for any of its folders.
    static Result<std::unique_ptr<RootWatcher>> start(const std::filesystem::path& root,
                                                      PathChannel::Sender tx, SkipDir skip);
    ~RootWatcher();
    RootWatcher(const RootWatcher&) = delete;
    RootWatcher& operator=(const RootWatcher&) = delete;

    // Set when a later folder hit the watch limit: the root's watches are released and
    // the thread has ended.
    std::optional<std::string> failure() const;

  private:
    RootWatcher(std::filesystem::path root, PathChannel::Sender tx, SkipDir skip);
    Result<void> add_tree(const std::filesystem::path& dir, bool send_files);
    void run();
    void handle_batch(const char* buf, size_t len);
    void rename_subtree(const std::string& from, const std::string& to);
    void forget_subtree(const std::string& dir);
    size_t depth_of(const std::string& dir) const;

    std::filesystem::path root_;
    std::optional<PathChannel::Sender> tx_;
    SkipDir skip_;
    int ifd_ = -1;
    int stop_fd_ = -1;
    std::unordered_map<int, std::string> dirs_;  // watch descriptor -> folder path
    Thread thread_;
    mutable std::mutex mu_;
    std::optional<std::string> failure_;
};

// The watchers of every root that could be watched, and the debouncer over their
// channel. Dropping it stops the watchers and discards what is pending.
class WatchSet {
  public:
    struct Failed {
        std::filesystem::path root;
        std::string error;
    };

    // Never fails as a whole: a root that cannot be watched goes to `failed`.
    static std::unique_ptr<WatchSet> start(const std::vector<scan::BackupRoot>& roots,
                                           const Clock& clock, DebounceTimes times = {});
    ~WatchSet();

    Debouncer& debouncer() { return *debouncer_; }
    size_t watching() const { return watchers_.size(); }
    const std::vector<Failed>& failed() const { return failed_; }

    // Moves roots whose watching failed later (the watch limit) to `failed`; returns
    // the newly failed ones.
    std::vector<Failed> collect_failures();

  private:
    WatchSet() = default;
    std::shared_ptr<PathChannel> channel_;
    std::vector<std::pair<std::filesystem::path, std::unique_ptr<RootWatcher>>> watchers_;
    std::vector<Failed> failed_;
    std::unique_ptr<Debouncer> debouncer_;
};

// The text for a refused watch: the limit names the setting the user can raise.
std::string watch_error_text(int err);

}  // namespace vq::backup::watch
