// The folders of the tree the tests were built in. Its own file: the two paths are
// given on its command line, which differs in every clone, so its compile is never
// shared between clones and is kept small.
#include <cstdlib>

#include "testutil.h"

namespace vq::test {

std::filesystem::path build_path(const std::string& rel) {
    const char* env = std::getenv("VQ_BUILD_DIR");
    return std::filesystem::path(env && *env ? env : VQ_BUILD_DIR) / rel;
}

std::filesystem::path source_path(const std::string& rel) {
    return std::filesystem::path(VQ_SOURCE_DIR) / rel;
}

}  // namespace vq::test
