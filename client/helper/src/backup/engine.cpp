#include "backup/engine.h"

#include <unordered_set>

#include "backup/upload.h"

namespace vq::backup::engine {

bool is_on(const BackupConfig& config) {
    return config.enabled && !config.target_host.empty() && !config.target_share.empty() &&
           !config.roots.empty();
}

std::vector<UploadName> upload_names(const std::vector<RootConfig>& roots) {
    std::vector<UploadName> out;
    std::unordered_set<std::string> taken;
    out.reserve(roots.size());
    for (const auto& root : roots) {
        UploadName n{root.name, false};
        if (!taken.insert(sanitize_segment(root.name)).second) {
            n = {root.name + " (" + root.id + ")", true};
            taken.insert(sanitize_segment(n.name));
        }
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace vq::backup::engine
