#include "shares.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core_log.h"
#include "vq/common/files.h"

namespace vq::core {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::string base_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "/" || name == "." || name == "..") name = "share";
    return name;
}

// Opens the folder at `path` (following a link there, as registration does) and notes
// what it is; none when it is not a folder now.
std::shared_ptr<const SharePin> pin_folder(const std::string& path) {
    auto pin = std::make_shared<SharePin>();
    pin->fd = Fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {
    }, lst{};
    if (!pin->fd || ::fstat(pin->fd.get(), &st) != 0 || ::lstat(path.c_str(), &lst) != 0)
        return nullptr;
    pin->dev = st.st_dev;
    pin->ino = st.st_ino;
    pin->via_link = S_ISLNK(lst.st_mode);
    return pin;
}

std::string clean_path(const std::string& path) {
    std::string p = fs::path(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

Result<void> ShareRegistry::load(const fs::path& file) {
    std::lock_guard lk(mu_);
    file_ = file;
    shares_.clear();
    auto text = read_file(file);
    if (!text) {
        if (text.error().kind == ErrorKind::NotFound) return {};
        return std::unexpected(text.error());
    }
    ojson j = ojson::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("shares") || !j["shares"].is_array()) {
        // Kept aside rather than overwritten by the next change.
        std::error_code ec;
        fs::rename(file, fs::path(file.string() + ".unreadable"), ec);
        return fail(ErrorKind::InvalidData,
                    file.string() + ": not a share list (kept as .unreadable)");
    }
    for (const auto& e : j["shares"]) {
        if (!e.is_object()) continue;
        Share s;
        auto get = [&](const char* k) {
            auto it = e.find(k);
            return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        s.name = get("name");
        s.path = get("path");
        s.origin = get("origin");
        s.peers = get("peers");
        s.listen = get("listen");
        s.user = get("user");
        s.pass = get("pass");
        if (s.name.empty() || s.path.empty()) continue;
        s.pin = pin_folder(s.path);
        shares_.push_back(std::move(s));
    }
    ++revision_;
    return {};
}

Result<void> ShareRegistry::save_locked() const {
    if (file_.empty()) return {};
    ojson list = ojson::array();
    for (const auto& s : shares_)
        list.push_back({{"name", s.name},
                        {"path", s.path},
                        {"origin", s.origin},
                        {"peers", s.peers},
                        {"listen", s.listen},
                        {"user", s.user},
                        {"pass", s.pass}});
    return write_file_atomic(file_, ojson{{"shares", list}}.dump(1) + "\n", 0600);
}

Result<Share> ShareRegistry::add(const std::string& path, const std::string& origin,
                                 const std::string& peers, const std::string& listen,
                                 const std::string& user, const std::string& pass) {
    struct stat st {};
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(ErrorKind::NotFound, "unreachable: " + path);
    const std::string p = clean_path(path);
    std::lock_guard lk(mu_);
    std::vector<Share> next = shares_;
    auto pin = pin_folder(p);
    if (!pin) return fail(ErrorKind::NotFound, "unreachable: " + path);
    Share* found = nullptr;
    for (auto& s : next)
        if (s.path == p) found = &s;
    if (!found) {
        const std::string base = base_name(p);
        std::string name = base;
        for (int n = 2;; ++n) {
            bool taken = false;
            for (const auto& s : next) taken = taken || s.name == name;
            if (!taken) break;
            name = base + "-" + std::to_string(n);
        }
        next.push_back(Share{name, p, {}, {}, {}, {}, {}, nullptr});
        found = &next.back();
    }
    // Registering again is the owner's word on what the folder is now.
    found->pin = std::move(pin);
    found->origin = origin.empty() ? "user" : origin;
    found->peers = peers;
    found->listen = listen;
    found->user = user;
    found->pass = pass;
    Share result = *found;
    std::swap(shares_, next);
    if (auto w = save_locked(); !w) {
        std::swap(shares_, next);
        return std::unexpected(w.error());
    }
    ++revision_;
    return result;
}

Result<void> ShareRegistry::remove(const std::string& path) {
    const std::string p = clean_path(path);
    std::lock_guard lk(mu_);
    std::vector<Share> next;
    bool removed = false;
    for (const auto& s : shares_) {
        if (s.path == p || s.path == path)
            removed = true;
        else
            next.push_back(s);
    }
    if (!removed) return fail(ErrorKind::NotFound, "not shared: " + path);
    std::swap(shares_, next);
    if (auto w = save_locked(); !w) {
        std::swap(shares_, next);
        return std::unexpected(w.error());
    }
    counts_.erase(p);
    ++revision_;
    return {};
}

std::vector<Share> ShareRegistry::list() const {
    std::lock_guard lk(mu_);
    return shares_;
}

std::optional<Share> ShareRegistry::by_name(std::string_view name) const {
    std::lock_guard lk(mu_);
    for (const auto& s : shares_)
        if (s.name == name) return s;
    return std::nullopt;
}

std::expected<std::shared_ptr<const SharePin>, RootError> ShareRegistry::root(const Share& s) {
    auto pin = s.pin;
    if (!pin) {
        pin = pin_folder(s.path);
        if (!pin) return std::unexpected(RootError::Missing);
        std::lock_guard lk(mu_);
        for (auto& mine : shares_)
            if (mine.name == s.name && mine.path == s.path) {
                if (mine.pin)
                    pin = mine.pin;  // another request pinned it first
                else
                    mine.pin = pin;
            }
    }
    struct stat st {};
    const int r = pin->via_link ? ::stat(s.path.c_str(), &st) : ::lstat(s.path.c_str(), &st);
    if (r != 0) return std::unexpected(RootError::Missing);
    if (S_ISLNK(st.st_mode) || st.st_dev != pin->dev || st.st_ino != pin->ino) {
        if (!pin->replaced_logged.exchange(true))
            log_line("share: the folder of " + s.name + " at " + s.path +
                     " was replaced after it was shared; refusing it until it is shared again");
        return std::unexpected(RootError::Replaced);
    }
    return pin;
}

void ShareRegistry::set_count(const std::string& path, int64_t files, bool online) {
    std::lock_guard lk(mu_);
    counts_[path] = Count{files, online};
}

uint64_t ShareRegistry::revision() const {
    std::lock_guard lk(mu_);
    return revision_;
}

ojson ShareRegistry::list_answer() const {
    std::lock_guard lk(mu_);
    ojson list = ojson::array();
    for (const auto& s : shares_) {
        auto c = counts_.find(s.path);
        list.push_back({{"path", s.path},
                        {"name", s.name},
                        {"origin", s.origin},
                        {"files", c == counts_.end() ? 0 : c->second.files},
                        {"received", false},
                        {"online", c == counts_.end() ? true : c->second.online},
                        {"peers", s.peers.empty() ? ojson::array() : ojson::array({s.peers})},
                        {"listen", s.listen},
                        {"connected", ojson::array()},
                        {"owner", ""}});
    }
    return ojson{{"ok", true}, {"shares", list}};
}

std::optional<int64_t> count_files(const fs::path& dir, const std::atomic<bool>* stop,
                                   int64_t limit) {
    int64_t n = 0, seen = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (stop && (++seen & 1023) == 0 && stop->load()) return std::nullopt;
        if (it->symlink_status(ec).type() == fs::file_type::regular) ++n;
        if (n >= limit) break;
    }
    return n;
}

}  // namespace vq::core
