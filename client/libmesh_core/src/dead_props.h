#pragma once
// Properties that clients set with PROPPATCH ("dead" to the server: kept and returned,
// never interpreted). They live in the file's own extended attributes in the user
// namespace ("user.dav:{namespace}name"), so renames, copies by other tools and
// backups carry them; where the file system has no user attributes they go to one
// JSON file in the app directory instead, keyed by the resource's path, which moves,
// copies and deletions keep in step.
//
// What another account sets is bounded (the share server judges a change by weigh()):
//   - the properties of one resource take at most kPerResource, on either road;
//   - in the file, which lies outside the shares and their bounds, the properties an
//     account set last take at most kPerAccount, their resources' keys included. The
//     file names that account beside each such property ("by": {"{ns}name": account}
//     in the resource's object, which holds no property of that name);
//   - in attributes they are part of the file they sit on: a share with a quota counts
//     them with its files (folder_usage.h).
// A property's bytes are those of its name ("{ns}name") and its value.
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

#include "dav_xml.h"
#include "propfind.h"

namespace vq::core {

class DeadProps {
    struct InodeHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
            return std::hash<uint64_t>()(k.second * 0x9E3779B97F4A7C15ull ^ k.first);
        }
    };

  public:
    static constexpr int64_t kPerResource = 64 * 1024;
    static constexpr int64_t kPerAccount = 1024 * 1024;
    // Who sets a property: another account, or none for the owner's devices and this
    // host's processes.
    using Setter = std::optional<uint32_t>;

    // `fallback`: the JSON file for file systems without user attributes; none: such a
    // file system refuses PROPPATCH.
    explicit DeadProps(std::filesystem::path fallback = {});

    // `fd` is an open (not O_PATH) descriptor of the resource, `key` its path.
    std::vector<std::pair<PropName, QByteArray>> all(int fd, const std::string& key);
    std::optional<QByteArray> get(int fd, const std::string& key, const PropName& name);
    // 0 or an errno value; removing a property that is not there succeeds. In the file
    // the property is `by`'s from now on.
    int set(int fd, const std::string& key, const PropName& name, const QByteArray& value,
            Setter by = {});
    int remove(int fd, const std::string& key, const PropName& name);

    // What `updates` (in order) would make of the resource's properties: their bytes
    // before and after, whether they go to the file, and there what the properties `by`
    // set take before and after (0 for the owner).
    struct Weight {
        int64_t before = 0, after = 0;
        bool in_file = false;
        int64_t by_before = 0, by_after = 0;
    };
    Weight weigh(int fd, const std::string& key, const std::vector<PropUpdate>& updates, Setter by);
    // The bytes of the properties in the attributes of an open file or folder, and of the
    // entry `name` of the folder `dir` (not followed): 0 without any.
    static int64_t attribute_bytes(int fd);
    static int64_t attribute_bytes_at(int dir, const char* name);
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

    // The tree at `from` became `to` (MOVE), was copied there (COPY), or is gone. A
    // copy's properties in the file are `by`'s; those that would pass its bound are left
    // out (their number is answered).
    void moved(const std::string& from, const std::string& to);
    int copied(const std::string& from, const std::string& to, Setter by = {});
    void removed(const std::string& key);

  private:
    struct Prop {
        std::string name;  // "{ns}name"
        QByteArray value;
        Setter by;
    };
    using Entry = std::pair<std::string, std::vector<Prop>>;  // key, properties
    void load_locked();
    int save_locked();
    // What the file's properties of `account` take, keys included.
    int64_t kept_by_locked(uint32_t account) const;

    Clock now_;
    // Files seen without properties: (device, inode) -> their change time then, in ns.
    // Only a change time already some seconds old is remembered, so that any later
    // change (which sets it to the present) differs even on coarse clocks.
    std::mutex seenMu_;
    std::unordered_map<std::pair<uint64_t, uint64_t>, int64_t, InodeHash> bare_;

    std::filesystem::path file_;
    std::mutex mu_;  // guards the fallback below
    bool loaded_ = false;
    std::vector<Entry> store_;
};

}  // namespace vq::core
