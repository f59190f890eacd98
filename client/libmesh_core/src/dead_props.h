#pragma once
// Properties that clients set with PROPPATCH ("dead" to the server: kept and returned,
// never interpreted). They live in the file's own extended attributes in the user
// namespace ("user.dav:{namespace}name"), so renames, copies by other tools and
// backups carry them; where the file system has no user attributes they go to one
// JSON file in the app directory instead, keyed by the resource's path, which moves,
// copies and deletions keep in step.
#include <QByteArray>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "propfind.h"

namespace vq::core {

class DeadProps {
    struct InodeHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
            return std::hash<uint64_t>()(k.second * 0x9E3779B97F4A7C15ull ^ k.first);
        }
    };

  public:
    // `fallback`: the JSON file for file systems without user attributes; none: such a
    // file system refuses PROPPATCH.
    explicit DeadProps(std::filesystem::path fallback = {});

    // `fd` is an open (not O_PATH) descriptor of the resource, `key` its path.
    std::vector<std::pair<PropName, QByteArray>> all(int fd, const std::string& key);
    std::optional<QByteArray> get(int fd, const std::string& key, const PropName& name);
    // 0 or an errno value; removing a property that is not there succeeds.
    int set(int fd, const std::string& key, const PropName& name, const QByteArray& value);
    int remove(int fd, const std::string& key, const PropName& name);
    // Whether `name` in the folder `dir` (`st` its own status, a link not followed) may
    // hold properties: one look at its attribute names, so a listing opens only the
    // files that have some. A file found without any is remembered by its inode and
    // change time, so listing it again costs no look while it stays unchanged.
    bool may_have(int dir, const char* name, const struct stat& st);
    // Wall-clock seconds, for tests.
    using Clock = std::function<int64_t()>;
    void setClock(Clock c) { now_ = std::move(c); }
    // Copies the attributes of one open file to another (COPY).
    static void copy_attributes(int from, int to);

    // The tree at `from` became `to` (MOVE), was copied there (COPY), or is gone.
    void moved(const std::string& from, const std::string& to);
    void copied(const std::string& from, const std::string& to);
    void removed(const std::string& key);

  private:
    void load_locked();
    int save_locked();

    Clock now_;
    // Files seen without properties: (device, inode) -> their change time then, in ns.
    // Only a change time already some seconds old is remembered, so that any later
    // change (which sets it to the present) differs even on coarse clocks.
    std::mutex seenMu_;
    std::unordered_map<std::pair<uint64_t, uint64_t>, int64_t, InodeHash> bare_;

    std::filesystem::path file_;
    std::mutex mu_;  // guards the fallback below
    bool loaded_ = false;
    // key -> (property -> value); property as "{ns}name"
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, QByteArray>>>> store_;
};

}  // namespace vq::core
