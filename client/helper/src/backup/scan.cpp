#include "backup/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vq/common/process.h"
#include "vq/common/utf8.h"

namespace vq::backup::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 17> kExcludedEverywhere = {"node_modules",
                                                                  "target",
                                                                  "build",
                                                                  ".git",
                                                                  ".svn",
                                                                  "__pycache__",
                                                                  ".gradle",
                                                                  ".venv",
                                                                  "venv",
                                                                  "Thumbs.db",
                                                                  ".DS_Store",
                                                                  "desktop.ini",
                                                                  "$RECYCLE.BIN",
                                                                  "System Volume Information",
                                                                  "backup_index.jsonl",
                                                                  "backup_index.jsonl.tmp",
                                                                  "dax_service.log"};

constexpr std::array<std::string_view, 25> kVolumeRootNames = {"Windows",
                                                               "Windows.old",
                                                               "Program Files",
                                                               "Program Files (x86)",
                                                               "ProgramData",
                                                               "Recovery",
                                                               "$WinREAgent",
                                                               "$SysReset",
                                                               "Config.Msi",
                                                               "PerfLogs",
                                                               "MSOCache",
                                                               "System Volume Information",
                                                               "$RECYCLE.BIN",
                                                               "pagefile.sys",
                                                               "hiberfil.sys",
                                                               "swapfile.sys",
                                                               "System",
                                                               "Library",
                                                               "private",
                                                               "cores",
                                                               ".Spotlight-V100",
                                                               ".fseventsd",
                                                               ".TemporaryItems",
                                                               ".Trashes",
                                                               ".DocumentRevisions-V100"};

constexpr std::array<std::string_view, 5> kExcludedEndings = {".tmp", ".temp", ".crdownload",
                                                              ".part", ".partial"};
constexpr std::array<std::string_view, 2> kExcludedBeginnings = {"~$", ".~lock."};

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string concat(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a).append(b);
    return s;
}

std::string name_text(std::string_view raw) {
    return vq::utf8::is_valid(raw) ? std::string(raw) : vq::utf8_lossy(raw);
}

int64_t mtime_ms_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Path components without empty ones and "." (so "/a//b/" and "/a/b" agree).
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// The remainder of `path` below `root`, compared component by component.
std::optional<std::vector<std::string>> strip_root(const fs::path& path, const fs::path& root) {
    auto p = components(path);
    auto r = components(root);
    if (p.size() < r.size()) return std::nullopt;
    for (size_t i = 0; i < r.size(); ++i)
        if (p[i] != r[i]) return std::nullopt;
    return std::vector<std::string>(p.begin() + long(r.size()), p.end());
}

std::optional<fs::path> resolved(const fs::path& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return fs::path(buf);
}

struct Folder {
    std::string abs;  // raw bytes, as the system names it
    std::string rel;  // text
    size_t depth = 0;
};

}  // namespace

bool is_excluded(std::string_view name, const std::vector<std::string>& excludes) {
    for (auto n : kExcludedEverywhere)
        if (iequals(name, n)) return true;
    for (const auto& e : excludes)
        if (e.find('/') == std::string::npos && iequals(name, e)) return true;
    for (auto end : kExcludedEndings)
        if (iends_with(name, end)) return true;
    for (auto begin : kExcludedBeginnings)
        if (istarts_with(name, begin)) return true;
    return false;
}

bool is_volume_root_name(std::string_view name) {
    for (auto n : kVolumeRootNames)
        if (iequals(name, n)) return true;
    return false;
}

bool is_volume_root(const fs::path& path) {
    auto c = components(path);
    // Components of an absolute path start with "/".
    if (!path.is_absolute()) return c.empty();
    size_t n = c.size() - 1;  // below "/"
    if (n == 0) return true;
    if (n == 2 && (c[1] == "Volumes" || c[1] == "media" || c[1] == "mnt")) return true;
    if (n == 3 && c[1] == "media") return true;
    if (n == 4 && c[1] == "run" && c[2] == "media") return true;
    return false;
}

std::optional<std::string> RootScanReport::describe() const {
    if (denied_dirs == 0) return std::nullopt;
    std::string where = first_denied ? vq::utf8_lossy(first_denied->native()) : std::string();
    if (root_denied) return "권한 거부 — 이 폴더를 열 수 없습니다: " + where;
    return "권한 거부 — 하위 폴더 " + std::to_string(denied_dirs) + "곳을 건너뛰었습니다: " + where;
}

