#include "webdav_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstring>

#include "beneath.h"
#include "core_log.h"
#include "dav_path.h"
#include "host_addrs.h"
#include "propfind.h"
#include "qhttp/server.h"
#include "vq/common/files.h"
#include "vq/common/hex.h"
#include "vq/common/overlay.h"
#include "vq/common/tcp_owner.h"
#include "webdav_common.h"

namespace vq::core {

namespace {

using namespace dav;

qhttp::Arrival arrivalOf(const qhttp::Exchange& e) {
    return {e.peerAddress(), e.peerPort(),     e.localAddress(),
            e.localPort(),   e.connectionId(), e.ingress()};
}

Result<uid_t> kernelOwner(const qhttp::Arrival& e) {
    QHostAddress peer = plain(e.peer), local = plain(e.local);
    if (peer.protocol() == QAbstractSocket::IPv4Protocol &&
        local.protocol() == QAbstractSocket::IPv4Protocol) {
        sockaddr_in l{}, p{};
        l.sin_family = p.sin_family = AF_INET;
        l.sin_addr.s_addr = htonl(local.toIPv4Address());
        p.sin_addr.s_addr = htonl(peer.toIPv4Address());
        l.sin_port = htons(e.localPort);
        p.sin_port = htons(e.peerPort);
        return vq::net::tcp_peer_uid(l, p);
    }
    sockaddr_in6 l{}, p{};
    l.sin6_family = p.sin6_family = AF_INET6;
    Q_IPV6ADDR la = e.local.toIPv6Address(), pa = e.peer.toIPv6Address();
    std::memcpy(&l.sin6_addr, la.c, 16);
    std::memcpy(&p.sin6_addr, pa.c, 16);
    l.sin6_port = htons(e.localPort);
    p.sin6_port = htons(e.peerPort);
    return vq::net::tcp_peer_uid(l, p);
}

DavResource resourceOf(std::string href, std::string name, const struct stat& st) {
    DavResource r;
    r.href = std::move(href);
    r.display_name = std::move(name);
    r.collection = S_ISDIR(st.st_mode);
    r.size = r.collection ? 0 : int64_t(st.st_size);
    r.mtime = st.st_mtim.tv_sec;
    r.ctime = st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim.tv_sec : st.st_mtim.tv_sec;
    r.etag = etagOf(st);
    if (!r.collection) r.content_type = content_type_for(r.display_name);
    return r;
}

std::string joinRel(const std::string& a, const std::string& b) {
    return a.empty() ? b : a + "/" + b;
}

// A single "bytes=" range against `size`: {start, length}; none to send everything;
// {-1, -1} when it cannot be satisfied.
std::optional<std::pair<qint64, qint64>> parseRange(const QByteArray& header, qint64 size) {
    QByteArray h = header.trimmed();
    if (!h.startsWith("bytes=") || h.contains(',')) return std::nullopt;
    QByteArray spec = h.mid(6).trimmed();
    int dash = spec.indexOf('-');
    if (dash < 0) return std::nullopt;
    QByteArray a = spec.left(dash).trimmed(), b = spec.mid(dash + 1).trimmed();
    bool okA = true, okB = true;
    if (a.isEmpty()) {
        qint64 n = b.toLongLong(&okB);
        if (!okB || n < 0) return std::nullopt;
        if (n == 0 || size == 0) return std::make_pair(qint64(-1), qint64(-1));
        n = qMin(n, size);
        return std::make_pair(size - n, n);
    }
    qint64 start = a.toLongLong(&okA);
    qint64 end = b.isEmpty() ? qMax<qint64>(size - 1, start) : b.toLongLong(&okB);
    if (!okA || !okB || start < 0 || end < start) return std::nullopt;
    if (start >= size) return std::make_pair(qint64(-1), qint64(-1));
    end = qMin(end, size - 1);
    return std::make_pair(start, end - start + 1);
}

// An upload in progress: the temporary file goes away unless it was renamed. What it
// wrote is held against its folder's bounds (an empty hold on other shares) and counts
// once it is in place, less the file it replaced.
class Upload : public QObject {
  public:
    Upload(QObject* parent, Fd dir, Fd file, std::string tmp, std::string name, bool existed,
           FolderUsage::Hold hold, int64_t replaced, std::optional<int64_t> declared)
        : QObject(parent),
          dir_(std::move(dir)),
          file_(std::move(file)),
          tmp_(std::move(tmp)),
          name_(std::move(name)),
          existed_(existed),
          hold_(std::move(hold)),
          replaced_(replaced),
          declared_(declared) {}
    ~Upload() override { abandon(); }

