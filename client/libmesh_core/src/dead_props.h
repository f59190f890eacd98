#pragma once
// Properties that clients set with PROPPATCH ("dead" to the server: kept and returned,
// never interpreted). They live in the file's own extended attributes in the user
// namespace ("user.dav:{namespace}name"), so renames, copies by other tools and
// backups carry them; where the file system has no user attributes they go to one
// JSON file in the app directory instead, keyed by the resource's path, which moves,
// copies and deletions keep in step.
#include <QByteArray>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "propfind.h"

namespace vq::core {

class DeadProps {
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
    // Whether `name` in the folder `dir` may hold properties: one look at its attribute
    // names, so a listing opens only the files that have some.
    bool may_have(int dir, const std::string& name) const;
    // Copies the attributes of one open file to another (COPY).
    static void copy_attributes(int from, int to);

    // The tree at `from` became `to` (MOVE), was copied there (COPY), or is gone.
    void moved(const std::string& from, const std::string& to);
    void copied(const std::string& from, const std::string& to);
    void removed(const std::string& key);

  private:
    void load_locked();
    int save_locked();

    std::filesystem::path file_;
    std::mutex mu_;  // guards the fallback below
    bool loaded_ = false;
    // key -> (property -> value); property as "{ns}name"
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, QByteArray>>>> store_;
};

}  // namespace vq::core
