#pragma once
// One-time import from an older installation: its WireGuard key and port become the
// daemon's own files, the application's files are handed back to the (authenticated)
// caller as hexadecimal text, and the old directory is moved aside so the import does
// not run again.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "key_files.h"
#include "vq/common/clock.h"

namespace vq::helper {

struct MigratedFile {
    std::string path;  // "vq_session.json", "chat_threads/a.json", ...
    std::string hex;   // whole content, lower-case hexadecimal
    friend bool operator==(const MigratedFile&, const MigratedFile&) = default;
};

// Never fails; failures inside are skipped or logged.
std::vector<MigratedFile> migrate_legacy();
std::vector<MigratedFile> migrate_legacy_in(const std::filesystem::path& legacy_dir,
                                            const std::filesystem::path& daemon_dir,
                                            const vq::Clock& clock, const LogFn& log);

// [{"path":...,"hex":...}, ...]
nlohmann::ordered_json to_json(const std::vector<MigratedFile>& files);

}  // namespace vq::helper
