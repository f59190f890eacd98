#include "talk_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>

#include "core_log.h"
#include "host_addrs.h"
#include "vq/common/files.h"
#include "vq/common/overlay.h"

namespace vq::core {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kStateFile = "mesh_core_talk.json";
constexpr size_t kOutboxMax = 2000;
constexpr size_t kHistoryMax = 50;
// How long another account's answers to this device's orders count with its allowance.
constexpr int64_t kAnswerWindowSecs = 3600;
// How long the result of another account's job waits for its device to take it: one its
// channel keeps refusing expires, with the job, so the account is not held at its cap.
constexpr int64_t kUndeliveredSecs = 3600;

bool one_line(std::string_view s) {
    return s.find_first_of("\r\n") == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

std::string text(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The project's texts from a request or the state file; absent ones are empty.
TalkProject project_from(const json& o) {
    return TalkProject{text(o, "root"),      text(o, "role"),   text(o, "device"),
                       text(o, "project"),   text(o, "listen"), text(o, "sync_peers"),
                       text(o, "ai_command")};
}

std::string strip_brackets(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '[' || c == ']'; }),
            s.end());
    return s;
}

// The device names a job's "to" lists (separated by commas, brackets already dropped).
std::vector<std::string_view> to_names(std::string_view to) {
    std::vector<std::string_view> out;
    while (!to.empty()) {
        const size_t comma = to.find(',');
        std::string_view name = to.substr(0, comma);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (!name.empty()) out.push_back(name);
        if (comma == std::string_view::npos) break;
        to.remove_prefix(comma + 1);
    }
    return out;
}

// Device names compare without case: "to: MAC-B" names mac-b.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool names_device(const std::vector<std::string_view>& names, std::string_view device) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return same_name(n, device); });
}

// The device that sent a received job: the vid its origin's overlay address carries, 0
// for an address that is no device's (the channel takes jobs only from such addresses).
uint32_t origin_vid(const std::string& origin) {
    auto p = parse_peer_address(origin);
    if (!p || p->addr.protocol() != QAbstractSocket::IPv6Protocol) return 0;
    const Q_IPV6ADDR bytes = p->addr.toIPv6Address();
    in6_addr a{};
    std::memcpy(a.s6_addr, bytes.c, sizeof a.s6_addr);
    return overlay_vid(a).value_or(0);
}

std::string first_line(std::string_view body) {
    auto nl = body.find('\n');
    std::string line(body.substr(0, nl));
    if (line.size() > 120) line.resize(120);
    return line;
}

// "---\nstatus: ...\nverdict: ...\n---\n" + body
std::string result_file_text(const std::string& status, const std::string& verdict,
                             const std::string& body) {
    return "---\nstatus: " + status + "\nverdict: " + verdict + "\n---\n" + body;
}

}  // namespace

TalkState::TalkState(Clock clock) : now_(std::move(clock)) {
    if (!now_) now_ = [] { return int64_t(std::time(nullptr)); };
}

void TalkState::init(const fs::path& app_dir) {
    std::lock_guard lk(mu_);
    fs::path f = app_dir / kStateFile;
    if (f == file_) return;
    file_ = f;
    load_locked();
}

void TalkState::set_caps(const Caps& c) {
    std::lock_guard lk(mu_);
    caps_ = c;
}

bool TalkState::initialised() const {
    std::lock_guard lk(mu_);
    return !file_.empty();
}

fs::path TalkState::jobs_dir() const {
    return fs::path(project_->root) / "jobs";
}

Result<void> TalkState::register_project(const json& req) {
    if (!req.is_object()) return fail(ErrorKind::InvalidInput, "invalid request");
    TalkProject p = project_from(req);
    if (p.root.empty() || p.root[0] != '/')
        return fail(ErrorKind::InvalidInput, "root must be an absolute path");
    if (!plain_segment(p.device)) return fail(ErrorKind::InvalidInput, "invalid device name");
    for (const std::string* v :
         {&p.root, &p.role, &p.project, &p.listen, &p.sync_peers, &p.ai_command})
        if (!one_line(*v)) return fail(ErrorKind::InvalidInput, "values must be single lines");
    std::error_code ec;
    fs::create_directories(fs::path(p.root) / "jobs", ec);
    if (ec) return fail(ErrorKind::Other, "cannot create " + p.root + ": " + ec.message());
    std::string toml;
    toml += "role = \"" + p.role + "\"\n";
    toml += "project = \"" + p.project + "\"\n";
    toml += "ai_command = \"" + p.ai_command + "\"\n";
    toml += "listen = \"" + p.listen + "\"\n";
    toml += "sync_peers = \"" + p.sync_peers + "\"\n";
    if (auto w = write_file_atomic(fs::path(p.root) / "config.toml", toml, 0644); !w)
        return std::unexpected(w.error());

    std::lock_guard lk(mu_);
    if (file_.empty()) return fail(ErrorKind::Other, "room channel not initialised");
    const bool new_root = !project_ || project_->root != p.root;
    project_ = p;
    if (new_root) {
        // Orders already lying in a root are history; only new ones go out.
        baseline_.clear();
        for (const auto& e : fs::directory_iterator(jobs_dir(), ec))
            if (e.is_directory()) baseline_.push_back(e.path().filename().string());
        seen_.clear();
    }
    save_locked();
    log_line("talk: project " + p.project + " registered at " + p.root + " (device " + p.device +
             ", " + std::to_string(parse_peer_list(p.sync_peers).size()) + " sync peer(s))");
    return {};
}

