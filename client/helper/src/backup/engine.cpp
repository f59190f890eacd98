#include "backup/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>

#include "backup/index.h"
#include "backup/scan.h"
#include "backup/watch_inotify.h"
#include "log.h"

namespace vq::backup::engine {

namespace fs = std::filesystem;

bool is_on(const BackupConfig& config) {
    return config.enabled && !config.target_host.empty() && !config.target_share.empty() &&
           !config.roots.empty() && !target_refusal(config);
}

std::vector<UploadName> upload_names(const std::vector<RootConfig>& roots) {
    std::vector<UploadName> out;
    std::unordered_set<std::string> taken;
    out.reserve(roots.size());
    for (const auto& root : roots) {
        UploadName n{root.name, false};
        if (!taken.insert(sanitize_segment(root.name)).second) {
            n = {root.name + " (" + root.id + ")", true};
            taken.insert(sanitize_segment(n.name));
        }
        out.push_back(std::move(n));
    }
    return out;
}

namespace {

constexpr const char* kDeniedDetail = "권한 거부 — 이 폴더의 파일 접근 허용이 필요합니다";

const char* on_off(bool on) {
    return on ? "켜짐" : "꺼짐";
}

// A path in double quotes with backslash escapes, so that odd names stay readable.
std::string quoted(const fs::path& p) {
    std::string out = "\"";
    for (unsigned char c : p.string()) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// A root that is there but cannot be watched says so; a missing or closed root already
// has its own explanation.
void add_watch_detail(RootState& st, const std::string& error) {
    if (st.state == "missing" || st.state == "denied") return;
    const std::string text = "감시 실패(" + error + ") — 보정 스캔으로만 확인합니다";
    st.detail = st.detail.empty() ? text : st.detail + "\n" + text;
}

struct Pending {
    size_t root;  // index into the configured roots
    scan::PendingFile file;
};

class Engine {
  public:
    Engine(fs::path dir, std::shared_ptr<CommandChannel> rx, std::shared_ptr<StatusCell> status,
           std::shared_ptr<std::atomic<bool>> cancel,
           std::shared_ptr<std::atomic<uint64_t>> iterations, std::shared_ptr<StopSignal> stop,
           Options opts)
        : dir_(std::move(dir)),
          rx_(std::move(rx)),
          status_(std::move(status)),
          cancel_(std::move(cancel)),
          iterations_(std::move(iterations)),
          stop_(std::move(stop)),
          opts_(std::move(opts)) {
        if (!opts_.clock) opts_.clock = SystemClock::shared();
        if (!opts_.make_uploader)
            opts_.make_uploader = [](const UploadTarget& t) {
                return std::make_unique<Uploader>(t);
            };
    }

    void run();

  private:
    // Applies what the command asks; false for Stop.
    bool take(Command& c);
    void drop_workers();
    void reset_off();
    void start_workers(const std::vector<scan::BackupRoot>& roots);
    void note_watch_failures(const std::vector<watch::WatchSet::Failed>& failed);
    void full_scan(const std::vector<scan::BackupRoot>& roots);
    void change_cycle(const std::vector<scan::BackupRoot>& roots, std::vector<std::string> paths);
    // The cycle's pending files uploaded, in four phases below; after a target out of
    // reach, waits out the back-off.
    void upload_pass();
    struct Denied {
        std::string root_name, detail, rel_path;
    };
    // What one pass came to.
    struct PassTally {
        uint64_t total = 0, done = 0, failed = 0;
        bool unreachable = false;  // the target went out of reach; the pass stopped there
        std::vector<Denied> denied;
    };
    // Uploads the pending files in order until all are done, the pass is cancelled or
    // the target is out of reach, with the current file and the count in the status.
    PassTally upload_pending();
    // One file that reached the target: recorded in the index and counted.
    void record_upload(const Pending& item);
    // One upload that failed, by its kind, in the tally and the status' last error.
    void note_failure(const Pending& item, const UploadError& err, PassTally& tally);
    // The pass closed: nothing pending, the index compacted, the status back to watching
    // (or waiting for the target). Returns the files indexed.
    uint64_t end_pass(bool unreachable);
    // The roots of files the target refused for want of rights, marked so in the status.
    void mark_denied(const std::vector<Denied>& denied);
    bool cancelled() const { return cancel_->load(); }

    fs::path dir_;
    std::shared_ptr<CommandChannel> rx_;
    std::shared_ptr<StatusCell> status_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<std::atomic<uint64_t>> iterations_;
    std::shared_ptr<StopSignal> stop_;
    Options opts_;

    BackupConfig config_;
    BackupIndex index_;
    std::unique_ptr<watch::WatchSet> watch_;
    std::unique_ptr<FileUploader> uploader_;
    std::vector<UploadName> names_;
    bool rescan_ = true;
    bool changed_ = false;
    bool requested_ = false;

    // One cycle's findings.
    std::vector<Pending> pending_;
    scan::ScanStats stats_;
};

bool Engine::take(Command& c) {
    if (auto* s = std::get_if<SetConfig>(&c)) {
        config_ = std::move(s->config);
        changed_ = true;
        requested_ = false;
    } else if (std::holds_alternative<BackupNow>(c)) {
        if (!changed_) requested_ = true;
    } else {
        return false;
    }
    return true;
}

void Engine::drop_workers() {
    watch_.reset();
    uploader_.reset();
}

void Engine::reset_off() {
    const uint64_t roots = config_.roots.size(), indexed = index_.entries().size();
    // A file from before targets were checked may still name one that is refused.
    std::optional<std::string> refused;
    if (config_.enabled) refused = target_refusal(config_);
    status_->update([&](BackupStatus& s) {
        s = BackupStatus{};
        s.roots = roots;
        s.indexed = indexed;
        if (refused) s.last_error = *refused;
    });
}

void Engine::note_watch_failures(const std::vector<watch::WatchSet::Failed>& failed) {
    for (const auto& f : failed) {
        log::log("backup: 감시 실패 " + quoted(f.root) + " (" + f.error +
                 ") — 보정 스캔으로만 확인한다");
    }
}

void Engine::start_workers(const std::vector<scan::BackupRoot>& roots) {
    if (!watch_) {
        watch_ = watch::WatchSet::start(roots, *opts_.clock, {opts_.settle, opts_.rescan_every});
        note_watch_failures(watch_->failed());
    } else if (auto later = watch_->collect_failures(); !later.empty()) {
        note_watch_failures(later);
        // The root states shown so far still call these roots fine.
        status_->update([&](BackupStatus& s) {
            for (const auto& f : later)
                for (size_t i = 0; i < roots.size(); ++i)
                    if (roots[i].path == f.root)
                        for (auto& st : s.root_states)
                            if (st.id == config_.roots[i].id) add_watch_detail(st, f.error);
        });
    }
    if (!uploader_) {
        uploader_ = opts_.make_uploader(UploadTarget::from_config(config_));
        names_ = upload_names(config_.roots);
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i].disambiguated)
                log::log("backup: [" + config_.roots[i].name +
                         "] 같은 이름의 폴더가 있어 대상 폴더를 " +
                         sanitize_segment(names_[i].name) + "(으)로 한다");
    }
}

void Engine::full_scan(const std::vector<scan::BackupRoot>& roots) {
    status_->update([](BackupStatus& s) { s.phase = Phase::Scanning; });
    std::vector<RootState> states;
    // Why a root cannot be watched, by folder.
    std::map<fs::path, std::string> watch_errors;
    if (watch_)
        for (const auto& f : watch_->failed()) watch_errors[f.root] = f.error;

    for (size_t i = 0; i < roots.size(); ++i) {
        if (cancelled()) break;
        const RootConfig& rc = config_.roots[i];
        scan::RootScanReport report;
        for (auto& f : scan::scan_root(roots[i], index_, {}, stats_, *cancel_, report))
            pending_.push_back({i, std::move(f)});

        std::string note;
        if (report.talk_excluded > 0) {
            note = "작업 폴더 제외됨(.talk " + std::to_string(report.talk_excluded) +
                   "곳) — 기기끼리 일감을 주고받는 우편함이라 백업하지 않습니다";
            log::log("backup: [" + rc.name + "] " + note);
        }
        RootState st{rc.id, rc.name, "ok", note};
        if (auto desc = report.describe()) {
            log::log("backup: [" + rc.name + "] " + *desc);
            st.state = report.root_denied ? "denied" : "partial";
            st.detail = note.empty() ? *desc : *desc + "\n" + note;
        } else if (struct stat sb{}; ::stat(roots[i].path.c_str(), &sb) != 0) {
            std::string text = "폴더를 찾을 수 없습니다: " + roots[i].path.string();
            log::log("backup: [" + rc.name + "] " + text);
            st.state = "missing";
            st.detail = text;
        }
        if (auto w = watch_errors.find(roots[i].path); w != watch_errors.end())
            add_watch_detail(st, w->second);
        states.push_back(std::move(st));
    }
    status_->update([&](BackupStatus& s) { s.root_states = std::move(states); });
}

void Engine::change_cycle(const std::vector<scan::BackupRoot>& roots,
                          std::vector<std::string> paths) {
    for (const auto& p : paths) {
        for (size_t i = 0; i < roots.size(); ++i) {
            if (auto f = scan::check_one(roots[i], p, index_)) {
                pending_.push_back({i, std::move(*f)});
                break;
            }
        }
    }
}

void Engine::upload_pass() {
    PassTally tally = upload_pending();
    const uint64_t indexed = end_pass(tally.unreachable);
    mark_denied(tally.denied);
    log::log("backup: 올림 " + std::to_string(tally.done) + "/" + std::to_string(tally.total) +
             " · 실패 " + std::to_string(tally.failed) + " · 권한거부 " +
             std::to_string(tally.denied.size()) + " (색인 " + std::to_string(indexed) + "건)");
    if (tally.unreachable) stop_->wait_for(opts_.target_backoff);
}

Engine::PassTally Engine::upload_pending() {
    PassTally tally;
    tally.total = pending_.size();
    status_->update([&](BackupStatus& s) {
        s.phase = Phase::Uploading;
        s.pending = tally.total;
    });
    for (const auto& item : pending_) {
        if (cancelled()) break;
        status_->update([&](BackupStatus& s) {
            s.current = item.file.rel_path;
            s.pending = tally.total - tally.done;
        });
        auto r = uploader_->upload(names_[item.root].name, item.file);
        if (r) {
            record_upload(item);
            ++tally.done;
            continue;
        }
        note_failure(item, r.error(), tally);
        if (tally.unreachable) break;
    }
    return tally;
}

void Engine::record_upload(const Pending& item) {
    const RootConfig& rc = config_.roots[item.root];
    const auto since_epoch = opts_.clock->system_now().time_since_epoch();
    const int64_t now_ms = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    IndexEntry e{rc.id,  item.file.rel_path,  item.file.size, item.file.mtime_ms,
                 now_ms, config_.target_label};
    if (auto rec = index_.record(std::move(e)); !rec)
        log::log("backup: 색인 기록 실패 (" + rec.error().text + ") — 다음에 다시 올린다");
    status_->update([&](BackupStatus& s) {
        ++s.uploaded;
        s.last_upload_ms = static_cast<uint64_t>(now_ms);
        s.last_error.clear();
    });
}

void Engine::note_failure(const Pending& item, const UploadError& err, PassTally& tally) {
    const RootConfig& rc = config_.roots[item.root];
    switch (err.kind()) {
        case UploadError::Kind::PermissionDenied:
            tally.denied.push_back({rc.name, err.text(), item.file.rel_path});
            status_->update([&](BackupStatus& s) {
                s.last_error = "[" + rc.name + "] 권한 거부 — 파일 접근 허용이 필요합니다";
            });
            break;
        case UploadError::Kind::Transfer:
            tally.unreachable = true;
            status_->update(
                [&](BackupStatus& s) { s.last_error = "대상에 닿지 못함: " + err.text(); });
            break;
        case UploadError::Kind::Rejected:
        case UploadError::Kind::Source:
            ++tally.failed;
            status_->update(
                [&](BackupStatus& s) { s.last_error = item.file.rel_path + ": " + err.display(); });
            break;
    }
}

uint64_t Engine::end_pass(bool unreachable) {
    // Files not reached are not in the index, so a later scan finds them again.
    pending_.clear();
    (void)index_.compact_if_needed();
    const uint64_t indexed = index_.entries().size();
    status_->update([&](BackupStatus& s) {
        s.current.clear();
        s.indexed = indexed;
        s.pending = 0;
        s.phase = unreachable ? Phase::WaitingTarget : Phase::Watching;
    });
    return indexed;
}

void Engine::mark_denied(const std::vector<Denied>& denied) {
    if (denied.empty()) return;
    std::vector<RootState> states = status_->snapshot().root_states;
    for (const auto& d : denied) {
        log::log("backup: [" + d.root_name + "] 권한 거부 — " + d.rel_path + " (" + d.detail + ")");
        auto it = std::find_if(states.begin(), states.end(),
                               [&](const RootState& s) { return s.name == d.root_name; });
        if (it != states.end()) {
            it->state = "denied";
            it->detail = kDeniedDetail;
        } else {
            states.push_back({"", d.root_name, "denied", kDeniedDetail});
        }
    }
    status_->update([&](BackupStatus& s) { s.root_states = std::move(states); });
}

void Engine::run() {
    config_ = load_config_from(dir_ / kConfigFile);
    index_ = BackupIndex::load(dir_ / kIndexFile);
    if (index_.unreadable_lines() > 0)
        log::log("backup: 색인에서 읽지 못한 줄 " + std::to_string(index_.unreadable_lines()) +
                 "개 (다음 스캔이 해당 파일을 다시 올린다)");
    log::log(std::string("backup: 시작 — ") + on_off(is_on(config_)) + " · 폴더 " +
             std::to_string(config_.roots.size()) + "개 · 색인 " +
             std::to_string(index_.entries().size()) + "건");
    if (auto refused = target_refusal(config_); refused && config_.enabled)
        log::log("backup: " + *refused);
    rescan_ = true;

    for (;;) {
        iterations_->fetch_add(1);
        changed_ = requested_ = false;
        bool stop = false;
        for (Command c; !stop && rx_->try_recv(c) == ChannelRecv::Item;) stop = !take(c);
        if (stop || stop_->raised()) break;
        if (changed_) {
            cancel_->store(false);
            drop_workers();
            rescan_ = true;
        }
        if (requested_) rescan_ = true;

        if (!is_on(config_)) {
            reset_off();
            Command c;
            const ChannelRecv got = rx_->recv_for(opts_.off_wait, c);
            if (got == ChannelRecv::Closed) break;
            if (got == ChannelRecv::Item) {
                changed_ = requested_ = false;
                if (!take(c)) break;
                if (changed_) {
                    cancel_->store(false);
                    drop_workers();
                }
                rescan_ = true;
            }
            continue;
        }

        std::vector<scan::BackupRoot> roots;
        roots.reserve(config_.roots.size());
        for (const auto& r : config_.roots) roots.push_back(to_root(r));
        start_workers(roots);
        const uint64_t watching = watch_->watching(), indexed = index_.entries().size();
        status_->update([&](BackupStatus& s) {
            s.phase = Phase::Watching;
            s.watching = watching;
            s.roots = roots.size();
            s.indexed = indexed;
            s.target_label = config_.target_label;
            s.current.clear();
        });

        pending_.clear();
        stats_.scanned = stats_.collected = stats_.skipped = 0;
        if (rescan_) {
            full_scan(roots);
        } else {
            auto signal = watch_->debouncer().next_signal(opts_.idle_wait);
            if (std::holds_alternative<watch::Nothing>(signal)) continue;
            if (std::holds_alternative<watch::Rescan>(signal))
                full_scan(roots);
            else
                change_cycle(roots, std::move(std::get<watch::Paths>(signal).paths));
        }
        if (pending_.empty()) {
            if (stats_.scanned > 0 || stats_.skipped > 0)
                log::log("backup: 훑음 " + std::to_string(stats_.scanned.load()) + " · 담음 " +
                         std::to_string(stats_.collected.load()) + " · 건너뜀 " +
                         std::to_string(stats_.skipped.load()) + " · 올림 0");
        } else {
            upload_pass();
        }
        rescan_ = false;
    }
    log::log("backup: 종료");
    uploader_.reset();
    watch_.reset();
}

}  // namespace

