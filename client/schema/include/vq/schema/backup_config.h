#pragma once
// The backup configuration: whether backup is on, where files go, and which folders
// are backed up. One record serves the file backup_config.json in the backup state
// directory and the "config" member of the local commands.
//
// Reading is strict (a key given twice, a value of the wrong JSON type, a root without
// "id", "name" or "path" fail the whole record; unknown keys are skipped) and the file
// readers turn every failure into the default configuration.
//
// The record and its JSON form live with the local request channel's vocabulary, which
// carries it; its file and the scan's view of a root belong to the daemon's backup code
// (client/helper/src/backup/config.h).
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/error.h"
#include "vq/common/strict_json.h"

namespace vq::backup {

inline constexpr const char* kConfigFile = "backup_config.json";

struct RootConfig {
    std::string id;
    std::string name;  // display name; the root's folder name on the target
    std::string path;  // absolute local folder
    std::vector<std::string> excludes;

    friend bool operator==(const RootConfig&, const RootConfig&) = default;
};

struct BackupConfig {
    bool enabled = false;
    std::string target_host;   // host name, IPv4, or IPv6 with or without brackets
    std::string target_share;  // first segment of every remote path
    std::string target_label;  // recorded as the destination of index entries
    std::string my_device;     // second segment; empty means the default device label
    std::vector<RootConfig> roots;

    // Every key, in declaration order.
    json::Json to_json() const;
    // The file's text: two-space indentation, no final newline, raw UTF-8.
    std::string to_file_text() const;

    // The strict reading of one JSON value (the request member or the file's value).
    static Result<BackupConfig> from_json(const json::Json& value);
    // Exactly one JSON value, optionally surrounded by white space, valid UTF-8.
    static Result<BackupConfig> parse(std::string_view text);

    friend bool operator==(const BackupConfig&, const BackupConfig&) = default;
};

}  // namespace vq::backup
