#include "dead_props.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core_log.h"
#include "dav_locks.h"
#include "vq/common/files.h"

namespace vq::core {

namespace {

constexpr const char* kPrefix = "user.dav:";

std::string prop_key(const PropName& n) {
    return "{" + n.ns.toStdString() + "}" + n.name.toStdString();
}

std::optional<PropName> prop_from_key(std::string_view k) {
    if (k.empty() || k.front() != '{') return std::nullopt;
    auto close = k.find('}');
    if (close == std::string_view::npos || close + 1 >= k.size()) return std::nullopt;
    return PropName{QString::fromUtf8(k.substr(1, close - 1)),
                    QString::fromUtf8(k.substr(close + 1))};
}

bool unsupported(int err) {
    return err == ENOTSUP || err == EOPNOTSUPP;
}

std::vector<std::string> attribute_names(int fd) {
    std::vector<std::string> out;
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n <= 0) return out;
    std::string buf(size_t(n), '\0');
    n = ::flistxattr(fd, buf.data(), buf.size());
    if (n <= 0) return out;
    buf.resize(size_t(n));
    for (size_t i = 0; i < buf.size();) {
        std::string name(buf.c_str() + i);
        i += name.size() + 1;
        if (name.rfind(kPrefix, 0) == 0) out.push_back(name);
    }
    return out;
}

std::optional<QByteArray> attribute(int fd, const std::string& name) {
    ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) return std::nullopt;
    QByteArray v(n, Qt::Uninitialized);
    n = ::fgetxattr(fd, name.c_str(), v.data(), size_t(v.size()));
    if (n < 0) return std::nullopt;
    v.resize(n);
    return v;
}

// Whether the file system of `fd` keeps user attributes.
bool has_attributes(int fd) {
    char probe;
    return !(::fgetxattr(fd, "user.dav:probe", &probe, 0) < 0 && unsupported(errno));
}

}  // namespace

DeadProps::DeadProps(std::filesystem::path fallback) : file_(std::move(fallback)) {}

std::vector<std::pair<PropName, QByteArray>> DeadProps::all(int fd, const std::string& key) {
    std::vector<std::pair<PropName, QByteArray>> out;
    if (has_attributes(fd)) {
        for (const auto& a : attribute_names(fd)) {
            auto name = prop_from_key(std::string_view(a).substr(std::strlen(kPrefix)));
            auto value = attribute(fd, a);
            if (name && value) out.emplace_back(*name, *value);
        }
        return out;
    }
    std::lock_guard lk(mu_);
    load_locked();
    for (const auto& [k, props] : store_)
        if (k == key)
            for (const auto& [p, v] : props)
                if (auto name = prop_from_key(p)) out.emplace_back(*name, v);
    return out;
}

std::optional<QByteArray> DeadProps::get(int fd, const std::string& key, const PropName& name) {
    if (has_attributes(fd)) return attribute(fd, kPrefix + prop_key(name));
    std::lock_guard lk(mu_);
    load_locked();
    for (const auto& [k, props] : store_)
        if (k == key)
            for (const auto& [p, v] : props)
                if (p == prop_key(name)) return v;
    return std::nullopt;
}

int DeadProps::set(int fd, const std::string& key, const PropName& name, const QByteArray& value) {
    const std::string attr = kPrefix + prop_key(name);
    if (attr.size() > 255) return ENAMETOOLONG;
    if (::fsetxattr(fd, attr.c_str(), value.constData(), size_t(value.size()), 0) == 0) return 0;
    if (!unsupported(errno)) return errno;
    if (file_.empty()) return ENOTSUP;
    std::lock_guard lk(mu_);
    load_locked();
    auto it =
        std::find_if(store_.begin(), store_.end(), [&](const auto& e) { return e.first == key; });
    if (it == store_.end()) it = store_.insert(store_.end(), {key, {}});
    auto& props = it->second;
    auto p = std::find_if(props.begin(), props.end(),
                          [&](const auto& e) { return e.first == prop_key(name); });
    if (p == props.end())
        props.emplace_back(prop_key(name), value);
    else
        p->second = value;
    return save_locked();
}

int DeadProps::remove(int fd, const std::string& key, const PropName& name) {
    const std::string attr = kPrefix + prop_key(name);
    if (::fremovexattr(fd, attr.c_str()) == 0 || errno == ENODATA) return 0;
    if (!unsupported(errno)) return errno;
    if (file_.empty()) return 0;
    std::lock_guard lk(mu_);
    load_locked();
    for (auto& [k, props] : store_)
        if (k == key)
            std::erase_if(props, [&](const auto& e) { return e.first == prop_key(name); });
    std::erase_if(store_, [](const auto& e) { return e.second.empty(); });
    return save_locked();
}