BackupHandle::~BackupHandle() {
    // The engine may be inside an upload (up to its own time limit): it is asked to stop,
    // given a moment, and otherwise left to end alone with what it owns.
    stop_->raise();
    cancel_->store(true);
    if (tx_) tx_->send(Stop{});
    tx_.reset();
    if (thread_.joinable() && !thread_.join_for(std::chrono::seconds(5))) thread_.detach();
}

bool BackupHandle::send(Command c) const {
    return tx_ && tx_->send(std::move(c));
}

std::unique_ptr<BackupHandle> start(fs::path state_dir, Options options) {
    std::unique_ptr<BackupHandle> h(new BackupHandle);
    auto channel = CommandChannel::create();
    h->tx_ = channel->sender();
    h->status_ = std::make_shared<StatusCell>();
    h->cancel_ = std::make_shared<std::atomic<bool>>(false);
    h->iterations_ = std::make_shared<std::atomic<uint64_t>>(0);
    h->stop_ = std::make_shared<StopSignal>();
    auto engine = std::make_shared<Engine>(std::move(state_dir), channel, h->status_, h->cancel_,
                                           h->iterations_, h->stop_, std::move(options));
    auto t = start_thread(
        "vq-backup", [engine] { engine->run(); },
        [](const std::string& what) { log::report_panic(what); });
    if (t)
        h->thread_ = std::move(*t);
    else
        channel->close_receiver();
    return h;
}

}  // namespace vq::backup::engine
