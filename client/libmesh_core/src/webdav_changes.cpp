// The share server's class 2 methods and COPY: locks and the If header, properties
// clients set, and copies of files and folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <QPointer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "core_log.h"
#include "dav_xml.h"
#include "propfind.h"
#include "vq/common/hex.h"
#include "webdav_common.h"
#include "webdav_server.h"

namespace vq::core {

using namespace dav;

namespace {

// Folders deeper than this are not copied: a bound on descriptors held at once.
constexpr int kCopyDepthMax = 64;

std::string_view headerView(const QByteArray& b) {
    return {b.constData(), size_t(b.size())};
}

// Who a lock belongs to: this device's owner (on this host or another own device), one
// guest account, or, for a guest without one, its address.
std::string principalOf(const Caller& c) {
    if (c.kind == CallerKind::Guest)
        return c.account ? "guest:" + std::to_string(*c.account) : "address:" + c.address;
    return kOwnerPrincipal;
}

int copyBytes(int from, int to) {
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return errno;
        break;
    }
    // Not between these file systems: through a buffer.
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(to, buf + off, size_t(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            off += w;
        }
    }
}

// What one copy carries through its walk.
struct CopyRun {
    const std::atomic<bool>& stop;
    const WebDavService::WorkerStep& step;
    // The destination's bounds: each file and folder is held before it is made; refused
    // with EDQUOT (the quota) or ENOSPC (the disk's floor).
    std::function<int(int64_t bytes, int dir)> hold = {};
    // The folder the copy started, never walked into (a destination reached through a
    // link into the source).
    dev_t madeDev = 0;
    ino_t madeIno = 0;
};

// Copies the open file or folder `from` to `name` in `dir`, with its stored properties;
// a folder with what it holds when `deep`. Links and special files inside are left
// out: a copy never follows a link. 0 or an errno (ECANCELED once stopped).
int copyTree(int from, const struct stat& st, int dir, const std::string& name, bool deep,
             int level, CopyRun& run) {
    if (run.step) run.step(name, run.stop);
    if (run.stop.load()) return ECANCELED;
    // What the copy makes counts as the source does, its properties (copied along) too.
    if (run.hold && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        if (int err = run.hold(
                (S_ISREG(st.st_mode) ? FolderUsage::charge(st.st_size) : FolderUsage::kBlock) +
                    FolderUsage::charge_properties(DeadProps::attribute_bytes(from)),
                dir))
            return err;
    if (S_ISREG(st.st_mode)) {
        Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        st.st_mode & 0777));
        if (!out) return errno;
        DeadProps::copy_attributes(from, out.get());
        return copyBytes(from, out.get());
    }
    if (!S_ISDIR(st.st_mode)) return 0;
    if (level > kCopyDepthMax) return ELOOP;
    if (::mkdirat(dir, name.c_str(), (st.st_mode & 0777) | 0700) != 0) return errno;
    Fd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) return errno;
    DeadProps::copy_attributes(from, made.get());
    if (level == 0) {
        struct stat ms {};
        if (::fstat(made.get(), &ms) == 0) {
            run.madeDev = ms.st_dev;
            run.madeIno = ms.st_ino;
        }
    }
    if (!deep) return 0;
    Fd listing(::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!d) return errno;
    listing.release();
    int err = 0;
    while (dirent* de = ::readdir(d)) {
        const std::string child = de->d_name;
        if (child == "." || child == ".." || child.rfind(kUploadPrefix, 0) == 0) continue;
        struct stat cs {};
        if (::fstatat(::dirfd(d), child.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(cs.st_mode) && !S_ISDIR(cs.st_mode)) continue;
        if (cs.st_dev == run.madeDev && cs.st_ino == run.madeIno) continue;
        Fd in(::openat(::dirfd(d), child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!in) {
            err = errno;
            break;
        }
        if ((err = copyTree(in.get(), cs, made.get(), child, true, level + 1, run))) break;
    }
    ::closedir(d);
    return err;
}

}  // namespace

std::string dav::hiddenName(const char* what) {
    std::array<uint8_t, 8> rnd{};
    randombytes_buf(rnd.data(), rnd.size());
    return kUploadPrefix + std::string(what) + to_hex(std::span<const uint8_t>(rnd));
}

QByteArray dav::bytesText(int64_t n) {
    constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    if (n >= kGiB && n % kGiB == 0) return QByteArray::number(n / kGiB) + " GiB";
    if (n >= kMiB && n % kMiB == 0) return QByteArray::number(n / kMiB) + " MiB";
    if (n >= kKiB && n % kKiB == 0) return QByteArray::number(n / kKiB) + " KiB";
    return QByteArray::number(n) + " bytes";
}

