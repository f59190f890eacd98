#pragma once
// The room channel's state: this device's project, the jobs it sent and received, and
// the messages still to deliver. Called from the exports (any thread) and from the
// channel on the library's loop; one lock guards all of it, and every change is
// written at once to "mesh_core_talk.json" in the app directory (0600), so a restart
// loses neither the project nor a job.
//
// A job's life:
//   1. Someone writes "<root>/jobs/<id>/order.md" here; the scan picks it up once the
//      file stopped changing and queues it for the sync peers it may reach: the
//      account's own devices and the bots of the room it names, narrowed to those its
//      "to" names (without case; a "to" naming no device the list knows narrows
//      nothing). Nothing goes out before the app told who is who (set_devices).
//   2. A peer stores it under its own root and queues it. From one of the account's own
//      devices: "jobs/<id>/" ("sender.json": the sender's vid and device name, then
//      "thread.md" and "order.md"). From another account's device: "from/<vid>/<id>/
//      order.md" alone, so its ids never take one of the account's, and what it keeps
//      here is capped per account.
//      vq_talk_pending hands it out once with the peer's own command, the sender (its
//      device name and the vid of its overlay address), the room thread it names and
//      the order's text: the app decides whether the sender may have it run. Another
//      account's job is handed out as "<vid>/<id>".
//   3. vq_talk_submit_result writes "results/<device>/<n>.md" and queues it for the
//      origin, which stores it under the same name ("<device>@<vid>" for a device of
//      another account, with "sender.json" beside each). Another account's job keeps
//      nothing on disk once answered, and leaves the state once its result went out,
//      or an hour after it was answered when its device never took the result.
#include <QHostAddress>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "talk_messages.h"
#include "vq/common/error.h"

namespace vq::core {

struct TalkProject {
    std::string root, role, device, project, listen, sync_peers, ai_command;
};

class TalkState {
  public:
    using Clock = std::function<int64_t()>;  // unix seconds
    explicit TalkState(Clock clock = {});

    // Reads the state kept in `app_dir`.
    void init(const std::filesystem::path& app_dir);
    bool initialised() const;

    // ---- the exports
    Result<void> register_project(const nlohmann::json& req);
    nlohmann::ordered_json status() const;
    // Stores a new listen list; true when it differs from the one before.
    Result<bool> update_listen(const std::string& listen);
    // The devices the account's list shows, by overlay address: the only names a peer
    // may send under, and whether it is one of the account's own (`account`: the other
    // account it belongs to, 0 when unknown). Replaces what was known before; kept
    // across restarts.
    struct DeviceEntry {
        QHostAddress addr;
        std::string name;
        bool own = true;
        int64_t account = 0;
    };
    void set_devices(const std::vector<DeviceEntry>& devices);
    // The account's own devices only.
    void set_device_names(const std::vector<std::pair<QHostAddress, std::string>>& by_address);
    // What the app counts of other accounts on this device (their uploads, messages and
    // answers within the hour) and the allowance it gives each, by account: the channel
    // judges their jobs and answers against that one allowance too. Replaces what was
    // told before; kept in memory.
    struct AccountAllowance {
        uint64_t used = 0;
        uint64_t allowance = 0;
    };
    void set_allowances(const std::map<int64_t, AccountAllowance>& by_account);
    // What the channel holds of each other account it knows (jobs waiting, answers of
    // the last hour), by account, for the app to count with the rest.
    std::map<int64_t, uint64_t> held_by_account() const;
    // The bots' devices of each room this device holds, by thread id: an order naming
    // a room goes to its bots beside the account's own devices.
    void set_room_bots(const std::map<std::string, std::vector<QHostAddress>>& bots);
    int room_deleted(const std::string& thread);
    nlohmann::ordered_json pending();
    Result<nlohmann::ordered_json> submit_result(const nlohmann::json& req);

    // ---- the channel (the library's loop)
    std::vector<PeerAddress> listen_addresses() const;
    bool is_sync_peer(const QHostAddress& a) const;
    void note_contact(const QHostAddress& a);
    // Picks up orders written under "<root>/jobs" since the last scan.
    void scan_orders();

    struct Delivery {
        uint64_t id = 0;
        PeerAddress peer;
        std::string path;  // "/v1/talk/jobs" or "/v1/talk/results"
        std::string body;
    };
    std::vector<Delivery> due_deliveries();
    void delivery_done(uint64_t id, bool ok);