    // 0 or an errno value.
    int write(const QByteArray& data) {
        auto w = write_all(file_.get(), std::string_view(data.constData(), size_t(data.size())));
        if (!w) return errno ? errno : EIO;
        written_ += data.size();
        return 0;
    }
    // What the bytes written so far need held beyond what is held already.
    int64_t toHold() const {
        return std::max<int64_t>(FolderUsage::charge(written_) - replaced_, 0) - hold_.held();
    }
    // The bytes still to come by the declared length (0 without one).
    int64_t coming() const { return declared_ ? std::max<int64_t>(*declared_ - written_, 0) : 0; }
    // Whether the disk's floor is due to be looked at again: every few MiB written.
    bool floorDue() {
        if (written_ - floorSeenAt_ < kFloorEvery) return false;
        floorSeenAt_ = written_;
        return true;
    }
    FolderUsage::Hold& hold() { return hold_; }
    int fd() const { return file_.get(); }
    int commit() {
        Fd f = std::move(file_);
        if (::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) return errno;
        done_ = true;
        hold_.land(FolderUsage::charge(written_) - replaced_);
        return 0;
    }
    // Refused or failed: the part goes now, and what it held with it.
    void abandon() {
        if (!done_) ::unlinkat(dir_.get(), tmp_.c_str(), 0);
        done_ = true;
        hold_ = FolderUsage::Hold();
    }
    bool existed() const { return existed_; }

