#pragma once
// The folders this device shares: name (the folder's base name, "-2", "-3"... on a
// collision), path, origin and the optional credentials, persisted whole in one 0600
// file. File counts come from a background walk and are only read here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq/common/error.h"

namespace vq::core {

struct Share {
    std::string name;
    std::string path;
    std::string origin;  // "user", "app", ... as registered
    std::string peers;   // as registered ("account")
    std::string listen;
    std::string user, pass;  // kept, never logged or listed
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
