#pragma once
// Where the backup files live: the per-user agent keeps them in its own directory
// (Paths::agent_dir), the daemon in its state directory. At its first start the agent
// takes over copies of the daemon's backup files.
#include <filesystem>
#include <functional>
#include <string_view>

#include "vq/common/paths.h"

namespace vq::backup {

// The state directory of a process in the given mode: the agent's directory when that
// is known, else the daemon's.
std::filesystem::path state_dir_for(bool agent, const Paths& paths);

// The state directory of this process (agent mode as set at start). Creates nothing.
std::filesystem::path state_dir();

using LogFn = std::function<void(std::string_view)>;

// Copies backup_config.json and backup_index.jsonl from `daemon_dir` into `target`
// where `target` has none of its own; nothing happens when the two are one directory.
// A copy never replaces an existing file and never removes the daemon's: it is written
// beside its final name and moved there only if that name is still free, so an
// interrupted copy cannot pass for a finished one. Reports only through `log`.
void migrate_state(const std::filesystem::path& daemon_dir, const std::filesystem::path& target,
                   const LogFn& log);

// The agent's one-time take-over at start: migrate_state from the daemon directory into
// state_dir(), logging to the process log.
void migrate_state_from_daemon();

}  // namespace vq::backup
