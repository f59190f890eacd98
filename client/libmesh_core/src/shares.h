#pragma once
// The folders this device shares: name (the folder's base name, "-2", "-3"... on a
// collision), path, origin and the optional credentials, persisted whole in one 0600
// file. File counts come from a background walk and are only read here.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq/common/error.h"
#include "vq/common/fd.h"

namespace vq::core {

using vq::Fd;

// A share's folder as opened when it was registered (or first found, when it was
// missing then). Requests resolve beneath this descriptor, so a folder that is later
// replaced at the same path, or turned into a link, is never followed.
struct SharePin {
    Fd fd;  // O_PATH | O_DIRECTORY
    dev_t dev = 0;
    ino_t ino = 0;
    bool via_link = false;  // the registered path itself was a link to the folder
    mutable std::atomic<bool> replaced_logged{false};
};

struct Share {
    std::string name;
    std::string path;
    std::string origin;  // "user", "app", ... as registered
    std::string peers;   // as registered ("account")
    std::string listen;
    std::string user, pass;               // kept, never logged or listed
    std::shared_ptr<const SharePin> pin;  // none while the folder cannot be opened
};

enum class RootError {
    Missing,   // the folder is not there (now, or since start)
    Replaced,  // something else stands at the registered path
};

class ShareRegistry {
  public:
    // Reads the file; a missing file is an empty registry, an unreadable one is moved aside.
    // Later changes are written to it.
    Result<void> load(const std::filesystem::path& file);

    // The folder must be a directory: "unreachable: <path>" otherwise. A path already
    // shared keeps its name and takes the new origin and credentials.
    Result<Share> add(const std::string& path, const std::string& origin, const std::string& peers,
                      const std::string& listen, const std::string& user, const std::string& pass);
    Result<void> remove(const std::string& path);

    std::vector<Share> list() const;
    std::optional<Share> by_name(std::string_view name) const;

    // The share's pinned folder, after checking that the registered path still names
    // it. A share whose folder was missing when it was registered or loaded is pinned
    // the first time it is found. A replaced folder is logged once.
    std::expected<std::shared_ptr<const SharePin>, RootError> root(const Share& s);

    // Background counts: files per share path, and whether the folder is there.
    void set_count(const std::string& path, int64_t files, bool online);

    // {"ok":true,"shares":[ShareFolder...]}
    nlohmann::ordered_json list_answer() const;

    // Bumped on every change, so the counter knows to walk again.
    uint64_t revision() const;

  private:
    Result<void> save_locked() const;

    mutable std::mutex mu_;  // guards everything below
    std::filesystem::path file_;
    std::vector<Share> shares_;
    struct Count {
        int64_t files = 0;
        bool online = true;
    };
    std::map<std::string, Count> counts_;
    uint64_t revision_ = 0;
};

// Files beneath a folder, not following links; stops at `limit`, or early (none) when
// `stop` becomes true.
std::optional<int64_t> count_files(const std::filesystem::path& dir,
                                   const std::atomic<bool>* stop = nullptr,
                                   int64_t limit = 10'000'000);

}  // namespace vq::core