Refusal dav::quotaRefusal(const FolderLimit& limit) {
    return {507, "insufficient storage: this folder holds at most " + bytesText(limit.quota) +
                     "; delete something first"};
}

Refusal dav::floorRefusal(const FolderLimit& limit) {
    return {507, "insufficient storage: the host keeps " + bytesText(limit.min_free) +
                     " of its disk free"};
}

void dav::readSmallBody(qhttp::Exchange* e, QObject* context,
                        std::function<Checked<void>(qhttp::Exchange*, const QByteArray&)> then) {
    if (!e->head().hasBody()) {
        if (auto done = then(e, {}); !done) answer(e, done.error());
        return;
    }
    if (e->head().contentLength && *e->head().contentLength > quint64(kSmallBodyMax)) {
        answer(e, {413, "body too large"});
        return;
    }
    auto* body = new QByteArray;
    QPointer<qhttp::Exchange> ex(e);
    QObject::connect(e, &QObject::destroyed, [body] { delete body; });
    QObject::connect(e, &qhttp::Exchange::bodyReadyRead, context, [ex, body] {
        if (!ex || ex->responseStarted()) return;
        *body += ex->readBody();
        if (body->size() > kSmallBodyMax) answer(ex, {413, "body too large"});
    });
    QObject::connect(e, &qhttp::Exchange::bodyEnded, context, [ex, body, then] {
        if (!ex || ex->responseStarted()) return;
        *body += ex->readBody();
        if (auto done = then(ex, *body); !done) answer(ex, done.error());
    });
    e->acceptBody();
}

void WebDavService::setPropertyStore(const std::filesystem::path& file) {
    dead_ = std::make_unique<DeadProps>(file);
}

std::string WebDavService::etagAt(const Caller& c, const DavPath& p) const {
    if (p.is_root()) return {};
    auto r = resolve(c, p);
    if (!r) return {};
    Fd f = open_beneath(r->root(), p.rel(), O_PATH);
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0) return {};
    return etagOf(st);
}

void WebDavService::addClassTwo(DavResource& r, int fd, const std::string& key, bool deadToo) {
    r.locks = locks_.on(key);
    if (deadToo && fd >= 0) r.dead = dead_->all(fd, key);
}

Checked<void> WebDavService::checkLocks(const qhttp::Exchange& e, const Caller& c, const DavPath& p,
                                        const Touches& t) {
    for (const auto& [id, w] : work_)
        for (const auto& busy : w.keys) {
            for (const auto& k : t.deep)
                if (path_within(k, busy) || path_within(busy, k))
                    return refuse(423, "a copy or deletion is still working there");
            for (const auto& k : t.flat)
                if (path_within(k, busy))
                    return refuse(423, "a copy or deletion is still working there");
        }
    std::vector<std::string> submitted;
    if (const QByteArray header = e.header("If"); !header.isEmpty()) {
        auto lists = parse_if_header(headerView(header));
        if (!lists) return refuse(400, "malformed If header");
        bool holds = false;
        for (const auto& list : *lists) {
            DavPath target = p;
            if (!list.tag.empty()) {
                auto tagged = parse_destination(list.tag);
                if (!tagged) continue;  // about a resource we cannot name: it cannot hold
                target = std::move(tagged->path);
            }
            const std::string key = keyOf(target);
            std::optional<std::string> etag;
            bool all = true;
            for (const auto& cond : list.conditions) {
                bool v = false;
                if (cond.etag) {
                    if (!etag) etag = etagAt(c, target);
                    v = !etag->empty() && *etag == cond.value;
                } else {
                    for (const auto& l : locks_.on(key)) v = v || l.token == cond.value;
                }
                all = all && (cond.negated ? !v : v);
            }
            holds = holds || all;
            for (const auto& cond : list.conditions)
                if (!cond.etag && !cond.negated) submitted.push_back(cond.value);
        }
        if (!holds) return refuse(412, "the If header holds for no resource");
    }
    const std::string me = principalOf(c);
    auto named = [&](const DavLock& l) {
        return l.principal == me &&
               std::find(submitted.begin(), submitted.end(), l.token) != submitted.end();
    };
    std::vector<DavLock> met;
    for (const auto& k : t.deep)
        for (auto& l : locks_.within(k)) met.push_back(std::move(l));
    for (const auto& k : t.flat)
        for (auto& l : locks_.on(k)) met.push_back(std::move(l));
    // Every exclusive lock must be named; of shared ones, one is enough.
    bool shared = false, sharedNamed = false;
    for (const auto& l : met) {
        if (l.exclusive) {
            if (!named(l)) return refuse(423, "locked");
        } else {
            shared = true;
            sharedNamed = sharedNamed || named(l);
        }
    }
    if (shared && !sharedNamed) return refuse(423, "locked");
    return {};
}

