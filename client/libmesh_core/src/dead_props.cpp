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
#include <map>

#include <nlohmann/json.hpp>

#include "core_log.h"
#include "dav_locks.h"
#include "vq/common/fd.h"
#include "vq/common/files.h"

namespace vq::core {

namespace {

constexpr const char* kPrefix = "user.dav:";
// In a resource's object of the file: who set which of its properties (no property has a
// name without braces).
constexpr const char* kSetters = "by";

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
            for (const auto& p : props)
                if (auto name = prop_from_key(p.name)) out.emplace_back(*name, p.value);
    return out;
}

std::optional<QByteArray> DeadProps::get(int fd, const std::string& key, const PropName& name) {
    if (has_attributes(fd)) return attribute(fd, kPrefix + prop_key(name));
    std::lock_guard lk(mu_);
    load_locked();
    for (const auto& [k, props] : store_)
        if (k == key)
            for (const auto& p : props)
                if (p.name == prop_key(name)) return p.value;
    return std::nullopt;
}

int DeadProps::set(int fd, const std::string& key, const PropName& name, const QByteArray& value,
                   Setter by) {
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
                          [&](const auto& e) { return e.name == prop_key(name); });
    if (p == props.end())
        props.push_back({prop_key(name), value, by});
    else
        *p = {prop_key(name), value, by};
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
        if (k == key) std::erase_if(props, [&](const auto& e) { return e.name == prop_key(name); });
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

int64_t DeadProps::attribute_bytes_at(int dir, const char* name) {
    char names[4096];
    const ssize_t n = list_attributes_at(dir, name, names, sizeof names);
    // More names than fit are looked at one by one below.
    bool some = n < 0 && errno == ERANGE;
    for (ssize_t i = 0; i < n && !some;) {
        const char* a = names + i;
        some = std::strncmp(a, kPrefix, std::strlen(kPrefix)) == 0;
        i += ssize_t(std::strlen(a)) + 1;
    }
    if (!some) return 0;
    const Fd f(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return f ? attribute_bytes(f.get()) : 0;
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

int DeadProps::copied(const std::string& from, const std::string& to, Setter by) {
    if (file_.empty()) return 0;
    std::lock_guard lk(mu_);
    load_locked();
    std::erase_if(store_, [&](const auto& e) { return path_within(e.first, to); });
    const auto before = store_;
    int64_t kept = by ? kept_by_locked(*by) : 0;
    int left = 0;
    bool changed = false;
    for (const auto& [k, props] : before) {
        if (!path_within(k, from)) continue;
        Entry copy{to + k.substr(from.size()), {}};
        for (const auto& p : props) {
            const int64_t bytes = int64_t(copy.first.size() + p.name.size()) + p.value.size();
            if (by && kept + bytes > kPerAccount) {
                ++left;
                continue;
            }
            kept += bytes;
            copy.second.push_back({p.name, p.value, by});
        }
        if (copy.second.empty()) continue;
        store_.push_back(std::move(copy));
        changed = true;
    }
    if (changed) save_locked();
    return left;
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
        const auto by = props.find(kSetters);
        std::vector<Prop> list;
        for (const auto& [p, v] : props.items()) {
            if (!v.is_string()) continue;
            Prop prop{p, QByteArray::fromStdString(v.get<std::string>()), {}};
            if (by != props.end() && by->is_object())
                if (auto a = by->find(p);
                    a != by->end() && a->is_number_unsigned() && a->get<uint64_t>() <= UINT32_MAX)
                    prop.by = uint32_t(a->get<uint64_t>());
            list.push_back(std::move(prop));
        }
        if (!list.empty()) store_.emplace_back(key, std::move(list));
    }
}

int DeadProps::save_locked() {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, props] : store_)
        for (const auto& p : props) {
            j[key][p.name] = p.value.toStdString();
            if (p.by) j[key][kSetters][p.name] = *p.by;
        }
    auto w = write_file_atomic(file_, j.dump(), 0600);
    return w ? 0 : EIO;
}

int64_t DeadProps::kept_by_locked(uint32_t account) const {
    int64_t n = 0;
    for (const auto& [key, props] : store_)
        for (const auto& p : props)
            if (p.by == account) n += int64_t(key.size() + p.name.size()) + p.value.size();
    return n;
}

DeadProps::Weight DeadProps::weigh(int fd, const std::string& key,
                                   const std::vector<PropUpdate>& updates, Setter by) {
    Weight w;
    // Each property's bytes and whether it is `by`'s, as it is and as it would be.
    struct Now {
        int64_t bytes;
        bool mine;
    };
    std::map<std::string, Now> props;
    if (has_attributes(fd) || file_.empty()) {
        for (const auto& a : attribute_names(fd)) {
            const ssize_t n = ::fgetxattr(fd, a.c_str(), nullptr, 0);
            if (n >= 0)
                props[a.substr(std::strlen(kPrefix))] = {
                    int64_t(a.size() - std::strlen(kPrefix)) + n, false};
        }
    } else {
        w.in_file = true;
        std::lock_guard lk(mu_);
        load_locked();
        if (by) w.by_before = kept_by_locked(*by);
        for (const auto& [k, list] : store_)
            if (k == key)
                for (const auto& p : list)
                    props[p.name] = {int64_t(p.name.size()) + p.value.size(), by && p.by == by};
    }
    // In the file a property also carries its resource's key.
    const auto mine = [&](const Now& p) { return p.mine ? p.bytes + int64_t(key.size()) : 0; };
    int64_t mineBefore = 0;
    for (const auto& [name, p] : props) {
        w.before += p.bytes;
        mineBefore += mine(p);
    }
    for (const auto& u : updates) {
        const std::string name = prop_key(u.name);
        if (u.remove)
            props.erase(name);
        else
            props[name] = {int64_t(name.size()) + u.value.size(), bool(by)};
    }
    int64_t mineAfter = 0;
    for (const auto& [name, p] : props) {
        w.after += p.bytes;
        mineAfter += mine(p);
    }
    if (w.in_file) w.by_after = w.by_before - mineBefore + mineAfter;
    return w;
}

int64_t DeadProps::attribute_bytes(int fd) {
    int64_t n = 0;
    for (const auto& a : attribute_names(fd)) {
        const ssize_t size = ::fgetxattr(fd, a.c_str(), nullptr, 0);
        if (size >= 0) n += int64_t(a.size() - std::strlen(kPrefix)) + size;
    }
    return n;
}

}  // namespace vq::core