    // HTTP status for a peer's message; `error` says why when not 200.
    //
    // A peer's name (a job's "from", a result's "device") is the one the account's
    // device list gives its address; a message under another name, from a peer the list
    // does not name, or under this device's own name, is refused. Results are taken only
    // for a job that was sent to that peer and, when the job's "to" lists names, only
    // from a device it lists; a repeated number keeps the first. Each peer has a cap on
    // the jobs it has queued here and their bytes (429 until they are handed out), and
    // on the results per job (409). Another account's devices together keep at most
    // `account_jobs` jobs here until their results went out, and `account_bytes` in
    // those and in their answers of the last hour, nor more than what its allowance in
    // the app leaves (429).
    int accept_job(const JobMessage& m, const QHostAddress& from, std::string* error);
    int accept_result(const ResultMessage& m, const QHostAddress& from, std::string* error);

    struct Caps {
        size_t peer_queued_jobs = 32;
        uint64_t peer_queued_bytes = 64ull * 1024 * 1024;
        size_t results_per_job = 16;  // per job and device
        uint64_t result_bytes_per_job = 16ull * 1024 * 1024;
        size_t account_jobs = 32;
        uint64_t account_bytes = 64ull * 1024 * 1024;
    };
    void set_caps(const Caps& c);

  private:
    struct Report {
        std::string device, status, verdict, peer;
        uint32_t n = 0;
        int64_t ts = 0;
        uint64_t bytes = 0;  // stored size of the result
        std::string quota;   // another account's answer: whose allowance it counts with
    };
    struct Job {
        std::string id, thread, to, title, from;
        bool own = false;
        std::string origin;  // received: the peer that sent it
        // Received from another account's device: its vid (the job's ids are apart from
        // the account's), and whose allowance it counts with ("a<account>" or "v<vid>").
        uint32_t guest_vid = 0;
        std::string quota;
        // Own: its "to" named devices the list knows, so it went to those only (a
        // result from any other is refused).
        bool narrowed = false;
        std::vector<std::string> peers;  // own: the peers it was queued for
        std::vector<Report> reported;    // own: results in; received: results sent
        enum class Step { Queued, HandedOut, Submitted } step = Step::Queued;
        int64_t created = 0;
        uint64_t bytes = 0;  // received: what it keeps here (order, then result)
        std::string key() const { return guest_vid ? std::to_string(guest_vid) + "/" + id : id; }
    };
    struct Outgoing {
        uint64_t id = 0;
        std::string peer, path, body, job;
        int attempts = 0;
        int64_t next_at = 0;
    };

    std::filesystem::path jobs_dir() const;
    std::optional<PeerAddress> sync_peer_of(const QHostAddress& a) const;
    // A job of the account's own ids (sent, or received from an own device).
    Job* find(const std::string& id);
    // Any job by its key (id, or "<vid>/<id>" for another account's).
    Job* find_key(const std::string& key);
    std::filesystem::path job_dir(const Job& j) const;
    bool own_device(const std::string& addr) const;
    // Whose allowance a device of another account counts with: "a<account>", or
    // "v<vid>" when its account is unknown.
    std::string quota_of(const std::string& addr, uint32_t vid) const;
    // What an allowance holds now: its jobs waiting here or for their result to go out,
    // and its answers to this device's orders of the last hour.
    uint64_t held_by(const std::string& quota) const;
    // Whether `bytes` more of `quota` would pass what the app's allowance leaves it.
    bool over_allowance(const std::string& quota, uint64_t bytes) const;
    // Whether the peer at `from` may send as `device`.
    bool name_matches(const QHostAddress& from, const std::string& device, std::string* error);
    void queue(const std::string& peer, const std::string& path, std::string body,
               const std::string& job);
    // Drops another account's jobs whose result its device has not taken within the
    // hour after it was answered (its channel refuses this device, or it is gone), with
    // that result, restarts included: the answer time is kept.
    void expire_undelivered_locked(int64_t now);
    void save_locked() const;
    void load_locked();
    nlohmann::ordered_json job_json(const Job& j) const;

    Clock now_;
    mutable std::mutex mu_;  // guards everything below
    Caps caps_;
    std::filesystem::path file_;
    std::optional<TalkProject> project_;
    std::vector<Job> jobs_;
    std::deque<Outgoing> outbox_;
    std::vector<std::string> baseline_;  // job folders present when the root was registered
    std::map<std::string, std::pair<int64_t, int64_t>> seen_;  // id -> order.md size, mtime
    std::map<std::string, int64_t> contacts_;                  // peer address -> last contact
    std::map<std::string, std::string> names_;  // overlay address -> the list's device name
    std::map<std::string, int64_t> others_;     // overlay address -> its other account (0: ?)
    std::map<std::string, std::vector<std::string>> room_bots_;  // thread -> bots' addresses
    std::map<std::string, AccountAllowance> allowances_;         // "a<account>" -> the app's
    bool devices_known_ = false;
    int64_t archived_ = 0;
    uint64_t next_id_ = 1;
};

}  // namespace vq::core
