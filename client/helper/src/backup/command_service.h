#pragma once
// The four backup commands as the agent and the daemon answer them.
//
// The agent owns the process's engine, started with the service, and carries every
// command out. The daemon never backs up: it runs as root and would read any file and
// upload it wherever a caller says. It refers callers to a listening agent, refuses to
// change or start the backup without one, and still shows the state of its own files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "backup/engine.h"
#include "backup_service.h"

namespace vq::backup {

inline constexpr uint16_t kAgentPort = 17901;
inline constexpr auto kAgentProbeTime = std::chrono::milliseconds(300);

// "set_backup_config" and "backup_now" in the daemon while no agent listens.
inline constexpr const char* kNoAgentRefusal =
    "이 기기의 백업은 사용자 세션 에이전트가 맡는다(127.0.0.1:17901) — 에이전트가 실행 중이 아니다";

// Replies that read the backup files of `state_dir`; the status is the engine's, or
// nothing when no engine runs.
helper::Json status_reply_of(const std::filesystem::path& state_dir,
                             const std::optional<BackupStatus>& engine);
helper::Json index_reply_of(const std::filesystem::path& state_dir, const std::string& query,
                            uint64_t limit);

class AgentBackupService final : public helper::BackupService {
  public:
    // Starts the engine over `state_dir` at once.
    AgentBackupService(std::filesystem::path state_dir, engine::Options options = {});
    helper::Json backup_response(const helper::Request& request) override;

    const engine::BackupHandle& engine() const { return *engine_; }

  private:
    std::filesystem::path dir_;
    // Held across save and send, so the file and the engine end with the same request.
    std::mutex config_mu_;
    std::unique_ptr<engine::BackupHandle> engine_;
};

class DaemonBackupService final : public helper::BackupService {
  public:
    DaemonBackupService(std::filesystem::path state_dir, uint16_t agent_port = kAgentPort,
                        std::chrono::milliseconds probe_time = kAgentProbeTime);
    helper::Json backup_response(const helper::Request& request) override;

  private:
    std::filesystem::path dir_;
    uint16_t agent_port_;
    std::chrono::milliseconds probe_time_;
};

// Whether something accepts a TCP connection on 127.0.0.1:port within `limit`; the
// connection is closed at once, nothing sent.
bool agent_listening(uint16_t port, std::chrono::milliseconds limit);

}  // namespace vq::backup
