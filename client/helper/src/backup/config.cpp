#include "backup/config.h"

#include <sys/stat.h>

#include "backup/scan.h"
#include "vq/common/files.h"

namespace vq::backup {

namespace fs = std::filesystem;

scan::BackupRoot to_root(const RootConfig& root) {
    return scan::BackupRoot{root.id, fs::path(root.path), root.excludes};
}

BackupConfig load_config_from(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return {};
    auto parsed = BackupConfig::parse(*text);
    return parsed ? std::move(*parsed) : BackupConfig{};
}

Result<void> save_config_to(const BackupConfig& config, const fs::path& file) {
    if (file.has_parent_path())
        if (auto d = create_dir_keep_existing(file.parent_path(), 0700); !d) return d;
    std::string text;
    try {
        text = config.to_file_text();
    } catch (const std::exception& e) {
        return fail(ErrorKind::InvalidData, e.what());
    }
    return write_file_atomic(file, text, 0600);
}

}  // namespace vq::backup
