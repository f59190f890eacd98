#pragma once
// What the shares with limits hold (access.h, FolderLimit), as the share server counts
// it, and the bytes of the changes under way against them.
//
//   - A file counts its size in whole blocks of 4 KiB, a folder (or an empty file, or
//     anything else with a name) one block: names that take no bytes still count. The
//     properties a file or folder keeps in its attributes (dead_props.h) count their
//     bytes in whole blocks beside it: some file systems hold any number of them.
//   - A folder's count comes from a walk of what is on disk, whoever put it there: the
//     first time it is needed after a start (until then a guest's change waits), again
//     once the count is older than kFreshMs when a guest changes something, and after a
//     change whose size is not known (a folder removed or replaced). Work in progress
//     under hidden names is left out: it is held.
//   - A change through the share holds its bytes from its start (a body's declared
//     length, or what arrived so far; a copy's files one by one) and counts them once
//     it landed, less what it replaced. A walk that ran while such a change landed is
//     dropped: it may have seen the change or not.
//   - A guest's hold is refused when the count, what is held and the new bytes would
//     pass the quota, or would leave less than `min_free` free on the folder's disk (a
//     disk that tells no size is not judged). A folder with a floor and no quota needs
//     no count and is never walked. The owner's changes are counted the same way and
//     never refused.
//
// The share server's thread and its workers (copies, walks) share it: one lock.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "access.h"
#include "vq/common/fd.h"
#include "vq/common/mutex.h"

namespace vq::core {

// What a walk found: the folder's count, and whether it saw all of it (a folder it
// could not open, or deeper than it goes, leaves it short).
struct FolderMeasure {
    int64_t bytes = 0;
    bool complete = true;
};

// Walks the folder `dir` (a descriptor the walk takes over), never following a link;
// none once `stop` is set.
std::optional<FolderMeasure> measure_folder(vq::Fd dir, const std::atomic<bool>* stop = nullptr);

class FolderUsage {
  public:
    static constexpr int64_t kBlock = 4096;
    static constexpr int64_t kFreshMs = 60'000;
    using Clock = std::function<int64_t()>;  // monotonic milliseconds

    // What a file of `size` bytes counts.
    static int64_t charge(int64_t size);
    // What `bytes` of properties in attributes count (nothing for none).
    static int64_t charge_properties(int64_t bytes);
    // What the entry `name` of the folder `dir` counts, its properties included (`st`
    // its status, a link not followed).
    static int64_t charge_entry(int dir, const char* name, const struct stat& st);

    enum class Verdict { ok, unmeasured, over_quota, low_disk };

    // The bytes of one change under way in one folder, let go when the hold goes.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& o) noexcept;
        Hold& operator=(Hold&& o) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

        // Holds `bytes` more; a guest's only while the folder's bounds allow it (the
        // free space is that of the disk `fd` is on; -1 leaves the floor unasked).
        Verdict take(int64_t bytes, int fd);
        // Whether the disk `fd` is on still has room for `coming` bytes more above the
        // floor (always, for the owner's changes).
        bool room_on_disk(int64_t coming, int fd) const;
        // The change landed: it adds `delta` to the folder's count (what it wrote less
        // what it replaced) and holds nothing any more.
        void land(int64_t delta);
        int64_t held() const { return held_; }
        const FolderLimit& limit() const { return limit_; }
        explicit operator bool() const { return usage_ != nullptr; }

      private:
        friend class FolderUsage;
        void release();

        FolderUsage* usage_ = nullptr;
        std::string key_;
        FolderLimit limit_;
        bool guest_ = false;
        int64_t held_ = 0;
    };

    explicit FolderUsage(Clock clock = {});
    void set_clock(Clock clock);

    // An empty hold on the folder of share path `key`.
    Hold hold(const std::string& key, const FolderLimit& limit, bool guest);
    // Whether the folder's count is known.
    bool known(const std::string& key) const;
    // Its count and what changes hold now (0 while not known).
    int64_t used(const std::string& key) const;
    int64_t held(const std::string& key) const;

    // A walk of the folder is due and none runs: marks it running and gives the number
    // of changes it starts at (for end_walk). None otherwise.
    std::optional<uint64_t> begin_walk(const std::string& key);
    // The walk that began at `changes` ended with `found` (none: stopped).
    void end_walk(const std::string& key, uint64_t changes, std::optional<FolderMeasure> found);
    // A change through the share removed `bytes` (by the count above).
    void freed(const std::string& key, int64_t bytes);
    // A change of unknown size: the folder is walked again at the next chance.
    void stale(const std::string& key);

  private:
    struct Folder {
        bool known = false;
        bool stale = false;
        bool walking = false;
        int64_t used = 0;
        int64_t held = 0;
        uint64_t changes = 0;  // changes landed, to tell a walk what it may have missed
        int64_t measured_at = 0;
    };
    void landed(const std::string& key, int64_t held, int64_t delta);
    void let_go(const std::string& key, int64_t held);

    mutable vq::Mutex mu_;
    Clock clock_ VQ_GUARDED_BY(mu_);
    std::map<std::string, Folder> folders_ VQ_GUARDED_BY(mu_);  // by share path
};

}  // namespace vq::core