  private:
    Fd dir_, file_;
    std::string tmp_, name_;
    bool existed_;
    bool done_ = false;
    FolderUsage::Hold hold_;
    int64_t replaced_ = 0;  // what the file it replaces counts
    std::optional<int64_t> declared_;
    int64_t written_ = 0;
    static constexpr int64_t kFloorEvery = 4 * 1024 * 1024;
    int64_t floorSeenAt_ = 0;
};

}  // namespace

WebDavService::WebDavService(ShareRegistry& shares, AccessStore& access, QObject* parent)
    : QObject(parent), shares_(shares), access_(access), owner_(kernelOwner) {
    pool_.setMaxThreadCount(4);
}

WebDavService::~WebDavService() {
    for (auto& [id, w] : work_) w.stop->store(true);
    walksStop_->store(true);
    pool_.waitForDone();
}

Checked<DavPath> WebDavService::destinationOf(const qhttp::Exchange& e) {
    const QByteArray value = e.header("Destination");
    if (value.isEmpty()) return refuse(400, "Destination missing");
    auto dest = parse_destination(std::string_view(value.constData(), value.size()));
    if (!dest) return pathRefusal(dest.error());
    const QHostAddress local = plain(e.localAddress());
    const QByteArray here =
        (local.protocol() == QAbstractSocket::IPv6Protocol ? "[" + local.toString().toUtf8() + "]"
                                                           : local.toString().toUtf8()) +
        ":" + QByteArray::number(e.localPort());
    const QByteArray host = e.header("Host");
    if (!names_this_server(*dest, std::string_view(host.constData(), host.size()),
                           std::string_view(here.constData(), here.size()), e.isSecure()))
        return refuse(502, "the destination is on another server");
    return std::move(dest->path);
}

void WebDavService::setLogClock(FolderUsage::Clock clock) {
    logClock_ = std::move(clock);
}

void WebDavService::noteRefusal(const QString& key, const QByteArray& why) {
    const qint64 now = logClock_ ? logClock_()
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
    const auto ending = refusedLogged_.say(key, now);
    if (!ending) return;
    log_line("webdav: refused " + key.toStdString() + ": " + why.toStdString() +
             ending->toStdString());
}

QString WebDavService::refusalKey(const Caller& c, const char* reason, const std::string& share) {
    return QString::fromStdString("account " + std::to_string(c.account.value_or(0)) + " " +
                                  reason + " " + share);
}

qhttp::Refusal WebDavService::forbidden(const QHostAddress& peer, const QByteArray& why) {
    noteRefusal(peer.toString(), why);
    return Refusal{403, "forbidden"};
}

std::expected<qhttp::Ticket, qhttp::Refusal> WebDavService::admit(const qhttp::Arrival& a) {
    const Refusal closeUnread{0, {}};
    auto caller = identify(a);
    if (!caller) {
        if (caller.error().status == 403) return std::unexpected(closeUnread);
        return std::unexpected(caller.error());  // 503 until the tables arrive
    }
    if (caller->kind != CallerKind::Guest) return qhttp::Ticket();
    if (!caller->account || !guest_has_any_right(*access_.current(), *caller->account)) {
        forbidden(plain(a.peer), "a guest without any granted share");
        return std::unexpected(closeUnread);
    }
    const std::string key = "account " + std::to_string(*caller->account);
    auto slot = slots_.take(key);
    if (slot) return *slot;
    const QByteArray held = QByteArray::number(slot.error().held);
    if (slot.error().caller) {
        noteRefusal(QString::fromStdString(key), "the account holds " + held + " connections");
        return std::unexpected(
            Refusal{503, "too many connections from this account", {{"Retry-After", "5"}}});
    }
    noteRefusal(QString::fromStdString(key), "guests hold " + held + " connections");
    return std::unexpected(
        Refusal{503, "too many connections from guests", {{"Retry-After", "5"}}});
}

const WebDavService::SocketOrigin& WebDavService::originOf(const qhttp::Arrival& a,
                                                           const QHostAddress& peer) {
    if (a.connection != 0)
        if (auto it = origins_.constFind(a.connection); it != origins_.cend()) return *it;
    SocketOrigin o;
    o.who = caller_origin_of(peer, a.local, a.ingress);
    if (o.who.local()) o.owner = owner_(a);
    if (a.connection == 0) return unnumbered_ = std::move(o);
    // Closed connections' entries are not tracked one by one; the numbers are never
    // reused, so dropping them all now and then only costs a lookup again.
    if (origins_.size() >= 4096) origins_.clear();
    return *origins_.insert(a.connection, std::move(o));
}

Checked<Caller> WebDavService::identify(const qhttp::Arrival& a) {
    const QHostAddress peer = plain(a.peer);
    auto forbidden = [&](const QByteArray& why) {
        return std::unexpected(this->forbidden(peer, why));
    };
    Caller caller;
    const SocketOrigin& origin = originOf(a, peer);
    if (origin.who.local()) {
        const Result<uid_t>& uid = *origin.owner;
        if (!uid)
            return forbidden("local caller without a known owner (" +
                             QByteArray::fromStdString(uid.error().text) + ")");
        if (*uid != 0 && *uid != ::geteuid())
            return forbidden("local caller of uid " + QByteArray::number(uint(*uid)));
        caller.kind = CallerKind::Local;
        return caller;
    }
    if (!origin.who.device())
        return forbidden(is_overlay(peer) ? "an overlay address not from the tunnel"
                                          : "not an overlay address");
    if (!access_.received())
        return refuse(503, "folder access not known yet", {{"Retry-After", "5"}});
    auto tables = access_.current();
    if (origin.who.ipv4)
        caller = classify_overlay_v4(*origin.who.ipv4, *tables);
    else
        caller = classify_overlay_v6(overlay_ipv6(*origin.who.vid), *tables);
    if (caller.kind == CallerKind::Refused) return forbidden("not an overlay address");
    return caller;
}

WebDavService::Right WebDavService::rightOn(const Caller& c, const Share& s,
                                            const std::string& rel) const {
    if (c.kind == CallerKind::Local || c.kind == CallerKind::OwnDevice) return Right::Full;
    if (c.kind != CallerKind::Guest || !c.account) return Right::None;
    auto t = access_.current();
    if (guest_may_open_share(*t, *c.account, s.name, s.path)) return Right::Full;
    if (!rel.empty() && guest_may_read_file(*t, *c.account, s.name + "/" + rel))
        return Right::ReadFile;
    return Right::None;
}

Checked<WebDavService::Resolved> WebDavService::resolve(const Caller& c, const DavPath& p) const {
    auto share = shares_.by_name(p.segments.front());
    if (!share) return refuse(404, "no such share");
    Resolved out;
    out.right = rightOn(c, *share, p.rel());
    if (out.right == Right::None) return refuse(403, "forbidden");
    auto pin = shares_.root(*share);
    if (!pin) {
        if (pin.error() == RootError::Replaced) return refuse(403, "share folder replaced");
        return refuse(404, "share folder unavailable");
    }
    out.pin = std::move(*pin);
    out.share = std::move(*share);
    return out;
}

Checked<Fd> WebDavService::folderBeneath(const Resolved& r, const std::string& rel,
                                         int missing) const {
    Fd dir = open_beneath(r.root(), rel, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        int err = errno;
        return refuse(err == ENOENT || err == ENOTDIR ? missing : status_for_errno(err),
                      "folder missing");
    }
    return dir;
}

Checked<WebDavService::Parent> WebDavService::writableParent(const Caller& c, const DavPath& p,
                                                             int missing, bool deep) {
    auto r = resolve(c, p);
    if (!r) return std::unexpected(r.error());
    if (r->right != Right::Full) return refuse(403, "forbidden");
    if (auto ok = refuseKept(c, *r, p.rel(), deep); !ok) return std::unexpected(ok.error());
    Parent out;
    auto [parentRel, name] = split_last(p.rel());
    out.name = std::move(name);
    auto dir = folderBeneath(*r, parentRel, missing);
    if (!dir) return std::unexpected(dir.error());
    out.dir = std::move(*dir);
    out.resolved = std::move(*r);
    return out;
}

std::optional<FolderLimit> WebDavService::limitOf(const Share& s) const {
    const auto tables = access_.current();
    if (const FolderLimit* l = folder_limit(*tables, s.name, s.path)) return *l;
    return std::nullopt;
}

bool WebDavService::counted(const Share& s) const {
    const auto limit = limitOf(s);
    return limit && limit->quota > 0;
}

Checked<void> WebDavService::refuseKept(const Caller& c, const Resolved& r, const std::string& rel,
                                        bool deep) {
    if (c.kind != CallerKind::Guest) return {};
    const auto limit = limitOf(r.share);
    if (!limit || !touches_kept(*limit, rel, deep)) return {};
    noteRefusal(refusalKey(c, "kept", r.share.name),
                "a change of what the host keeps in " + QByteArray::fromStdString(r.share.name));
    return refuse(403, "kept by the host: not changed through the share");
}

Checked<FolderUsage::Hold> WebDavService::holdIn(const Caller& c, const Resolved& r) {
    const auto limit = limitOf(r.share);
    if (!limit || (limit->quota <= 0 && limit->min_free <= 0)) return FolderUsage::Hold();
    const bool guest = c.kind == CallerKind::Guest;
    if (limit->quota > 0) {
        measureSoon(r.share, r.pin);
        if (guest && !usage_.known(r.share.path))
            return refuse(503, "this folder is still being counted", {{"Retry-After", "2"}});
    }
    return usage_.hold(r.share.path, *limit, guest);
}

Checked<void> WebDavService::take(const Caller& c, const Resolved& r, FolderUsage::Hold& hold,
                                  int64_t bytes, int fd) {
    const FolderUsage::Verdict v = hold.take(bytes, fd);
    if (v == FolderUsage::Verdict::ok) return {};
    return std::unexpected(overBounds(c, r, v, hold.limit()));
}

qhttp::Refusal WebDavService::overBounds(const Caller& c, const Resolved& r, FolderUsage::Verdict v,
                                         const FolderLimit& limit) {
    switch (v) {
        case FolderUsage::Verdict::unmeasured:
            return Refusal{503, "this folder is still being counted", {{"Retry-After", "2"}}};
        case FolderUsage::Verdict::over_quota:
            noteRefusal(refusalKey(c, "quota", r.share.name),
                        "over the quota of " + QByteArray::fromStdString(r.share.name) + " (" +
                            bytesText(limit.quota) + ")");
            return quotaRefusal(limit);
        case FolderUsage::Verdict::low_disk:
        case FolderUsage::Verdict::ok:
            break;
    }
    noteRefusal(refusalKey(c, "disk", r.share.name),
                "the disk keeps " + bytesText(limit.min_free) + " free");
    return floorRefusal(limit);
}

void WebDavService::measureSoon(const Share& s, std::shared_ptr<const SharePin> pin) {
    if (!pin) return;
    const auto began = usage_.begin_walk(s.path);
    if (!began) return;
    const std::string key = s.path;
    // The walk reads the folder pinned when the share was opened, not its path.
    pool_.start([this, key, pin, changes = *began, stop = walksStop_] {
        Fd dir = open_beneath(pin->fd.get(), "", O_RDONLY | O_DIRECTORY);
        auto found = measure_folder(std::move(dir), stop.get());
        usage_.end_walk(key, changes, found);
    });
}

void WebDavService::measureLimited() {
    auto tables = access_.current();
    tablesSeen_ = tables;
    if (tables->limits.empty()) return;
    for (const Share& s : shares_.list()) {
        const FolderLimit* limit = folder_limit(*tables, s.name, s.path);
        if (!limit || limit->quota <= 0) continue;
        if (auto pin = shares_.root(s)) measureSoon(s, std::move(*pin));
    }
}

void WebDavService::handle(qhttp::Exchange* e) {
    // New folder access: the shares it limits are counted before guests need it.
    if (access_.current() != tablesSeen_) measureLimited();
    auto outcome = [&]() -> Checked<void> {
        auto caller = identify(arrivalOf(*e));
        if (!caller) return std::unexpected(caller.error());
        auto path =
            parse_request_target(std::string_view(e->target().constData(), e->target().size()));
        if (!path) return pathRefusal(path.error());
        const QByteArray& m = e->method();
        if (m == "OPTIONS") return options(e);
        if (m == "PROPFIND") return propfind(e, *caller, *path);
        if (m == "GET" || m == "HEAD") return get(e, *caller, *path);
        if (m == "PUT") return put(e, *caller, *path);
        if (m == "MKCOL") return mkcol(e, *caller, *path);
        if (m == "DELETE") return remove(e, *caller, *path);
        if (m == "MOVE") return move(e, *caller, *path);
        if (m == "COPY") return copy(e, *caller, *path);
        if (m == "UNLOCK") return unlock(e, *caller, *path);
        if (m == "PROPPATCH" || m == "LOCK") {
            const bool patch = m == "PROPPATCH";
            readSmallBody(
                e, this,
                [this, patch, c = *caller, p = *path](qhttp::Exchange* ex, const QByteArray& body) {
                    return patch ? proppatch(ex, c, p, body) : lock(ex, c, p, body);
                });
            return {};
        }
        return refuse(405, "method not allowed", {{"Allow", kAllow}});
    }();
    if (!outcome) answer(e, outcome.error());
}

Checked<void> WebDavService::options(qhttp::Exchange* e) {
    e->respond(200, {}, {}, {{"DAV", "1, 2"}, {"Allow", kAllow}, {"Accept-Ranges", "bytes"}});
    return {};
}

Checked<void> WebDavService::propfind(qhttp::Exchange* e, const Caller& c, const DavPath& p) {
    const QByteArray depth = e->header("Depth").trimmed().toLower();
    if (depth != "0" && depth != "1") return refuse(403, "Depth infinity is not supported");
    if (!e->head().hasBody()) return propfindWithBody(e, c, p, {});
    readSmallBody(e, this, [this, c, p](qhttp::Exchange* ex, const QByteArray& body) {
        return propfindWithBody(ex, c, p, body);
    });
    return {};
}

Checked<void> WebDavService::propfindWithBody(qhttp::Exchange* e, const Caller& c, const DavPath& p,
                                              const QByteArray& body) {
    auto req = parse_propfind(body);
    if (!req) return refuse(400, "bad PROPFIND body: " + req.error().toUtf8());
    const bool depth1 = e->header("Depth").trimmed() == "1";
    // Stored properties cost a look at each file: only when the request can show them.
    bool deadToo = req->kind != PropfindRequest::Kind::Prop;
    for (const auto& n : req->props) deadToo = deadToo || !is_live_property(n);
    std::vector<DavResource> items;
    items.reserve(64);
    if (p.is_root()) {
        struct stat st {};
        st.st_mode = S_IFDIR | 0755;
        st.st_mtim.tv_sec = st.st_ctim.tv_sec = ::time(nullptr);
        items.push_back(resourceOf("/", "", st));
        if (depth1) {
            for (const auto& s : shares_.list()) {
                if (rightOn(c, s, "") != Right::Full) continue;
                auto pin = shares_.root(s);
                struct stat ss {};
                if (!pin || ::fstat((*pin)->fd.get(), &ss) != 0) continue;
                items.push_back(resourceOf("/" + encode_segment(s.name) + "/", s.name, ss));
            }
        }
    } else {
        auto r = resolve(c, p);
        if (!r) return std::unexpected(r.error());
        if (r->right != Right::Full) return refuse(403, "forbidden");
        const std::string rel = p.rel();
        Fd target = open_beneath(r->root(), rel, O_PATH);
        struct stat st {};
        if (!target || ::fstat(target.get(), &st) != 0)
            return refuse(status_for_errno(errno), "cannot open");
        const bool dir = S_ISDIR(st.st_mode);
        items.push_back(resourceOf(p.href(dir), p.segments.back(), st));
        {
            Fd readable = deadToo ? open_beneath(r->root(), rel, O_RDONLY | O_NONBLOCK) : Fd();
            addClassTwo(items.back(), readable.get(), keyOf(p), deadToo);
        }
        if (dir && depth1) {
            Fd listing = open_beneath(r->root(), rel, O_RDONLY | O_DIRECTORY);
            DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
            if (!d) return refuse(status_for_errno(errno), "cannot list");
            listing.release();
            // Each member's href and key grow from the folder's, not from a path of
            // their own.
            const std::string base = p.href(true), keyBase = keyOf(p) + "/";
            std::string key;
            while (dirent* de = ::readdir(d)) {
                const std::string_view name = de->d_name;
                if (name == "." || name == ".." || name.starts_with(kUploadPrefix)) continue;
                struct stat es {};
                if (::fstatat(::dirfd(d), de->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
                const bool link = S_ISLNK(es.st_mode);
                if (link) {
                    // Listed only when it resolves inside the share.
                    Fd inside = open_beneath(r->root(), joinRel(rel, std::string(name)), O_PATH);
                    if (!inside || ::fstat(inside.get(), &es) != 0) continue;
                }
                if (!S_ISDIR(es.st_mode) && !S_ISREG(es.st_mode)) continue;
                std::string href = base;
                append_encoded(href, name);
                if (S_ISDIR(es.st_mode)) href += '/';
                items.push_back(resourceOf(std::move(href), std::string(name), es));
                key.assign(keyBase).append(name);
                Fd readable;
                if (deadToo && (link || dead_->may_have(::dirfd(d), de->d_name, es)))
                    readable = link ? open_beneath(r->root(), joinRel(rel, std::string(name)),
                                                   O_RDONLY | O_NONBLOCK)
                                    : Fd(::openat(::dirfd(d), de->d_name,
                                                  O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
                addClassTwo(items.back(), readable.get(), key, deadToo);
            }
            ::closedir(d);
        }
    }
    e->respond(207, multistatus(items, *req), "application/xml; charset=utf-8");
    return {};
}

Checked<void> WebDavService::get(qhttp::Exchange* e, const Caller& c, const DavPath& p) {
    if (p.is_root()) return refuse(405, "the root is a collection", {{"Allow", kAllow}});
    auto r = resolve(c, p);
    if (!r) return std::unexpected(r.error());
    Fd f = open_beneath(r->root(), p.rel(), O_RDONLY);
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0) return refuse(status_for_errno(errno), "cannot open");
    if (S_ISDIR(st.st_mode))
        return refuse(405, "a collection has no content; use PROPFIND", {{"Allow", kAllow}});
    if (!S_ISREG(st.st_mode)) return refuse(403, "not a regular file");
    const qint64 size = st.st_size;
    const std::string_view type = content_type_for(p.segments.back());
    qhttp::Headers h = {{"Accept-Ranges", "bytes"},
                        {"Content-Type", QByteArray(type.data(), qsizetype(type.size()))},
                        {"Last-Modified", QByteArray::fromStdString(http_date(st.st_mtim.tv_sec))},
                        {"ETag", QByteArray::fromStdString(etagOf(st))}};
    int status = 200;
    qint64 start = 0, length = size;
    if (const QByteArray range = e->header("Range"); !range.isEmpty()) {
        if (auto rr = parseRange(range, size)) {
            if (rr->first < 0)
                return refuse(416, "range not satisfiable",
                              {{"Content-Range", "bytes */" + QByteArray::number(size)}});
            status = 206;
            start = rr->first;
            length = rr->second;
            h.append({"Content-Range", "bytes " + QByteArray::number(start) + "-" +
                                           QByteArray::number(start + length - 1) + "/" +
                                           QByteArray::number(size)});
        }
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(f.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return refuse(500, "cannot read");
    f.release();
    if (start > 0 && !file->seek(start)) return refuse(500, "cannot seek");
    e->respondDevice(status, h, std::move(file), length);
    return {};
}

Checked<void> WebDavService::put(qhttp::Exchange* e, const Caller& c, const DavPath& p) {
    if (p.segments.size() < 2) return refuse(405, "cannot replace a share", {{"Allow", kAllow}});
    auto parent = writableParent(c, p, 409, false);
    if (!parent) return std::unexpected(parent.error());
    struct stat st {};
    const std::string& name = parent->name;
    bool existed = ::fstatat(parent->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && S_ISDIR(st.st_mode))
        return refuse(405, "a collection exists there", {{"Allow", kAllow}});
    Touches touches{{}, {keyOf(p)}};
    if (!existed) touches.flat.push_back(keyOf(parentOf(p)));
    if (auto ok = checkLocks(*e, c, p, touches); !ok) return ok;
    // The folder's bounds: what the body declares is held before a byte of it is read; a
    // body of no declared length is held as it arrives.
    auto hold = holdIn(c, parent->resolved);
    if (!hold) return std::unexpected(hold.error());
    const int64_t replaced = existed && S_ISREG(st.st_mode)
                                 ? FolderUsage::charge_entry(parent->dir.get(), name.c_str(), st)
                                 : 0;
    std::optional<int64_t> declared;
    if (!e->head().chunked) declared = int64_t(e->head().contentLength.value_or(0));
    if (auto ok = take(c, parent->resolved, *hold,
                       FolderUsage::charge(declared.value_or(0)) - replaced, parent->dir.get());
        !ok)
        return ok;
    std::array<uint8_t, 8> rnd{};
    randombytes_buf(rnd.data(), rnd.size());
    const std::string tmp = kUploadPrefix + to_hex(std::span<const uint8_t>(rnd));
    Fd file(::openat(parent->dir.get(), tmp.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) return refuse(status_for_errno(errno), "cannot create the file");
    auto* up = new Upload(e, std::move(parent->dir), std::move(file), tmp, name, existed,
                          std::move(*hold), replaced, declared);
    QPointer<qhttp::Exchange> ex(e);
    // The body's callbacks answer their refusals through the same answer as handle(); a
    // refusal of the folder's bounds ends the connection, so the rest is not read.
    auto drain = [this, ex, up, c, r = parent->resolved]() -> Checked<void> {
        while (ex->bodyAvailable() > 0) {
            if (int err = up->write(ex->readBody()); err != 0) {
                up->abandon();
                return refuse(status_for_errno(err), "write failed");
            }
            // The quota on every chunk; the disk's floor every few MiB (it asks the kernel).
            Checked<void> within = take(c, r, up->hold(), up->toHold(), -1);
            if (within && up->floorDue() && !up->hold().room_on_disk(up->coming(), up->fd()))
                within = std::unexpected(
                    overBounds(c, r, FolderUsage::Verdict::low_disk, up->hold().limit()));
            if (!within) {
                up->abandon();
                Refusal refusal = within.error();
                refusal.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
                return std::unexpected(std::move(refusal));
            }
        }
        return {};
    };
    auto finish = [ex, up]() -> Checked<void> {
        if (int err = up->commit(); err != 0) {
            up->abandon();
            return refuse(status_for_errno(err), "cannot store the file");
        }
        ex->respond(up->existed() ? 204 : 201);
        return {};
    };
    if (!e->head().hasBody()) return finish();
    connect(e, &qhttp::Exchange::bodyReadyRead, this, [ex, drain] {
        if (!ex || ex->responseStarted()) return;
        if (auto written = drain(); !written) answer(ex, written.error());
    });
    connect(e, &qhttp::Exchange::bodyEnded, this, [ex, drain, finish] {
        if (!ex || ex->responseStarted()) return;
        auto done = drain();
        if (done) done = finish();
        if (!done) answer(ex, done.error());
    });
    e->acceptBody();
    return {};
}

Checked<void> WebDavService::mkcol(qhttp::Exchange* e, const Caller& c, const DavPath& p) {
    if (p.segments.size() < 2) return refuse(405, "exists", {{"Allow", kAllow}});
    if (e->head().hasBody()) return refuse(415, "MKCOL takes no body");
    auto parent = writableParent(c, p, 409, false);
    if (!parent) return std::unexpected(parent.error());
    if (auto ok = checkLocks(*e, c, p, {{}, {keyOf(parentOf(p))}}); !ok) return ok;
    auto hold = holdIn(c, parent->resolved);
    if (!hold) return std::unexpected(hold.error());
    if (auto ok = take(c, parent->resolved, *hold, FolderUsage::kBlock, parent->dir.get()); !ok)
        return ok;
    if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0755) != 0) {
        int err = errno;
        if (err == EEXIST) return refuse(405, "exists", {{"Allow", kAllow}});
        return refuse(status_for_errno(err), "cannot create the folder");
    }
    hold->land(FolderUsage::kBlock);
    e->respond(201);
    return {};
}

Checked<void> WebDavService::remove(qhttp::Exchange* e, const Caller& c, const DavPath& p) {
    if (p.segments.size() < 2) return refuse(403, "a share cannot be deleted");
    auto parent = writableParent(c, p, 404, true);
    if (!parent) return std::unexpected(parent.error());
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(status_for_errno(errno), "not found");
    const std::string key = keyOf(p);
    if (auto ok = checkLocks(*e, c, p, {{key}, {keyOf(parentOf(p))}}); !ok) return ok;
    const bool limited = counted(parent->resolved.share);
    const std::string folderKey = parent->resolved.share.path;
    if (!S_ISDIR(st.st_mode)) {
        const int64_t freed =
            limited ? FolderUsage::charge_entry(parent->dir.get(), parent->name.c_str(), st) : 0;
        if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0)
            return refuse(status_for_errno(errno), "cannot delete");
        if (limited) usage_.freed(folderKey, freed);
        locks_.drop_within(key);
        dead_->removed(key);
        e->respond(204);
        return {};
    }
    // A folder leaves its name at once; what it holds is removed on a worker.
    const std::string name = parent->name, hidden = hiddenName("delete-");
    if (::renameat(parent->dir.get(), name.c_str(), parent->dir.get(), hidden.c_str()) != 0)
        return refuse(status_for_errno(errno), "cannot delete");
    auto folder = std::make_shared<Fd>(std::move(parent->dir));
    auto work = [folder, name, hidden,
                 step = step_](const std::atomic<bool>& stop) -> Checked<int> {
        const int err = remove_tree_at(folder->get(), hidden, &stop, &step);
        if (err == 0) return 204;
        // What could not be removed goes back under its name.
        QByteArray text = "cannot delete";
        if (::renameat2(folder->get(), hidden.c_str(), folder->get(), name.c_str(),
                        RENAME_NOREPLACE) != 0)
            text += "; what remains is kept as " + QByteArray::fromStdString(hidden);
        return refuse(err == ECANCELED ? 503 : status_for_errno(err), text);
    };
    // What a folder held is not known without a walk: its folder is counted again.
    auto share = parent->resolved.share;
    auto pin = parent->resolved.pin;
    inBackground(
        e, {key}, false, std::move(work),
        [this, key, limited, share, pin, c](const Checked<int>& out) {
            if (limited) {
                usage_.stale(share.path);
                measureSoon(share, pin);
            }
            if (!out && c.kind == CallerKind::Guest) {
                // Another account's failed deletions are named per reason, not per try.
                noteRefusal(
                    refusalKey(c, "delete", share.name) + " " + QString::number(out.error().status),
                    "a deletion in " + QByteArray::fromStdString(share.name) +
                        " failed: " + out.error().text);
                return;
            }
            if (!out) {
                log_line("webdav: deleting " + key + " failed: " + out.error().text.toStdString());
                return;
            }
            locks_.drop_within(key);
            dead_->removed(key);
        });
    return {};
}

Checked<void> WebDavService::move(qhttp::Exchange* e, const Caller& c, const DavPath& p) {
    if (p.segments.size() < 2) return refuse(403, "a share cannot be moved");
    auto dest = destinationOf(*e);
    if (!dest) return std::unexpected(dest.error());
    if (dest->segments.size() < 2 || dest->segments.front() != p.segments.front())
        return refuse(403, "moves stay inside one share");
    if (p.rel() == dest->rel()) return refuse(403, "source and destination are the same");
    auto from = writableParent(c, p, 404, true);
    if (!from) return std::unexpected(from.error());
    if (auto ok = refuseKept(c, from->resolved, dest->rel(), true); !ok) return ok;
    struct stat st {};
    if (::fstatat(from->dir.get(), from->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(status_for_errno(errno), "source missing");
    const auto [toParent, toName] = split_last(dest->rel());
    auto dst = folderBeneath(from->resolved, toParent, 409);
    if (!dst) return std::unexpected(dst.error());
    struct stat dt {};
    const bool existed = ::fstatat(dst->get(), toName.c_str(), &dt, AT_SYMLINK_NOFOLLOW) == 0;
    if (S_ISDIR(st.st_mode) && path_within(keyOf(*dest), keyOf(p)))
        return refuse(403, "a folder cannot move into itself");
    if (auto ok = checkLocks(
            *e, c, p, {{keyOf(p), keyOf(*dest)}, {keyOf(parentOf(p)), keyOf(parentOf(*dest))}});
        !ok)
        return ok;
    // What the destination counts, with its properties, before it goes.
    const int64_t replaced = existed && !S_ISDIR(dt.st_mode)
                                 ? FolderUsage::charge_entry(dst->get(), toName.c_str(), dt)
                                 : 0;
    if (existed) {
        if (e->header("Overwrite").trimmed().toUpper() == "F")
            return refuse(412, "destination exists");
        if (S_ISDIR(dt.st_mode) || S_ISDIR(st.st_mode)) {
            if (int err = remove_tree_at(dst->get(), toName); err != 0)
                return refuse(status_for_errno(err), "cannot replace the destination");
        }
    }
    if (::renameat(from->dir.get(), from->name.c_str(), dst->get(), toName.c_str()) != 0) {
        int err = errno;
        return refuse(err == EINVAL ? 403 : status_for_errno(err), "cannot move");
    }
    // Within one folder a move adds nothing; what it replaced goes from the count.
    if (existed && counted(from->resolved.share)) {
        if (S_ISDIR(dt.st_mode) || S_ISDIR(st.st_mode)) {
            usage_.stale(from->resolved.share.path);
            measureSoon(from->resolved.share, from->resolved.pin);
        } else {
            usage_.freed(from->resolved.share.path, replaced);
        }
    }
    // Locks stay with the path they were taken on; stored properties move along.
    locks_.drop_within(keyOf(p));
    dead_->moved(keyOf(p), keyOf(*dest));
    e->respond(existed ? 204 : 201);
    return {};
}

// ---------------------------------------------------------------- listeners

WebDavListeners::WebDavListeners(WebDavService* service, quint16 port, QObject* parent)
    : QObject(parent), service_(service), port_(port) {
    auto* timer = new QTimer(this);
    timer->setInterval(3000);
    connect(timer, &QTimer::timeout, this, &WebDavListeners::rescan);
    timer->start();
    rescan();
}

WebDavListeners::~WebDavListeners() {
    for (auto* s : std::as_const(servers_)) s->close();
}

void WebDavListeners::rescan() {
    QList<QHostAddress> want = {QHostAddress(QHostAddress::LocalHost)};
    want += overlay_addresses(host_addresses());
    QStringList keys;
    for (const auto& a : want) keys << a.toString();
    for (auto it = servers_.begin(); it != servers_.end();) {
        if (!keys.contains(it.key())) {
            log_line("webdav: stopped listening on " + it.key().toStdString());
            it.value()->close();
            it.value()->deleteLater();
            it = servers_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& a : want) {
        const QString key = a.toString();
        if (servers_.contains(key)) continue;
        auto* s = new qhttp::Server(this);
        if (a.isLoopback()) {
            // Only this host's processes reach loopback, each checked by its owner: the
            // per-address cap guards against other devices.
            qhttp::Limits limits;
            limits.maxPerSource = 0;
            s->setLimits(limits);
        }
        s->setFreebind(true);
        s->setAdmission([this](const qhttp::Arrival& arrival) { return service_->admit(arrival); });
        s->setHandler([this](qhttp::Exchange* e) { service_->handle(e); });
        if (!s->listen(a, port_)) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            if (!failedLogged_.contains(key) || now - failedLogged_[key] > 60'000) {
                failedLogged_[key] = now;
                log_line("webdav: cannot listen on " + key.toStdString() + " port " +
                         std::to_string(port_) + ": " + s->errorString().toStdString());
            }
            delete s;
            continue;
        }
        failedLogged_.remove(key);
        log_line("webdav: listening on " + key.toStdString() + " port " + std::to_string(port_));
        servers_.insert(key, s);
    }
}

QList<QHostAddress> WebDavListeners::bound() const {
    QList<QHostAddress> out;
    for (const auto& k : servers_.keys()) out.append(QHostAddress(k));
    return out;
}

}  // namespace vq::core
