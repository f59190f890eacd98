#include "backup/command_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "backup/status.h"
#include "log.h"

namespace vq::backup {

namespace fs = std::filesystem;
using helper::Json;
using helper::Request;

namespace {

constexpr const char* kReferral = "이 기기의 백업은 사용자 세션 에이전트가 맡는다(127.0.0.1:{})";

std::string referral(uint16_t port) {
    std::string text = kReferral;
    return text.replace(text.find("{}"), 2, std::to_string(port));
}

}  // namespace

bool agent_listening(uint16_t port, std::chrono::milliseconds limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!up && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        while ((r = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        up = r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    return up;
}

Json status_reply_of(const fs::path& state_dir, const std::optional<BackupStatus>& engine) {
    const BackupConfig config = load_config_from(state_dir / kConfigFile);
    BackupStatus s;
    // Without an engine the file's root count is all there is to show.
    if (engine)
        s = *engine;
    else
        s.roots = config.roots.size();
    helper::BackupStatusReply r;
    r.phase = phase_word(s.phase);
    r.watching = s.watching;
    r.roots = s.roots;
    r.indexed = s.indexed;
    r.pending = s.pending;
    r.last_upload_ms = static_cast<int64_t>(s.last_upload_ms);
    r.last_error = s.last_error;
    r.current = s.current;
    r.uploaded = s.uploaded;
    for (const auto& st : s.root_states)
        r.root_states.push_back({st.id, st.name, st.state, st.detail});
    r.config = config.to_json();
    return helper::backup_status_reply(r);
}

Json index_reply_of(const fs::path& state_dir, const std::string& query, uint64_t limit) {
    const auto entries = engine::query(state_dir / kIndexFile, query, limit);
    const BackupConfig config = load_config_from(state_dir / kConfigFile);
    std::vector<helper::BackupIndexRow> rows;
    rows.reserve(entries.size());
    for (const auto& e : entries) {
        bool exists = false;
        for (const auto& root : config.roots) {
            if (root.id != e.root) continue;
            std::error_code ec;
            exists = fs::exists(fs::path(root.path) / e.path, ec);
            break;
        }
        rows.push_back({e.root, e.path, e.size, e.uploaded_ms, e.dest, exists});
    }
    return helper::index_reply(rows);
}

AgentBackupService::AgentBackupService(fs::path state_dir, engine::Options options)
    : dir_(std::move(state_dir)), engine_(engine::start(dir_, std::move(options))) {}

Json AgentBackupService::backup_response(const Request& request) {
    if (auto* set = std::get_if<helper::SetBackupConfig>(&request)) {
        const BackupConfig& c = set->config;
        if (auto refused = target_refusal(c)) return helper::error_reply(*refused);
        std::lock_guard lk(config_mu_);
        if (auto saved = save_config_to(c, dir_ / kConfigFile); !saved)
            return helper::error_reply("백업 설정 저장 실패: " + saved.error().text);
        log::log(std::string("backup: 설정 변경 — ") + (c.enabled ? "켜짐" : "꺼짐") + " · 폴더 " +
                 std::to_string(c.roots.size()) + "개 · 대상 " +
                 (c.target_label.empty() ? "(없음)" : c.target_label));
        engine_->set_cancel();
        engine_->send(engine::SetConfig{c});
        return helper::plain_reply();
    }
    if (std::holds_alternative<helper::BackupNow>(request)) {
        engine_->send(engine::BackupNow{});
        return helper::plain_reply();
    }
    if (auto* q = std::get_if<helper::QueryBackupIndex>(&request))
        return index_reply_of(dir_, q->query, q->limit);
    return status_reply_of(dir_, engine_->status());
}

DaemonBackupService::DaemonBackupService(fs::path state_dir, uint16_t agent_port,
                                         std::chrono::milliseconds probe_time)
    : dir_(std::move(state_dir)), agent_port_(agent_port), probe_time_(probe_time) {}

Json DaemonBackupService::backup_response(const Request& request) {
    if (agent_listening(agent_port_, probe_time_))
        return helper::error_reply(referral(agent_port_));
    if (std::holds_alternative<helper::SetBackupConfig>(request) ||
        std::holds_alternative<helper::BackupNow>(request)) {
        log::log("backup: 사용자 세션 에이전트가 없어 백업 명령을 거절한다");
        return helper::error_reply(kNoAgentRefusal);
    }
    if (auto* q = std::get_if<helper::QueryBackupIndex>(&request))
        return index_reply_of(dir_, q->query, q->limit);
    return status_reply_of(dir_, std::nullopt);
}

}  // namespace vq::backup
