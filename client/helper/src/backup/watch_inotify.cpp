#include "backup/watch_inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <vector>

#include "log.h"

namespace vq::backup::watch {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

// The limit in force for this process: its user namespace's, which in the initial
// namespace is the fs.inotify setting itself.
std::string max_watches_text() {
    for (const char* file :
         {"/proc/sys/user/max_inotify_watches", "/proc/sys/fs/inotify/max_user_watches"}) {
        std::ifstream f(file);
        std::string n;
        if (f >> n) return n;
    }
    return "?";
}

bool iequals_talk(std::string_view name) {
    return name.size() == 5 && name[0] == '.' && std::tolower(name[1]) == 't' &&
           std::tolower(name[2]) == 'a' && std::tolower(name[3]) == 'l' &&
           std::tolower(name[4]) == 'k';
}

bool is_real_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string watch_error_text(int err) {
    if (err == ENOSPC)
        return "inotify watch limit reached (fs.inotify.max_user_watches = " + max_watches_text() +
               ")";
    return std::strerror(err);
}

RootWatcher::RootWatcher(fs::path root, PathChannel::Sender tx, SkipDir skip)
    : root_(std::move(root)), tx_(std::move(tx)), skip_(std::move(skip)) {}

Result<std::unique_ptr<RootWatcher>> RootWatcher::start(const fs::path& root,
                                                        PathChannel::Sender tx, SkipDir skip) {
    std::unique_ptr<RootWatcher> w(new RootWatcher(root, std::move(tx), std::move(skip)));
    w->ifd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->ifd_ < 0) return fail(watch_error_text(errno));
    w->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->stop_fd_ < 0) return fail(watch_error_text(errno));
    if (!is_real_dir(root)) {
        struct stat st {};
        int err = ::lstat(root.c_str(), &st) == 0 ? ENOTDIR : errno;
        return fail(kind_from_errno(err), watch_error_text(err));
    }
    if (auto r = w->add_tree(root, false); !r) return std::unexpected(r.error());
    auto t = start_thread(
        "vq-watch", [p = w.get()] { p->run(); },
        [](const std::string& what) { log::report_panic(what); });
    if (!t) return std::unexpected(t.error());
    w->thread_ = std::move(*t);
    return w;
}

RootWatcher::~RootWatcher() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (ifd_ >= 0) ::close(ifd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::optional<std::string> RootWatcher::failure() const {
    std::lock_guard lk(mu_);
    return failure_;
}

size_t RootWatcher::depth_of(const std::string& dir) const {
    size_t d = 0;
    const std::string base = root_.string();
    for (size_t i = base.size(); i < dir.size(); ++i) d += dir[i] == '/';
    return d;
}

// Places a watch on `dir` and every folder below it; with `send_files`, also sends
// every item found, since they may have been written before the watch was in place.
Result<void> RootWatcher::add_tree(const fs::path& top, bool send_files) {
    std::vector<fs::path> stack{top};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        int wd = ::inotify_add_watch(ifd_, dir.c_str(), kMask);
        if (wd < 0) {
            int err = errno;
            if (err == ENOSPC || dir == root_)
                return fail(kind_from_errno(err), watch_error_text(err));
            continue;  // gone or unreadable meanwhile: the rescan covers it
        }
        dirs_[wd] = dir.string();
        std::error_code ec;
        const size_t depth = depth_of(dir.string()) + 1;
        for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
            if (is_dir && skip_ && skip_(p.filename().string(), depth)) continue;
            if (send_files && tx_) tx_->send(p.string());
            if (is_dir) stack.push_back(p);
        }
    }
    return {};
}

void RootWatcher::rename_subtree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs_) {
        if (path == from)
            path = to;
        else if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
                 path[from.size()] == '/')
            path = to + path.substr(from.size());
    }
}

void RootWatcher::forget_subtree(const std::string& dir) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
        const std::string& p = it->second;
        if (p == dir ||
            (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/')) {
            ::inotify_rm_watch(ifd_, it->first);
            it = dirs_.erase(it);
        } else {
            ++it;
        }
    }
}

void RootWatcher::handle_batch(const char* buf, size_t len) {
    // Folder moves within one read, paired by cookie; an unpaired move-out leaves the root.
    std::unordered_map<uint32_t, std::string> moved_out;
    for (size_t off = 0; off + sizeof(inotify_event) <= len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_IGNORED) {
            dirs_.erase(ev->wd);
            continue;
        }
        if (ev->mask & IN_Q_OVERFLOW) continue;
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end() || ev->len == 0) continue;
        const std::string name(ev->name);
        const std::string path = it->second + "/" + name;
        const bool is_dir = ev->mask & IN_ISDIR;
        const bool skipped = is_dir && skip_ && skip_(name, depth_of(it->second) + 1);

        if (ev->mask & IN_MOVED_FROM) {
            if (is_dir) moved_out[ev->cookie] = path;
            continue;
        }
        if (is_dir && (ev->mask & IN_MOVED_TO)) {
            if (auto m = moved_out.find(ev->cookie); m != moved_out.end()) {
                if (skipped)
                    forget_subtree(m->second);
                else
                    rename_subtree(m->second, path);
                moved_out.erase(m);
                tx_->send(path);
                continue;
            }
        }
        if (is_dir && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && !skipped) {
            tx_->send(path);
            if (auto r = add_tree(path, true);
                !r && r.error().text.starts_with("inotify watch limit")) {
                for (auto& [wd, _] : dirs_) ::inotify_rm_watch(ifd_, wd);
                dirs_.clear();
                std::lock_guard lk(mu_);
                failure_ = r.error().text;
                return;
            }
            continue;
        }
        if (ev->mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO))
            tx_->send(path);
    }
    for (const auto& [_, dir] : moved_out) forget_subtree(dir);
}

void RootWatcher::run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{ifd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        ssize_t n = ::read(ifd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        handle_batch(buf, static_cast<size_t>(n));
        if (failure()) break;
    }
    // Dropping the sender lets the channel close once every watcher is gone.
    tx_.reset();
}

std::unique_ptr<WatchSet> WatchSet::start(const std::vector<scan::BackupRoot>& roots,
                                          const Clock& clock, DebounceTimes times) {
    std::unique_ptr<WatchSet> set(new WatchSet);
    set->channel_ = PathChannel::create();
    {
        auto tx = set->channel_->sender();
        for (const auto& root : roots) {
            const bool volume = scan::is_volume_root(root.path);
            // The folders the engine's check always refuses: watching them would only
            // spend the user's watch budget.
            SkipDir skip = [excludes = root.excludes, volume](std::string_view name, size_t depth) {
                return scan::is_excluded(name, excludes) || iequals_talk(name) ||
                       (volume && depth == 1 && scan::is_volume_root_name(name));
            };
            auto w = RootWatcher::start(root.path, tx, std::move(skip));
            if (w)
                set->watchers_.emplace_back(root.path, std::move(*w));
            else
                set->failed_.push_back({root.path, w.error().text});
        }
    }  // the set's own sender goes here, so the channel closes with the last watcher
    set->debouncer_ = std::make_unique<Debouncer>(*set->channel_, clock, times);
    return set;
}

WatchSet::~WatchSet() {
    if (channel_) channel_->close_receiver();
    watchers_.clear();
}

std::vector<WatchSet::Failed> WatchSet::collect_failures() {
    std::vector<Failed> out;
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        if (auto f = it->second->failure()) {
            out.push_back({it->first, *f});
            failed_.push_back(out.back());
            it = watchers_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

}  // namespace vq::backup::watch