Result<bool> TalkState::update_listen(const std::string& listen) {
    if (!one_line(listen)) return fail(ErrorKind::InvalidInput, "invalid listen address");
    std::lock_guard lk(mu_);
    if (!project_) return fail(ErrorKind::NotFound, "no project");
    if (project_->listen == listen) return false;
    project_->listen = listen;
    save_locked();
    return true;
}

std::vector<PeerAddress> TalkState::listen_addresses() const {
    std::lock_guard lk(mu_);
    if (!project_) return {};
    return parse_peer_list(project_->listen);
}

std::optional<PeerAddress> TalkState::sync_peer_of(const QHostAddress& a) const {
    if (!project_) return std::nullopt;
    const QHostAddress from = plain(a);
    for (const auto& p : parse_peer_list(project_->sync_peers))
        if (plain(p.addr) == from) return p;
    return std::nullopt;
}

bool TalkState::is_sync_peer(const QHostAddress& a) const {
    std::lock_guard lk(mu_);
    return sync_peer_of(a).has_value();
}

void TalkState::note_contact(const QHostAddress& a) {
    std::lock_guard lk(mu_);
    contacts_[plain(a).toString().toStdString()] = now_();
}

TalkState::Job* TalkState::find(const std::string& id) {
    for (auto& j : jobs_)
        if (j.id == id && !j.guest_vid) return &j;
    return nullptr;
}

TalkState::Job* TalkState::find_key(const std::string& key) {
    for (auto& j : jobs_)
        if (j.key() == key) return &j;
    return nullptr;
}

fs::path TalkState::job_dir(const Job& j) const {
    if (j.guest_vid) return fs::path(project_->root) / "from" / std::to_string(j.guest_vid) / j.id;
    return jobs_dir() / j.id;
}

bool TalkState::own_device(const std::string& addr) const {
    return names_.count(addr) && !others_.count(addr);
}

std::string TalkState::quota_of(const std::string& addr, uint32_t vid) const {
    auto other = others_.find(addr);
    const int64_t account = other == others_.end() ? 0 : other->second;
    return account ? "a" + std::to_string(account) : "v" + std::to_string(vid);
}

uint64_t TalkState::held_by(const std::string& quota) const {
    uint64_t held = 0;
    const int64_t now = now_();
    for (const auto& j : jobs_) {
        if (j.guest_vid && j.quota == quota) held += j.bytes;
        for (const auto& r : j.reported)
            if (j.own && r.quota == quota && now - r.ts < kAnswerWindowSecs) held += r.bytes;
    }
    return held;
}

void TalkState::set_allowances(const std::map<int64_t, AccountAllowance>& by_account) {
    std::lock_guard lk(mu_);
    allowances_.clear();
    for (const auto& [account, a] : by_account)
        if (account > 0) allowances_["a" + std::to_string(account)] = a;
}

std::map<int64_t, uint64_t> TalkState::held_by_account() const {
    std::lock_guard lk(mu_);
    std::set<std::string> quotas;
    for (const auto& j : jobs_) {
        if (j.guest_vid) quotas.insert(j.quota);
        for (const auto& r : j.reported)
            if (!r.quota.empty()) quotas.insert(r.quota);
    }
    std::map<int64_t, uint64_t> out;
    for (const auto& q : quotas) {
        int64_t account = 0;
        if (q.size() < 2 || q[0] != 'a' ||
            std::from_chars(q.data() + 1, q.data() + q.size(), account).ec != std::errc())
            continue;
        if (const uint64_t held = held_by(q)) out[account] = held;
    }
    return out;
}

bool TalkState::over_allowance(const std::string& quota, uint64_t bytes) const {
    auto it = allowances_.find(quota);
    return it != allowances_.end() &&
           held_by(quota) + it->second.used + bytes > it->second.allowance;
}