Checked<void> WebDavService::copy(qhttp::Exchange* e, const Caller& c, const DavPath& p) {
    if (p.is_root()) return refuse(403, "the root cannot be copied");
    auto dest = destinationOf(*e);
    if (!dest) return std::unexpected(dest.error());
    if (dest->segments.size() < 2) return refuse(403, "a copy goes inside a share");
    const QByteArray depth = e->header("Depth").trimmed().toLower();
    if (!depth.isEmpty() && depth != "0" && depth != "infinity")
        return refuse(400, "Depth is 0 or infinity");
    auto src = resolve(c, p);
    if (!src) return std::unexpected(src.error());
    Fd from = open_beneath(src->root(), p.rel(), O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!from || ::fstat(from.get(), &st) != 0)
        return refuse(status_for_errno(errno), "source missing");
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refuse(403, "not a regular file");
    if (S_ISDIR(st.st_mode) && src->right != Right::Full) return refuse(403, "forbidden");
    const std::string from_key = keyOf(p), to_key = keyOf(*dest);
    if (from_key == to_key) return refuse(403, "source and destination are the same");
    if (S_ISDIR(st.st_mode) && path_within(to_key, from_key))
        return refuse(403, "a folder cannot be copied into itself");
    auto to = writableParent(c, *dest, 409, true);
    if (!to) return std::unexpected(to.error());
    struct stat dt {};
    const bool existed = ::fstatat(to->dir.get(), to->name.c_str(), &dt, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && e->header("Overwrite").trimmed().toUpper() == "F")
        return refuse(412, "destination exists");
    if (auto ok = checkLocks(*e, c, p, {{to_key}, {keyOf(parentOf(*dest))}}); !ok) return ok;
    // The destination's bounds: the copy holds what it makes as it goes (its worker
    // shares the hold), and what it replaced leaves the count when it is in place.
    auto held = holdIn(c, to->resolved);
    if (!held) return std::unexpected(held.error());
    auto hold = std::make_shared<FolderUsage::Hold>(std::move(*held));
    const FolderLimit limit = hold->limit();
    // Made under a hidden name beside the destination and put in place when whole: a
    // stopped or failed copy leaves the destination as it was.
    auto source = std::make_shared<Fd>(std::move(from));
    auto folder = std::make_shared<Fd>(std::move(to->dir));
    const std::string name = to->name, part = hiddenName("copy-");
    const bool deep = depth != "0", overwrite = e->header("Overwrite").trimmed().toUpper() != "F";
    auto work = [source, folder, st, name, part, deep, overwrite, hold, limit,
                 step = step_](const std::atomic<bool>& stop) -> Checked<int> {
        CopyRun run{stop, step};
        if (*hold)
            run.hold = [hold](int64_t bytes, int dir) {
                switch (hold->take(bytes, dir)) {
                    case FolderUsage::Verdict::ok:
                        return 0;
                    case FolderUsage::Verdict::low_disk:
                        return ENOSPC;
                    case FolderUsage::Verdict::over_quota:
                    case FolderUsage::Verdict::unmeasured:
                        break;
                }
                return EDQUOT;
            };
        const int dir = folder->get();
        int err = copyTree(source->get(), st, dir, part, deep, 0, run);
        if (err == 0 && ::renameat2(dir, part.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0)
            return 201;
        if (err == 0 && errno == EEXIST && overwrite &&
            ::renameat2(dir, part.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
            // The part now holds what the destination was.
            remove_tree_at(dir, part);
            return 204;
        }
        if (err == 0) err = errno;
        remove_tree_at(dir, part);
        if (err == EEXIST) return refuse(412, "destination exists");
        if (err == ECANCELED) return refuse(500, "copy stopped");
        if (*hold && err == EDQUOT) return std::unexpected(quotaRefusal(limit));
        if (*hold && err == ENOSPC && limit.min_free > 0)
            return std::unexpected(floorRefusal(limit));
        return refuse(err == ENOSPC || err == EDQUOT ? 507 : status_for_errno(err), "copy failed");
    };
    // What the destination held, when it is replaced: a file's count, or a folder's
    // (unknown: the folder is counted again).
    const bool replacesFolder = existed && S_ISDIR(dt.st_mode);
    const int64_t replaced = existed && !replacesFolder
                                 ? FolderUsage::charge_entry(folder->get(), name.c_str(), dt)
                                 : int64_t(0);
    auto toShare = to->resolved.share;
    auto toPin = to->resolved.pin;
    const bool guest = c.kind == CallerKind::Guest;
    const DeadProps::Setter by = guest ? c.account.value_or(0) : DeadProps::Setter();
    inBackground(
        e, {from_key, to_key}, true, std::move(work),
        [this, from_key, to_key, hold, replaced, replacesFolder, toShare, toPin, c, guest,
         by](const Checked<int>& out) {
            // Another account's copies that fail (over the folder's bounds, stopped, or
            // for any other reason) are named per reason, not per try.
            if (!out && guest) {
                noteRefusal(
                    refusalKey(c, "copy", toShare.name) + " " + QString::number(out.error().status),
                    "a copy into " + QByteArray::fromStdString(toShare.name) +
                        " did not complete: " + out.error().text);
                *hold = FolderUsage::Hold();
                return;
            }
            if (*hold) {
                if (out) {
                    hold->land(hold->held() - (*out == 204 ? replaced : 0));
                    if (*out == 204 && replacesFolder) {
                        usage_.stale(toShare.path);
                        measureSoon(toShare, toPin);
                    }
                }
                *hold = FolderUsage::Hold();
            }
            if (!out) {
                log_line("webdav: a copy to " + to_key + " did not complete (" +
                         out.error().text.toStdString() + "); the destination is as it was");
                return;
            }
            if (*out == 204) dead_->removed(to_key);
            if (const int left = dead_->copied(from_key, to_key, by); left > 0)
                noteRefusal(refusalKey(c, "properties", toShare.name),
                            "properties the account keeps on this host would pass " +
                                bytesText(DeadProps::kPerAccount) + ": " +
                                QByteArray::number(left) + " not copied");
        });
    return {};
}

void WebDavService::inBackground(qhttp::Exchange* e, std::vector<std::string> keys, bool stopIfLeft,
                                 Work work, std::function<void(const Checked<int>&)> done) {
    const quint64 id = ++lastWork_;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    work_[id] = {std::move(keys), stop};
    if (stopIfLeft) connect(e, &qhttp::Exchange::clientLeft, this, [stop] { stop->store(true); });
    QPointer<qhttp::Exchange> ex(e);
    pool_.start([this, id, stop, ex, work = std::move(work), done = std::move(done)] {
        Checked<int> out = work(*stop);
        // Back on the service's thread; dropped unread if the service is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, id, ex, done, out = std::move(out)] {
                work_.erase(id);
                done(out);
                if (!ex || ex->responseStarted()) return;
                if (out)
                    ex->respond(*out);
                else
                    answer(ex, out.error());
            },
            Qt::QueuedConnection);
    });
}

