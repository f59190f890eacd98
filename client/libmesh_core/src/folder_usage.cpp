#include "folder_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "dead_props.h"
#include "webdav_common.h"

namespace vq::core {

namespace {

// As deep as a copy goes (webdav_changes.cpp): one descriptor per level is open.
constexpr int kWalkDepthMax = 64;

// Adds what the folder holds to `m`; false once stopped.
bool walk(vq::Fd dir, int level, const std::atomic<bool>* stop, FolderMeasure& m) {
    DIR* d = ::fdopendir(dir.get());
    if (!d) {
        m.complete = false;
        return true;
    }
    dir.release();
    bool going = true;
    while (dirent* de = ::readdir(d)) {
        const std::string_view name = de->d_name;
        if (name == "." || name == ".." || name.starts_with(dav::kUploadPrefix)) continue;
        if (stop && stop->load()) {
            going = false;
            break;
        }
        struct stat st {};
        // Gone since it was listed: nothing to count.
        if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        m.bytes += FolderUsage::charge_entry(::dirfd(d), de->d_name, st);
        if (!S_ISDIR(st.st_mode)) continue;
        if (level >= kWalkDepthMax) {
            m.complete = false;
            continue;
        }
        vq::Fd sub(
            ::openat(::dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            m.complete = false;
            continue;
        }
        if (!walk(std::move(sub), level + 1, stop, m)) {
            going = false;
            break;
        }
    }
    ::closedir(d);
    return going;
}

// Free bytes of the disk `fd` is on; none when unknown.
std::optional<int64_t> free_bytes(int fd) {
    struct statvfs v {};
    if (fd < 0 || ::fstatvfs(fd, &v) != 0) return std::nullopt;
    // A file system that tells no size (ramfs, some FUSE ones) gives nothing to judge by.
    if (v.f_blocks == 0) return std::nullopt;
    return int64_t(v.f_bavail) * int64_t(v.f_frsize);
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::optional<FolderMeasure> measure_folder(vq::Fd dir, const std::atomic<bool>* stop) {
    FolderMeasure m;
    if (!dir) return FolderMeasure{0, false};
    if (!walk(std::move(dir), 0, stop, m)) return std::nullopt;
    return m;
}

int64_t FolderUsage::charge(int64_t size) {
    if (size <= kBlock) return kBlock;
    return (size + kBlock - 1) / kBlock * kBlock;
}

int64_t FolderUsage::charge_properties(int64_t bytes) {
    return bytes > 0 ? charge(bytes) : 0;
}

int64_t FolderUsage::charge_entry(int dir, const char* name, const struct stat& st) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kBlock;
    const int64_t own = S_ISREG(st.st_mode) ? charge(st.st_size) : kBlock;
    return own + charge_properties(DeadProps::attribute_bytes_at(dir, name));
}

FolderUsage::FolderUsage(Clock clock) {
    set_clock(std::move(clock));
}

void FolderUsage::set_clock(Clock clock) {
    vq::MutexLock lk(mu_);
    clock_ = clock ? std::move(clock) : Clock(steady_ms);
}

FolderUsage::Hold FolderUsage::hold(const std::string& key, const FolderLimit& limit, bool guest) {
    Hold h;
    h.usage_ = this;
    h.key_ = key;
    h.limit_ = limit;
    h.guest_ = guest;
    return h;
}

bool FolderUsage::known(const std::string& key) const {
    vq::MutexLock lk(mu_);
    auto it = folders_.find(key);
    return it != folders_.end() && it->second.known;
}

int64_t FolderUsage::used(const std::string& key) const {
    vq::MutexLock lk(mu_);
    auto it = folders_.find(key);
    return it == folders_.end() ? 0 : it->second.used;
}

int64_t FolderUsage::held(const std::string& key) const {
    vq::MutexLock lk(mu_);
    auto it = folders_.find(key);
    return it == folders_.end() ? 0 : it->second.held;
}

std::optional<uint64_t> FolderUsage::begin_walk(const std::string& key) {
    vq::MutexLock lk(mu_);
    Folder& f = folders_[key];
    if (f.walking) return std::nullopt;
    if (f.known && !f.stale && clock_() - f.measured_at < kFreshMs) return std::nullopt;
    f.walking = true;
    return f.changes;
}

void FolderUsage::end_walk(const std::string& key, uint64_t changes,
                           std::optional<FolderMeasure> found) {
    vq::MutexLock lk(mu_);
    Folder& f = folders_[key];
    f.walking = false;
    if (!found) return;
    // A change landed meanwhile: the walk may have seen it or not. The first count is
    // taken all the same (nothing better is known); later ones wait for a quiet walk.
    if (f.known && f.changes != changes) {
        f.stale = true;
        return;
    }
    // A walk that could not see everything never lowers the count.
    f.used = found->complete || !f.known ? found->bytes : std::max(f.used, found->bytes);
    f.known = true;
    f.stale = false;
    f.measured_at = clock_();
}

void FolderUsage::freed(const std::string& key, int64_t bytes) {
    landed(key, 0, -bytes);
}

void FolderUsage::stale(const std::string& key) {
    vq::MutexLock lk(mu_);
    Folder& f = folders_[key];
    f.stale = true;
    ++f.changes;
}

void FolderUsage::landed(const std::string& key, int64_t held, int64_t delta) {
    vq::MutexLock lk(mu_);
    Folder& f = folders_[key];
    f.held = std::max<int64_t>(f.held - held, 0);
    if (f.known) f.used = std::max<int64_t>(f.used + delta, 0);
    ++f.changes;
}

void FolderUsage::let_go(const std::string& key, int64_t held) {
    vq::MutexLock lk(mu_);
    Folder& f = folders_[key];
    f.held = std::max<int64_t>(f.held - held, 0);
}

FolderUsage::Hold::Hold(Hold&& o) noexcept
    : usage_(std::exchange(o.usage_, nullptr)),
      key_(std::move(o.key_)),
      limit_(std::move(o.limit_)),
      guest_(o.guest_),
      held_(std::exchange(o.held_, 0)) {}

FolderUsage::Hold& FolderUsage::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        release();
        usage_ = std::exchange(o.usage_, nullptr);
        key_ = std::move(o.key_);
        limit_ = std::move(o.limit_);
        guest_ = o.guest_;
        held_ = std::exchange(o.held_, 0);
    }
    return *this;
}

FolderUsage::Hold::~Hold() {
    release();
}

void FolderUsage::Hold::release() {
    if (usage_ && held_ > 0) usage_->let_go(key_, held_);
    held_ = 0;
}

FolderUsage::Verdict FolderUsage::Hold::take(int64_t bytes, int fd) {
    if (!usage_ || bytes <= 0) return Verdict::ok;
    {
        vq::MutexLock lk(usage_->mu_);
        Folder& f = usage_->folders_[key_];
        // A floor alone needs no count: the folder is never walked for it.
        if (guest_ && limit_.quota > 0) {
            if (!f.known) return Verdict::unmeasured;
            if (f.used + f.held + bytes > limit_.quota) return Verdict::over_quota;
        }
        f.held += bytes;
        held_ += bytes;
    }
    if (!room_on_disk(bytes, fd)) {
        usage_->let_go(key_, bytes);
        held_ -= bytes;
        return Verdict::low_disk;
    }
    return Verdict::ok;
}

bool FolderUsage::Hold::room_on_disk(int64_t coming, int fd) const {
    if (!guest_ || limit_.min_free <= 0) return true;
    const std::optional<int64_t> free = free_bytes(fd);
    // Unknown: nothing to judge by, as the upload gate takes it.
    return !free || *free - std::max<int64_t>(coming, 0) >= limit_.min_free;
}

void FolderUsage::Hold::land(int64_t delta) {
    if (!usage_) return;
    usage_->landed(key_, held_, delta);
    held_ = 0;
}

}  // namespace vq::core
