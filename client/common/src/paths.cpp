#include "vq/common/paths.h"

#include <cstdlib>
#include <system_error>

namespace vq {

namespace fs = std::filesystem;

static fs::path env_path(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? fs::path(v) : fs::path();
}

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path();
}

Paths Paths::from_environment() {
    Paths p;
    p.daemon_dir = env_path("CORVANE_DAEMON_DIR");
    if (p.daemon_dir.empty()) p.daemon_dir = "/var/lib/corvane-helper";
    p.agent_dir = env_path("CORVANE_AGENT_DIR");
    if (p.agent_dir.empty()) {
        fs::path home = env_path("HOME");
        if (!home.empty()) p.agent_dir = home / "Library/Application Support/com.corvane";
    }
    p.log_dir = env_path("CORVANE_LOG_DIR");
    if (p.log_dir.empty()) p.log_dir = executable_dir();
    p.legacy_dir = env_path("CORVANE_LEGACY_DIR");
    if (p.legacy_dir.empty()) p.legacy_dir = "/var/lib/corvane-legacy";
    return p;
}

const Paths& Paths::get() {
    static const Paths paths = from_environment();
    return paths;
}

}  // namespace vq
