#include "testutil.h"

#include <stdlib.h>

#include <thread>

namespace vq::test {

TempDir::TempDir() {
    char tmpl[] = "/tmp/vqtest.XXXXXX";
    char* p = ::mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(step);
    }
    return cond();
}

std::filesystem::path build_path(const std::string& rel) {
    const char* env = std::getenv("VQ_BUILD_DIR");
    return std::filesystem::path(env && *env ? env : VQ_BUILD_DIR) / rel;
}

std::filesystem::path source_path(const std::string& rel) {
    return std::filesystem::path(VQ_SOURCE_DIR) / rel;
}

}  // namespace vq::test
