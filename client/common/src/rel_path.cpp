#include "vq/common/rel_path.h"

namespace vq {

std::string normalize_rel(std::string_view path) {
    std::string joined;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view seg = path.substr(i, j - i);
        if (!seg.empty() && seg != ".") {
            if (!joined.empty()) joined += '/';
            joined.append(seg);
        }
        i = j + 1;
    }
    return joined;
}

std::string file_key(std::string_view share, std::string_view path) {
    return std::string(share) + "/" + normalize_rel(path);
}

}  // namespace vq
