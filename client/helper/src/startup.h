#pragma once
// Process entry of corvane_vudavir: the privileged daemon (no options) or, with
// --backup-agent, the per-user backup agent.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup_service.h"
#include "dispatch.h"
#include "key_files.h"

namespace vq::helper {

// True in the backup agent; set once on the main thread before any reader exists.
bool agent_mode();

// What the entry wires together; the defaults are what this build has.
struct StartupHooks {
    // The daemon's services (tunnel, backup, legacy import), created once at start.
    std::function<std::shared_ptr<DaemonServices>()> make_daemon_services;
    // The agent's backup engine, started at once in agent mode.
    std::function<std::shared_ptr<BackupService>()> make_agent_backup;
    // Reads the automatic-restart record; nothing when it is missing or undecodable.
    std::function<std::optional<AutostartParams>()> load_autostart;
    // One-time work of the agent before it serves (taking over the daemon's backup
    // files) and the directory its backup state lives in.
    std::function<void()> agent_migrate;
    std::function<std::filesystem::path()> agent_state_dir;
};

StartupHooks default_startup_hooks();

inline constexpr const char* kAgentLogFile = "dax_backup_agent.log";
// Child tools are found in system directories only, never through a caller's PATH.
inline constexpr const char* kFixedPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Whether the arguments select agent mode (whole, exact match anywhere).
bool wants_backup_agent(const std::vector<std::string>& args);

// The whole process: returns the exit status (0 when the listener ends).
int run_main(int argc, char** argv, const StartupHooks& hooks);

}  // namespace vq::helper