Checked<void> WebDavService::proppatch(qhttp::Exchange* e, const Caller& c, const DavPath& p,
                                       const QByteArray& body) {
    if (p.is_root()) return refuse(403, "the root has no properties to set");
    auto r = resolve(c, p);
    if (!r) return std::unexpected(r.error());
    if (r->right != Right::Full) return refuse(403, "forbidden");
    if (auto ok = refuseKept(c, *r, p.rel(), false); !ok) return ok;
    auto updates = parse_proppatch(body);
    if (!updates) return refuse(400, "bad PROPPATCH body: " + updates.error().toUtf8());
    Fd f = open_beneath(r->root(), p.rel(), O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!f || ::fstat(f.get(), &st) != 0) return refuse(status_for_errno(errno), "cannot open");
    if (auto ok = checkLocks(*e, c, p, {{}, {keyOf(p)}}); !ok) return ok;

    // All or nothing: a property we keep ourselves refuses the whole update; a failure
    // midway puts back what was already changed.
    std::vector<std::pair<PropName, int>> results;
    bool failed = false;
    for (const auto& u : *updates) {
        const bool live = is_live_property(u.name);
        results.emplace_back(u.name, live ? 403 : 200);
        failed = failed || live;
    }
    const std::string key = keyOf(p);
    // What the properties would take: a guest's change past their bounds sets nothing,
    // each property it sets answered 507 with the reason.
    const DeadProps::Setter by =
        c.kind == CallerKind::Guest ? c.account.value_or(0) : DeadProps::Setter();
    FolderUsage::Hold hold;
    int64_t grows = 0;
    QByteArray why;
    if (!failed) {
        const DeadProps::Weight w = dead_->weigh(f.get(), key, *updates, by);
        if (!w.in_file)
            grows =
                FolderUsage::charge_properties(w.after) - FolderUsage::charge_properties(w.before);
        auto held = weighProperties(c, *r, f.get(), w);
        // Not yet counted: asked again later, like any change there.
        if (!held && held.error().status != 507) return std::unexpected(held.error());
        if (held) {
            hold = std::move(*held);
        } else {
            why = held.error().text;
            for (size_t i = 0; i < updates->size(); ++i)
                if (!(*updates)[i].remove) results[i].second = 507;
            failed = true;
        }
    }
    if (!failed) {
        std::vector<std::pair<PropName, std::optional<QByteArray>>> undo;
        for (size_t i = 0; i < updates->size(); ++i) {
            const auto& u = (*updates)[i];
            auto before = dead_->get(f.get(), key, u.name);
            const int err = u.remove ? dead_->remove(f.get(), key, u.name)
                                     : dead_->set(f.get(), key, u.name, u.value, by);
            if (err != 0) {
                results[i].second = err == ENOSPC || err == E2BIG || err == EDQUOT ? 507
                                    : err == ENOTSUP || err == ENAMETOOLONG        ? 403
                                                                                   : 500;
                failed = true;
                break;
            }
            undo.emplace_back(u.name, std::move(before));
        }
        // What is put back counts as this caller's.
        if (failed)
            for (auto it = undo.rbegin(); it != undo.rend(); ++it)
                it->second ? dead_->set(f.get(), key, it->first, *it->second, by)
                           : dead_->remove(f.get(), key, it->first);
        else
            hold.land(grows);
    }
    if (failed)
        for (auto& [name, status] : results)
            if (status == 200) status = 424;
    e->respond(207, proppatch_answer(p.href(S_ISDIR(st.st_mode)), results, why),
               "application/xml; charset=utf-8");
    return {};
}