std::vector<PendingFile> scan_root(const BackupRoot& root, const BackupIndex& index,
                                   const ScanLimits& limits, ScanStats& stats,
                                   const std::atomic<bool>& cancel, RootScanReport& report) {
    const bool volume = is_volume_root(root.path);
    std::vector<PendingFile> found;
    std::vector<Folder> stack;
    stack.push_back({root.path.native(), "", 0});
    auto skip = [&stats] { stats.skipped.fetch_add(1, std::memory_order_relaxed); };

    while (!stack.empty()) {
        if (cancel.load(std::memory_order_relaxed)) return found;
        Folder folder = std::move(stack.back());
        stack.pop_back();
        if (folder.depth > limits.max_depth) continue;

        // Below the root a folder is opened only as itself, never through a link put
        // in its place since it was listed.
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.depth > 0 ? O_NOFOLLOW : 0);
        int fd = ::open(folder.abs.c_str(), flags);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            int e = errno;
            if (fd >= 0) ::close(fd);
            if (e == EACCES || e == EPERM) {
                ++report.denied_dirs;
                if (!report.first_denied) report.first_denied = fs::path(folder.abs);
                if (folder.depth == 0) report.root_denied = true;
            }
            skip();
            continue;
        }
        const std::string prefix = folder.abs.ends_with('/') ? folder.abs : folder.abs + "/";
        const std::string rel_prefix = folder.rel.empty() ? std::string() : folder.rel + "/";
        // One buffer for the relative paths of this folder's files: most are only looked
        // up in the index, and copied only when collected.
        std::string rel = rel_prefix;

        while (struct dirent* ent = ::readdir(dir)) {
            std::string_view raw = ent->d_name;
            if (raw == "." || raw == "..") continue;
            if (cancel.load(std::memory_order_relaxed) || found.size() >= limits.max_files) {
                ::closedir(dir);
                return found;
            }
            std::string lossy;
            std::string_view name = raw;
            if (!vq::utf8::is_valid(raw)) name = lossy = vq::utf8_lossy(raw);
            if (is_excluded(name, root.excludes) ||
                (volume && folder.depth == 0 && is_volume_root_name(name))) {
                skip();
                continue;
            }
            struct stat st {};
            bool have_stat = false;
            unsigned char type = ent->d_type;
            if (type == DT_UNKNOWN) {
                if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    skip();
                    continue;
                }
                have_stat = true;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            if (type == DT_DIR) {
                if (iequals(name, ".talk")) {
                    ++report.talk_excluded;
                    skip();
                } else {
                    stack.push_back(
                        {concat(prefix, raw), concat(rel_prefix, name), folder.depth + 1});
                }
                continue;
            }
            if (type == DT_LNK) {
                skip();
                continue;
            }
            stats.scanned.fetch_add(1, std::memory_order_relaxed);
            if (!have_stat && ::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                skip();
                continue;
            }
            // Replaced by a folder or a link since it was listed: not a file any more.
            if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || st.st_size <= 0) {
                skip();
                continue;
            }
            rel.resize(rel_prefix.size());
            rel.append(name);
            const uint64_t size = uint64_t(st.st_size);
            const int64_t mtime = mtime_ms_of(st);
            if (index.contains(root.id, rel, size, mtime)) {
                skip();
                continue;
            }
            stats.collected.fetch_add(1, std::memory_order_relaxed);
            found.push_back({concat(prefix, raw), rel, size, mtime});
        }
        ::closedir(dir);
    }
    return found;
}

std::optional<PendingFile> check_one(const BackupRoot& root, const fs::path& path,
                                     const BackupIndex& index) {
    auto rest = strip_root(path, root.path);
    if (!rest || rest->empty()) return std::nullopt;
    std::string rel;
    std::vector<std::string> segments;
    for (const auto& c : *rest) {
        segments.push_back(name_text(c));
        if (!rel.empty()) rel += '/';
        rel += segments.back();
    }
    for (const auto& s : segments)
        if (is_excluded(s, root.excludes)) return std::nullopt;
    for (size_t i = 0; i + 1 < segments.size(); ++i)
        if (iequals(segments[i], ".talk")) return std::nullopt;
    if (is_volume_root(root.path) && is_volume_root_name(segments.front())) return std::nullopt;

    // Links are followed, but only to files that are themselves under the root.
    auto real = resolved(path);
    auto real_root = resolved(root.path);
    if (!real || !real_root) return std::nullopt;
    auto inside = strip_root(*real, *real_root);
    if (!inside || inside->empty()) return std::nullopt;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return std::nullopt;
    const uint64_t size = uint64_t(st.st_size);
    const int64_t mtime = mtime_ms_of(st);
    if (index.contains(root.id, rel, size, mtime)) return std::nullopt;
    return PendingFile{real->native(), std::move(rel), size, mtime};
}

}  // namespace vq::backup::scan