void TalkState::queue(const std::string& peer, const std::string& path, std::string body,
                      const std::string& job) {
    if (outbox_.size() >= kOutboxMax) {
        log_line("talk: outbox full, dropping an undelivered message for " + outbox_.front().peer);
        const std::string dropped = outbox_.front().job;
        outbox_.pop_front();
        // Another account's answered job whose result is dropped is done with too.
        std::erase_if(jobs_, [&](const Job& j) {
            return j.guest_vid && j.key() == dropped && j.step == Job::Step::Submitted;
        });
    }
    outbox_.push_back(Outgoing{next_id_++, peer, path, std::move(body), job, 0, 0});
}

void TalkState::scan_orders() {
    std::lock_guard lk(mu_);
    // Who may receive an order is told by the account's device list: none goes out
    // before it is there.
    if (!project_ || !devices_known_) return;
    std::error_code ec;
    bool changed = false;
    for (const auto& e : fs::directory_iterator(jobs_dir(), ec)) {
        const std::string id = e.path().filename().string();
        if (!plain_segment(id) || find(id) ||
            std::find(baseline_.begin(), baseline_.end(), id) != baseline_.end())
            continue;
        struct stat st {};
        const fs::path order = e.path() / "order.md";
        if (::lstat(order.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Taken once it looks the same on two scans: a writer may still be busy.
        auto mark = std::make_pair(int64_t(st.st_size),
                                   int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        auto it = seen_.find(id);
        if (it == seen_.end() || it->second != mark) {
            seen_[id] = mark;
            continue;
        }
        seen_.erase(it);
        if (size_t(st.st_size) > kTalkMessageMax) {
            log_line("talk: order " + id + " is too large to send");
            baseline_.push_back(id);
            continue;
        }
        auto content = read_file(order);
        if (!content) continue;
        Job j;
        j.id = id;
        j.own = true;
        j.from = project_->device;
        j.created = now_();
        if (auto fm = split_front_matter(*content)) {
            auto h = [&](const char* k) {
                auto f = fm->header.find(k);
                return f == fm->header.end() ? std::string() : f->second;
            };
            j.thread = h("thread");
            j.to = strip_brackets(h("to"));
            j.title = h("title").empty() ? first_line(fm->body) : h("title");
        }
        JobMessage m{j.id, j.from, j.thread, j.to, j.title, *content};
        const std::string body = encode_job_message(m);
        // The account's own devices and the bots of the room it names; of those, the
        // ones its "to" names. Another account's device seated in one room never reads
        // what this device orders in another, nor what it orders a named device.
        static const std::vector<std::string> no_bots;
        auto bots_it = j.thread.empty() ? room_bots_.end() : room_bots_.find(j.thread);
        const auto& bots = bots_it == room_bots_.end() ? no_bots : bots_it->second;
        // A "to" that names no device the list knows (a slip of the pen) narrows nothing.
        const auto to = to_names(j.to);
        j.narrowed = std::any_of(names_.begin(), names_.end(),
                                 [&](const auto& n) { return names_device(to, n.second); });
        for (const auto& p : parse_peer_list(project_->sync_peers)) {
            const std::string addr = plain(p.addr).toString().toStdString();
            if (!own_device(addr) && std::find(bots.begin(), bots.end(), addr) == bots.end())
                continue;
            auto named = names_.find(addr);
            if (j.narrowed && (named == names_.end() || !names_device(to, named->second))) continue;
            j.peers.push_back(p.text());
            queue(p.text(), "/v1/talk/jobs", body, id);
        }
        log_line("talk: order " + id + " queued for " + std::to_string(j.peers.size()) +
                 " peer(s)");
        jobs_.push_back(std::move(j));
        changed = true;
    }
    if (changed) save_locked();
}

void TalkState::expire_undelivered_locked(int64_t now) {
    std::vector<std::string> gone;
    std::erase_if(jobs_, [&](const Job& j) {
        if (!j.guest_vid || j.step != Job::Step::Submitted || j.reported.empty() ||
            now - j.reported.back().ts < kUndeliveredSecs)
            return false;
        gone.push_back(j.key());
        return true;
    });
    if (gone.empty()) return;
    std::erase_if(outbox_, [&](const Outgoing& o) {
        return o.path == "/v1/talk/results" &&
               std::find(gone.begin(), gone.end(), o.job) != gone.end();
    });
    for (const auto& key : gone)
        log_line("talk: the result of job " + key +
                 " was not taken by its device within an hour; dropped with the job");
    save_locked();
}

std::vector<TalkState::Delivery> TalkState::due_deliveries() {
    std::lock_guard lk(mu_);
    std::vector<Delivery> out;
    const int64_t now = now_();
    expire_undelivered_locked(now);
    for (auto& o : outbox_) {
        if (o.next_at > now) continue;
        auto peer = parse_peer_address(o.peer);
        if (!peer) continue;
        // Not handed out again until this attempt is over.
        o.next_at = now + 3600;
        out.push_back(Delivery{o.id, *peer, o.path, o.body});
    }
    return out;
}

void TalkState::delivery_done(uint64_t id, bool ok) {
    std::lock_guard lk(mu_);
    for (auto it = outbox_.begin(); it != outbox_.end(); ++it) {
        if (it->id != id) continue;
        if (ok) {
            if (auto p = parse_peer_address(it->peer))
                contacts_[plain(p->addr).toString().toStdString()] = now_();
            // Another account's job is done once its result went out: nothing of it stays.
            const std::string job = it->job;
            const bool result = it->path == "/v1/talk/results";
            outbox_.erase(it);
            if (result)
                std::erase_if(jobs_, [&](const Job& j) {
                    return j.guest_vid && j.key() == job && j.step == Job::Step::Submitted;
                });
        } else {
            ++it->attempts;
            it->next_at = now_() + std::min<int64_t>(int64_t(1) << std::min(it->attempts, 6), 60);
        }
        save_locked();
        return;
    }
}

bool TalkState::name_matches(const QHostAddress& from, const std::string& device,
                             std::string* error) {
    if (project_ && device == project_->device) {
        *error = "a peer cannot speak as this device";
        return false;
    }
    auto named = names_.find(plain(from).toString().toStdString());
    if (named == names_.end()) {
        *error = "this peer is not in the account's device list";
        return false;
    }
    if (named->second == device) return true;
    *error = "this peer is " + named->second + ", not " + device;
    return false;
}

void TalkState::set_devices(const std::vector<DeviceEntry>& devices) {
    std::map<std::string, std::string> names;
    std::map<std::string, int64_t> others;
    for (const auto& d : devices) {
        const std::string addr = plain(d.addr).toString().toStdString();
        names[addr] = d.name;
        if (!d.own) others[addr] = d.account;
    }
    std::lock_guard lk(mu_);
    if (devices_known_ && names == names_ && others == others_) return;
    names_ = std::move(names);
    others_ = std::move(others);
    devices_known_ = true;
    save_locked();
}

void TalkState::set_device_names(
    const std::vector<std::pair<QHostAddress, std::string>>& by_address) {
    std::vector<DeviceEntry> devices;
    for (const auto& [addr, name] : by_address) devices.push_back({addr, name, true, 0});
    set_devices(devices);
}

void TalkState::set_room_bots(const std::map<std::string, std::vector<QHostAddress>>& bots) {
    std::map<std::string, std::vector<std::string>> by_thread;
    for (const auto& [thread, addrs] : bots) {
        auto& list = by_thread[thread];
        for (const auto& a : addrs) list.push_back(plain(a).toString().toStdString());
    }
    std::lock_guard lk(mu_);
    if (by_thread == room_bots_) return;
    room_bots_ = std::move(by_thread);
    save_locked();
}

int TalkState::accept_job(const JobMessage& m, const QHostAddress& from, std::string* error) {
    std::lock_guard lk(mu_);
    auto peer = sync_peer_of(from);
    if (!peer) {
        *error = "not a sync peer";
        return 403;
    }
    if (!project_) {
        *error = "no project";
        return 503;
    }
    const std::string addr = plain(from).toString().toStdString();
    contacts_[addr] = now_();
    // Another account's device keeps its ids apart: it can never take one of the
    // account's own before the account's device sends it.
    const bool own = own_device(addr);
    const uint32_t vid = own ? 0 : origin_vid(peer->text());
    if (!own && names_.count(addr) && !vid) {
        *error = "this peer has no device address";
        return 403;
    }
    const std::string key = own ? m.id : std::to_string(vid) + "/" + m.id;
    if (Job* j = find_key(key)) {
        if (!j->own && j->origin == peer->text()) return 200;  // a repeated delivery
        *error = "job id taken";
        return 409;
    }
    if (!name_matches(from, m.from, error)) return 403;
    size_t queued = 0;
    uint64_t held = 0, bytes = 0;
    std::string quota;
    if (own) {
        // Stored twice (order and thread); counted until this device has answered it.
        bytes = 2 * uint64_t(m.order.size());
        held = bytes;
        for (const auto& j : jobs_)
            if (!j.own && j.origin == peer->text() && j.step != Job::Step::Submitted) {
                ++queued;
                held += j.bytes;
            }
        if (queued >= caps_.peer_queued_jobs || held > caps_.peer_queued_bytes) {
            *error = "too many jobs from this peer are waiting here; try again later";
            return 429;
        }
    } else {
        // Everything it keeps here, counted for its account (its device when the
        // account is unknown) until the result went out.
        expire_undelivered_locked(now_());
        quota = quota_of(addr, vid);
        bytes = uint64_t(m.order.size() + m.title.size() + m.to.size() + m.thread.size() +
                         m.from.size());
        held = bytes + held_by(quota);
        for (const auto& j : jobs_)
            if (j.guest_vid && j.quota == quota) ++queued;
        if (queued >= caps_.account_jobs || held > caps_.account_bytes) {
            *error = "too many jobs of this account are waiting here; try again later";
            return 429;
        }
        if (over_allowance(quota, bytes)) {
            *error = "this account's allowance on this host is used for now; try again later";
            return 429;
        }
    }
    Job j;
    j.id = m.id;
    j.thread = m.thread;
    j.to = m.to;
    j.title = m.title;
    j.from = m.from;
    j.origin = peer->text();
    j.created = now_();
    j.bytes = bytes;
    j.guest_vid = vid;
    j.quota = quota;
    const fs::path dir = job_dir(j);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) {
        if (own) {
            *error = "job id taken";
            return 409;
        }
        // Left behind by a job this state no longer knows: it is another account's and
        // ours to clear.
        fs::remove_all(dir, ec);
    }
    fs::create_directories(dir, ec);
    if (ec) {
        *error = "cannot store the job";
        return 500;
    }
    // Recorded before the files appear, so the order scan never takes it for our own.
    jobs_.push_back(j);
    bool stored;
    if (own) {
        // Who sent it first and the order last: whoever finds "order.md" in the folder
        // finds the sender beside it.
        const json sender = {{"vid", origin_vid(j.origin)}, {"device", m.from}};
        stored = write_file_atomic(dir / "sender.json", sender.dump(), 0644) &&
                 write_file_atomic(dir / "thread.md", m.order, 0644) &&
                 write_file_atomic(dir / "order.md", m.order, 0644);
    } else {
        // Only the order: it runs as that account's turn, never as the channel's command.
        stored = bool(write_file_atomic(dir / "order.md", m.order, 0600));
    }
    if (!stored) {
        jobs_.pop_back();
        if (!own) fs::remove_all(dir, ec);
        *error = "cannot store the job";
        return 500;
    }
    save_locked();
    log_line("talk: job " + key + " from " + m.from + " (" + peer->text() + ") queued");
    return 200;
}

int TalkState::accept_result(const ResultMessage& m, const QHostAddress& from, std::string* error) {
    std::lock_guard lk(mu_);
    auto peer = sync_peer_of(from);
    if (!peer) {
        *error = "not a sync peer";
        return 403;
    }
    contacts_[plain(from).toString().toStdString()] = now_();
    Job* j = find(m.job);
    if (!j || !j->own) {
        *error = "unknown job";
        return 404;
    }
    if (std::find(j->peers.begin(), j->peers.end(), peer->text()) == j->peers.end()) {
        *error = "this job was not sent to this peer";
        return 403;
    }
    if (!name_matches(from, m.device, error)) return 403;
    if (j->narrowed && !names_device(to_names(j->to), m.device)) {
        *error = "this job was not sent to this peer";
        return 403;
    }
    const std::string text = result_file_text(m.status, m.verdict, m.body);
    // Another account's device answers under a folder of its own, whatever name it
    // gave itself: it never writes into, nor numbers against, an own device's answers.
    // Beside the answers, who sent them (the vid of its overlay address).
    const std::string addr = plain(from).toString().toStdString();
    const uint32_t vid = origin_vid(peer->text());
    const std::string responder =
        own_device(addr) ? m.device : m.device + "@" + std::to_string(vid);
    const fs::path dir = jobs_dir() / m.job / "results" / responder;
    const fs::path file = dir / (std::to_string(m.n) + ".md");
    size_t count = 0;
    uint64_t held = text.size();
    for (const auto& r : j->reported) {
        if (r.device != responder) continue;
        if (r.n == m.n) {
            // The first stays; the same result again is a repeated delivery.
            auto stored = read_file(file);
            if (stored && *stored == text) return 200;
            *error = "result " + std::to_string(m.n) + " is already taken";
            return 409;
        }
        ++count;
        held += r.bytes;
    }
    if (count >= caps_.results_per_job || held > caps_.result_bytes_per_job) {
        *error = "too many results for this job";
        return 409;
    }
    // Another account's answers count with its account's allowance for the hour they
    // landed in, as its uploads do: the answers stay, as the room's files.
    const std::string quota = own_device(addr) ? std::string() : quota_of(addr, vid);
    if (!quota.empty() && held_by(quota) + text.size() > caps_.account_bytes) {
        *error = "too much of this account is stored here; try again later";
        return 429;
    }
    if (!quota.empty() && over_allowance(quota, text.size())) {
        *error = "this account's allowance on this host is used for now; try again later";
        return 429;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    const json sender = {{"vid", vid}, {"device", m.device}};
    if (ec || !write_file_atomic(dir / "sender.json", sender.dump(), 0644) ||
        !write_file_atomic(file, text, 0644)) {
        *error = "cannot store the result";
        return 500;
    }
    j->reported.push_back(
        Report{responder, m.status, m.verdict, peer->text(), m.n, now_(), text.size(), quota});
    save_locked();
    log_line("talk: result " + std::to_string(m.n) + " of job " + m.job + " from " + responder);
    return 200;
}

ojson TalkState::pending() {
    std::lock_guard lk(mu_);
    if (!project_) return ojson{{"ok", false}, {"error", "no project"}};
    for (auto& j : jobs_) {
        if (j.own || j.step != Job::Step::Queued) continue;
        if (project_->ai_command.empty()) break;  // kept until there is a command to run it
        const fs::path dir = job_dir(j);
        const std::string cmd = fill_job_placeholder(project_->ai_command, dir.string());
        // What the order asks, without its front matter: a job from another account runs
        // as that account's turn in its room, not as this device's command.
        std::string text;
        if (auto order = read_file(dir / "order.md")) {
            auto fm = split_front_matter(*order);
            text = fm ? fm->body : *order;
        }
        j.step = Job::Step::HandedOut;
        save_locked();
        return ojson{{"ok", true},         {"job", j.key()}, {"command", cmd},
                     {"thread", j.thread}, {"from", j.from}, {"vid", origin_vid(j.origin)},
                     {"text", text}};
    }
    return ojson{{"ok", true}, {"job", ""}, {"command", ""}};
}

Result<ojson> TalkState::submit_result(const json& req) {
    if (!req.is_object()) return fail(ErrorKind::InvalidInput, "invalid request");
    const std::string id = text(req, "job"), status = text(req, "status"),
                      verdict = text(req, "verdict"), body = text(req, "body");
    const size_t slash = id.find('/');
    if (slash == std::string::npos ? !plain_segment(id)
                                   : !plain_segment(id.substr(slash + 1)) || slash == 0 ||
                                         id.find_first_not_of("0123456789") != slash)
        return fail(ErrorKind::InvalidInput, "invalid job id");
    if (body.size() > kTalkMessageMax - 64 * 1024)
        return fail(ErrorKind::InvalidInput, "result too large");
    std::string v = verdict;
    std::replace(v.begin(), v.end(), '\n', ' ');
    std::replace(v.begin(), v.end(), '\r', ' ');
    std::string s = one_line(status) ? status : "fail";
    std::lock_guard lk(mu_);
    if (!project_) return fail(ErrorKind::NotFound, "no project");
    Job* j = find_key(id);
    if (!j || j->own) return fail(ErrorKind::NotFound, "unknown job: " + id);
    if (j->guest_vid) {
        // Another account's job: its answer waits only for delivery, and its order goes
        // now (refused or answered, nothing of it stays on disk).
        ResultMessage m{j->id, project_->device, 1, s, v, body};
        std::string message = encode_result_message(m);
        j->bytes = message.size();
        queue(j->origin, "/v1/talk/results", std::move(message), j->key());
        j->step = Job::Step::Submitted;
        j->reported.push_back(Report{project_->device, s, v, j->origin, 1, now_(), 0, ""});
        std::error_code ec;
        const fs::path dir = job_dir(*j);
        fs::remove_all(dir, ec);
        fs::remove(dir.parent_path(), ec);  // only when it is empty
        save_locked();
        return ojson{{"ok", true}, {"file", ""}};
    }
    const fs::path dir = jobs_dir() / id / "results" / project_->device;
    std::error_code ec;
    fs::create_directories(dir, ec);
    uint32_t n = 0;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // Results are numbered "<n>.md"; any other name in the folder is not counted.
        if (name.size() <= 3 || !name.ends_with(".md")) continue;
        uint64_t number = 0;
        if (std::from_chars(name.data(), name.data() + name.size() - 3, number).ec == std::errc())
            n = std::max<uint32_t>(n, uint32_t(number));
    }
    ++n;
    const fs::path file = dir / (std::to_string(n) + ".md");
    if (auto w = write_file_atomic(file, result_file_text(s, v, body), 0644); !w)
        return std::unexpected(w.error());
    ResultMessage m{id, project_->device, n, s, v, body};
    queue(j->origin, "/v1/talk/results", encode_result_message(m), id);
    j->step = Job::Step::Submitted;
    j->reported.push_back(Report{project_->device, s, v, j->origin, n, now_(), 0, ""});
    save_locked();
    return ojson{{"ok", true}, {"file", file.string()}};
}

int TalkState::room_deleted(const std::string& thread) {
    if (thread.empty()) return 0;
    std::lock_guard lk(mu_);
    std::vector<std::string> gone;
    for (const auto& j : jobs_)
        if (j.thread == thread) {
            gone.push_back(j.key());
            std::error_code ec;
            // Their folders stay: they are the room's files, not ours to delete. Another
            // account's orders are ours.
            if (j.guest_vid)
                fs::remove_all(job_dir(j), ec);
            else
                baseline_.push_back(j.id);
        }
    if (gone.empty()) return 0;
    std::erase_if(jobs_, [&](const Job& j) { return j.thread == thread; });
    std::erase_if(outbox_, [&](const Outgoing& o) {
        return std::find(gone.begin(), gone.end(), o.job) != gone.end();
    });
    archived_ += int64_t(gone.size());
    save_locked();
    return int(gone.size());
}

ojson TalkState::job_json(const Job& j) const {
    ojson pending = ojson::array();
    if (j.own) {
        for (const auto& p : j.peers) {
            bool in = false;
            for (const auto& r : j.reported) in = in || r.peer == p;
            if (!in) pending.push_back(p);
        }
    } else if (j.step != Job::Step::Submitted) {
        pending.push_back(project_ ? project_->device : std::string());
    }
    ojson reported = ojson::array();
    ojson thread = ojson::array();
    thread.push_back({{"author", j.from},
                      {"role", "order"},
                      {"status", ""},
                      {"text", j.title},
                      {"ts", j.created}});
    for (const auto& r : j.reported) {
        reported.push_back({{"device", r.device}, {"status", r.status}, {"verdict", r.verdict}});
        thread.push_back({{"author", r.device},
                          {"role", "result"},
                          {"status", r.status},
                          {"text", r.verdict},
                          {"ts", r.ts}});
    }
    return ojson{
        {"id", j.id},         {"title", j.title},     {"kind", j.own ? "sent" : "received"},
        {"from", j.from},     {"to", j.to},           {"deadline", ""},
        {"pending", pending}, {"reported", reported}, {"thread", thread}};
}

ojson TalkState::status() const {
    std::lock_guard lk(mu_);
    if (!project_) return ojson{{"ok", false}, {"error", "no project"}};
    ojson open = ojson::array(), history = ojson::array();
    for (const auto& j : jobs_) {
        ojson e = job_json(j);
        (e["pending"].empty() ? history : open).push_back(std::move(e));
    }
    while (history.size() > kHistoryMax) history.erase(history.begin());
    ojson connected = ojson::array();
    const int64_t now = now_();
    for (const auto& [ip, ts] : contacts_)
        connected.push_back({{"ip", ip}, {"secs_ago", std::max<int64_t>(0, now - ts)}});
    return ojson{{"ok", true},
                 {"device", project_->device},
                 {"role", project_->role},
                 {"project", project_->project},
                 {"jobs", open},
                 {"history", history},
                 {"archived", archived_},
                 {"connected", connected}};
}

void TalkState::save_locked() const {
    if (file_.empty()) return;
    json st = json::object();
    if (project_) {
        const auto& p = *project_;
        st["project"] = {{"root", p.root},
                         {"role", p.role},
                         {"device", p.device},
                         {"project", p.project},
                         {"listen", p.listen},
                         {"sync_peers", p.sync_peers},
                         {"ai_command", p.ai_command}};
    }
    json jobs = json::array();
    for (const auto& j : jobs_) {
        json rep = json::array();
        for (const auto& r : j.reported)
            rep.push_back({{"device", r.device},
                           {"status", r.status},
                           {"verdict", r.verdict},
                           {"peer", r.peer},
                           {"n", r.n},
                           {"ts", r.ts},
                           {"bytes", r.bytes},
                           {"quota", r.quota}});
        jobs.push_back({{"id", j.id},
                        {"thread", j.thread},
                        {"to", j.to},
                        {"title", j.title},
                        {"from", j.from},
                        {"own", j.own},
                        {"origin", j.origin},
                        {"peers", j.peers},
                        {"reported", rep},
                        {"step", int(j.step)},
                        {"created", j.created},
                        {"bytes", j.bytes},
                        {"guest_vid", j.guest_vid},
                        {"quota", j.quota},
                        {"narrowed", j.narrowed}});
    }
    st["jobs"] = jobs;
    json out = json::array();
    for (const auto& o : outbox_)
        out.push_back({{"peer", o.peer}, {"path", o.path}, {"body", o.body}, {"job", o.job}});
    st["outbox"] = out;
    st["baseline"] = baseline_;
    st["archived"] = archived_;
    st["device_names"] = names_;
    st["other_accounts"] = others_;
    st["room_bots"] = room_bots_;
    st["devices_known"] = devices_known_;
    auto w =
        write_file_atomic(file_, st.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
    if (!w) log_line("talk: cannot save " + file_.string() + ": " + w.error().text);
}

void TalkState::load_locked() {
    project_.reset();
    jobs_.clear();
    outbox_.clear();
    baseline_.clear();
    names_.clear();
    others_.clear();
    room_bots_.clear();
    devices_known_ = false;
    archived_ = 0;
    auto content = read_file(file_);
    if (!content) return;
    json st = json::parse(*content, nullptr, false);
    if (st.is_discarded() || !st.is_object()) {
        std::error_code ec;
        fs::rename(file_, fs::path(file_.string() + ".unreadable"), ec);
        log_line("talk: " + file_.string() +
                 " is unreadable (kept as .unreadable); starting without a project");
        return;
    }
    if (auto p = st.find("project"); p != st.end() && p->is_object()) {
        TalkProject tp = project_from(*p);
        if (!tp.root.empty()) project_ = tp;
    }
    for (const auto& e : st.value("jobs", json::array())) {
        if (!e.is_object() || !plain_segment(text(e, "id"))) continue;
        Job j;
        j.id = text(e, "id");
        j.thread = text(e, "thread");
        j.to = text(e, "to");
        j.title = text(e, "title");
        j.from = text(e, "from");
        j.own = e.value("own", false);
        j.origin = text(e, "origin");
        for (const auto& p : e.value("peers", json::array()))
            if (p.is_string()) j.peers.push_back(p.get<std::string>());
        for (const auto& r : e.value("reported", json::array()))
            if (r.is_object())
                j.reported.push_back(Report{text(r, "device"), text(r, "status"),
                                            text(r, "verdict"), text(r, "peer"), r.value("n", 0u),
                                            r.value("ts", int64_t(0)),
                                            r.value("bytes", uint64_t(0)), text(r, "quota")});
        int step = e.value("step", 0);
        j.step = step == 2   ? Job::Step::Submitted
                 : step == 1 ? Job::Step::HandedOut
                             : Job::Step::Queued;
        j.created = e.value("created", int64_t(0));
        j.bytes = e.value("bytes", uint64_t(0));
        j.guest_vid = e.value("guest_vid", 0u);
        j.quota = text(e, "quota");
        // Written before "narrowed" was kept: a "to" with names narrowed it.
        auto narrowed = e.find("narrowed");
        j.narrowed = narrowed != e.end() && narrowed->is_boolean() ? narrowed->get<bool>()
                                                                   : !to_names(j.to).empty();
        // Another account's job handed out when this device stopped is handed out again:
        // its turn is found by the job and not run twice, and its allowance comes back.
        if (j.guest_vid && j.step == Job::Step::HandedOut) j.step = Job::Step::Queued;
        jobs_.push_back(std::move(j));
    }
    for (const auto& o : st.value("outbox", json::array()))
        if (o.is_object())
            outbox_.push_back(Outgoing{next_id_++, text(o, "peer"), text(o, "path"),
                                       text(o, "body"), text(o, "job"), 0, 0});
    for (const auto& b : st.value("baseline", json::array()))
        if (b.is_string()) baseline_.push_back(b.get<std::string>());
    archived_ = st.value("archived", int64_t(0));
    // Names bound by a peer's first message in older files are not read: only the
    // account's device list names a peer.
    if (auto n = st.find("device_names"); n != st.end() && n->is_object())
        for (const auto& [peer, name] : n->items())
            if (name.is_string()) names_[peer] = name.get<std::string>();
    if (auto n = st.find("other_accounts"); n != st.end() && n->is_object())
        for (const auto& [peer, account] : n->items())
            if (account.is_number_integer()) others_[peer] = account.get<int64_t>();
    if (auto r = st.find("room_bots"); r != st.end() && r->is_object())
        for (const auto& [thread, bots] : r->items())
            if (bots.is_array())
                for (const auto& b : bots)
                    if (b.is_string()) room_bots_[thread].push_back(b.get<std::string>());
    devices_known_ = st.value("devices_known", false);
}

}  // namespace vq::core