Checked<FolderUsage::Hold> WebDavService::weighProperties(const Caller& c, const Resolved& r,
                                                          int fd, const DeadProps::Weight& w) {
    const bool guest = c.kind == CallerKind::Guest;
    if (guest && w.after > w.before && w.after > DeadProps::kPerResource) {
        noteRefusal(refusalKey(c, "properties", r.share.name),
                    "properties of one resource in " + QByteArray::fromStdString(r.share.name) +
                        " would pass " + bytesText(DeadProps::kPerResource));
        return refuse(507, "insufficient storage: a file or folder keeps at most " +
                               bytesText(DeadProps::kPerResource) + " of properties");
    }
    if (w.in_file) {
        if (guest && w.by_after > w.by_before && w.by_after > DeadProps::kPerAccount) {
            noteRefusal(refusalKey(c, "properties", "on this host"),
                        "properties the account keeps on this host would pass " +
                            bytesText(DeadProps::kPerAccount));
            return refuse(507,
                          "insufficient storage: the properties your account keeps on "
                          "this host take at most " +
                              bytesText(DeadProps::kPerAccount));
        }
        return FolderUsage::Hold();
    }
    // In attributes they are part of the share's folder: its bounds hold them.
    auto hold = holdIn(c, r);
    if (!hold) return std::unexpected(hold.error());
    const int64_t more =
        FolderUsage::charge_properties(w.after) - FolderUsage::charge_properties(w.before);
    if (more > 0)
        if (auto ok = take(c, r, *hold, more, fd); !ok) return std::unexpected(ok.error());
    return hold;
}

