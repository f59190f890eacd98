#include "backup/config.h"

#include <sys/stat.h>

#include "backup/scan.h"
#include "vq/common/files.h"

namespace vq::backup {

namespace fs = std::filesystem;

scan::BackupRoot RootConfig::to_root() const {
    return scan::BackupRoot{id, fs::path(path), excludes};
}

BackupConfig BackupConfig::load_from(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return {};
    auto parsed = parse(*text);
    return parsed ? std::move(*parsed) : BackupConfig{};
}

Result<void> BackupConfig::save_to(const fs::path& file) const {
    if (file.has_parent_path())
        if (auto d = create_dir_keep_existing(file.parent_path(), 0700); !d) return d;
    std::string text;
    try {
        text = to_file_text();
    } catch (const std::exception& e) {
        return fail(ErrorKind::InvalidData, e.what());
    }
    return write_file_atomic(file, text, 0600);
}

}  // namespace vq::backup