namespace {

// The names of a folder entry's attributes, a link at the name not followed. listxattrat
// (Linux 6.13) looks the name up in the folder itself; older kernels go through the
// folder descriptor's path under /proc, a slower walk.
ssize_t list_attributes_at(int dir, const char* name, char* names, size_t size) {
#ifdef __x86_64__
    constexpr long kListxattrat = 465;
    static std::atomic<bool> missing{false};
    if (!missing.load(std::memory_order_relaxed)) {
        const long n = ::syscall(kListxattrat, dir, name, AT_SYMLINK_NOFOLLOW, names, size);
        if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return ssize_t(n);
        // EPERM: a sandbox that refuses system calls it does not know.
        missing.store(errno == ENOSYS, std::memory_order_relaxed);
    }
#endif
    char path[512];
    if (std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dir, name) >= int(sizeof path)) {
        errno = ERANGE;
        return -1;
    }
    return ::llistxattr(path, names, size);
}

}  // namespace

bool DeadProps::may_have(int dir, const char* name, const struct stat& st) {
    constexpr int64_t kSettledS = 2;
    constexpr size_t kBareMax = 100'000;
    const std::pair<uint64_t, uint64_t> inode{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    const int64_t changed = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    {
        std::lock_guard lk(seenMu_);
        if (auto it = bare_.find(inode); it != bare_.end() && it->second == changed) return false;
    }
    char names[4096];
    const ssize_t n = list_attributes_at(dir, name, names, sizeof names);
    if (n < 0) return errno == ERANGE || (unsupported(errno) && !file_.empty());
    for (ssize_t i = 0; i < n;) {
        const char* a = names + i;
        if (std::strncmp(a, kPrefix, std::strlen(kPrefix)) == 0) return true;
        i += ssize_t(std::strlen(a)) + 1;
    }
    const int64_t now = now_ ? now_() : int64_t(::time(nullptr));
    if (st.st_ctim.tv_sec <= now - kSettledS) {
        std::lock_guard lk(seenMu_);
        if (bare_.size() >= kBareMax) bare_.clear();
        bare_[inode] = changed;
    }
    return false;
}

void DeadProps::copy_attributes(int from, int to) {
    for (const auto& a : attribute_names(from))
        if (auto v = attribute(from, a))
            ::fsetxattr(to, a.c_str(), v->constData(), size_t(v->size()), 0);
}

void DeadProps::moved(const std::string& from, const std::string& to) {
    if (file_.empty()) return;
    std::lock_guard lk(mu_);
    load_locked();
    bool changed = false;
    std::erase_if(store_, [&](const auto& e) { return path_within(e.first, to); });
    for (auto& [k, props] : store_)
        if (path_within(k, from)) {
            k = to + k.substr(from.size());
            changed = true;
        }
    if (changed) save_locked();
}

void DeadProps::copied(const std::string& from, const std::string& to) {
    if (file_.empty()) return;
    std::lock_guard lk(mu_);
    load_locked();
    std::erase_if(store_, [&](const auto& e) { return path_within(e.first, to); });
    const auto before = store_;
    bool changed = false;
    for (const auto& [k, props] : before)
        if (path_within(k, from)) {
            store_.emplace_back(to + k.substr(from.size()), props);
            changed = true;
        }
    if (changed) save_locked();
}

void DeadProps::removed(const std::string& key) {
    if (file_.empty()) return;
    std::lock_guard lk(mu_);
    load_locked();
    const size_t before = store_.size();
    std::erase_if(store_, [&](const auto& e) { return path_within(e.first, key); });
    if (store_.size() != before) save_locked();
}

void DeadProps::load_locked() {
    if (loaded_ || file_.empty()) return;
    loaded_ = true;
    auto text = read_file(file_);
    if (!text) return;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        log_line("webdav: " + file_.string() + " is unreadable; starting without its properties");
        return;
    }
    for (const auto& [key, props] : j.items()) {
        if (!props.is_object()) continue;
        std::vector<std::pair<std::string, QByteArray>> list;
        for (const auto& [p, v] : props.items())
            if (v.is_string())
                list.emplace_back(p, QByteArray::fromStdString(v.get<std::string>()));
        if (!list.empty()) store_.emplace_back(key, std::move(list));
    }
}

int DeadProps::save_locked() {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, props] : store_)
        for (const auto& [p, v] : props) j[key][p] = v.toStdString();
    auto w = write_file_atomic(file_, j.dump(), 0600);
    return w ? 0 : EIO;
}

}  // namespace vq::core
