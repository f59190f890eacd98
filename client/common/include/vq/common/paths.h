#pragma once
// Every directory a program uses, resolved once, each with an environment override
// so tests run against temporary directories.
#include <filesystem>

namespace vq {

struct Paths {
    std::filesystem::path daemon_dir;  // CORVANE_DAEMON_DIR, else /var/lib/corvane-helper
    std::filesystem::path
        agent_dir;  // CORVANE_AGENT_DIR, else $HOME/Library/Application Support/com.corvane
    std::filesystem::path
        log_dir;  // CORVANE_LOG_DIR, else the executable's directory (empty if unknown)
    std::filesystem::path
        legacy_dir;  // CORVANE_LEGACY_DIR, else the older installation's directory

    // Reads the environment on first use; later calls return the same object.
    static const Paths& get();
    // Resolves again from the current environment (tests that change it).
    static Paths from_environment();
};

// Directory of the running executable, or empty when it cannot be determined.
std::filesystem::path executable_dir();

}  // namespace vq