Checked<void> WebDavService::lock(qhttp::Exchange* e, const Caller& c, const DavPath& p,
                                  const QByteArray& body) {
    if (p.is_root()) return refuse(403, "the root cannot be locked");
    auto r = resolve(c, p);
    if (!r) return std::unexpected(r.error());
    if (r->right != Right::Full) return refuse(403, "forbidden");
    const std::string key = keyOf(p), me = principalOf(c);
    const int64_t timeout = LockTable::timeout_from(headerView(e->header("Timeout")));
    const QByteArray xml = "application/xml; charset=utf-8";

    if (body.trimmed().isEmpty()) {
        // A refresh names its lock in the If header.
        auto lists = parse_if_header(headerView(e->header("If")));
        if (!lists) return refuse(400, "a refresh names its lock in the If header");
        for (const auto& list : *lists)
            for (const auto& cond : list.conditions) {
                if (cond.etag || cond.negated) continue;
                if (auto l = locks_.refresh(cond.value, key, me, timeout)) {
                    e->respond(200, lock_answer(*l), xml);
                    return {};
                }
            }
        return refuse(412, "no lock of yours to refresh here");
    }
    auto info = parse_lockinfo(body);
    if (!info) return refuse(400, "bad LOCK body: " + info.error().toUtf8());
    const QByteArray depth = e->header("Depth").trimmed().toLower();
    if (!depth.isEmpty() && depth != "0" && depth != "infinity")
        return refuse(400, "Depth is 0 or infinity");

    // Locking a name that is not there yet makes an empty file, as editors expect.
    Fd target = open_beneath(r->root(), p.rel(), O_PATH);
    struct stat st {};
    std::optional<Parent> parent;
    FolderUsage::Hold hold;
    if (!target) {
        if (errno != ENOENT || p.segments.size() < 2)
            return refuse(status_for_errno(errno), "cannot open");
        auto made = writableParent(c, p, 409, false);
        if (!made) return std::unexpected(made.error());
        parent = std::move(*made);
        if (auto ok = checkLocks(*e, c, p, {{}, {keyOf(parentOf(p))}}); !ok) return ok;
        // The empty file the lock makes takes a name in the folder.
        auto held = holdIn(c, parent->resolved);
        if (!held) return std::unexpected(held.error());
        hold = std::move(*held);
        if (auto ok = take(c, parent->resolved, hold, FolderUsage::kBlock, parent->dir.get()); !ok)
            return ok;
    } else {
        if (::fstat(target.get(), &st) != 0) return refuse(status_for_errno(errno), "cannot open");
        if (auto ok = checkLocks(*e, c, p, {}); !ok) return ok;
    }
    const bool dir = target && S_ISDIR(st.st_mode);
    DavLock wanted;
    wanted.path = key;
    wanted.href = p.href(dir);
    wanted.exclusive = info->exclusive;
    wanted.deep = dir && depth != "0";
    wanted.owner = info->owner.toStdString();
    wanted.principal = me;
    wanted.timeout_s = timeout;
    auto got = locks_.lock(std::move(wanted));
    if (!got) {
        switch (got.error()) {
            case LockTable::LockError::Conflict:
                return refuse(423, "locked");
            case LockTable::LockError::TooManyOfYours:
                return refuse(503, "too many locks held by this account", {{"Retry-After", "60"}});
            case LockTable::LockError::Full:
                break;
        }
        return refuse(503, "too many locks", {{"Retry-After", "60"}});
    }
    if (parent) {
        Fd made(::openat(parent->dir.get(), parent->name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!made) {
            const int err = errno;
            locks_.unlock(got->token, key, me);
            return refuse(err == EEXIST ? 409 : status_for_errno(err), "cannot create the file");
        }
        hold.land(FolderUsage::kBlock);
    }
    e->respond(parent ? 201 : 200, lock_answer(*got), xml,
               {{"Lock-Token", "<" + QByteArray::fromStdString(got->token) + ">"}});
    return {};
}

Checked<void> WebDavService::unlock(qhttp::Exchange* e, const Caller& c, const DavPath& p) {
    if (p.is_root()) return refuse(409, "the root holds no lock");
    auto r = resolve(c, p);
    if (!r) return std::unexpected(r.error());
    if (r->right != Right::Full) return refuse(403, "forbidden");
    const QByteArray header = e->header("Lock-Token").trimmed();
    if (header.size() < 3 || !header.startsWith('<') || !header.endsWith('>'))
        return refuse(400, "Lock-Token missing");
    const std::string token = header.mid(1, header.size() - 2).toStdString();
    // The owner may end anyone's lock in the owner's shares: a guest cannot keep the
    // owner from a folder by locking and refreshing it.
    std::string broken;
    switch (locks_.unlock(token, keyOf(p), principalOf(c), &broken)) {
        case LockTable::UnlockResult::Done:
            if (!broken.empty())
                log_line("webdav: the owner ended a lock of " + broken + " on " + keyOf(p));
            e->respond(204);
            return {};
        case LockTable::UnlockResult::NotYours:
            return refuse(403, "the lock is someone else's");
        case LockTable::UnlockResult::NotFound:
            break;
    }
    return refuse(409, "no such lock on this resource");
}

}  // namespace vq::core
