#pragma once
// The folder-sharing server (WebDAV classes 1 and 2 on TCP 9800).
//
// Flow of one request:
//   1. The caller is decided from the socket alone (access.h): local processes by the
//      kernel's owner of their socket, overlay callers by address and the access
//      tables; overlay callers wait (503) until the app has handed over its tables.
//      Before its first byte is read, a connection of a guest takes one of its
//      account's slots (admit).
//   2. The target becomes path segments (dav_path.h); the first names the share.
//   3. The caller's right on that share: everything, one granted file, or nothing.
//   4. A change meets the write locks on what it touches (dav_locks.h): each must be
//      named in the If header by the principal that took it, else 423; an If header
//      that holds for no resource answers 412.
//   5. On a share with limits (one another account writes: a member folder, a room's
//      share, a folder shared with it), a guest's change of a kept path is refused
//      (403), and a change holds its bytes against the folder's quota and its disk's
//      floor (folder_usage.h): a guest's that would pass either is refused (507), the
//      body unread where its length says so already. Properties a guest sets are
//      bounded too: per resource, and, where they go to the property file, per account
//      (dead_props.h).
//   6. The method runs against the share's folder through openat2 beneath it, so no
//      path or link leads out. Uploads stream into a temporary file in the target's
//      folder and are renamed over the target at the end.
//
// Every step returns what it found or its refusal (qhttp::Checked); handle() answers
// every refusal in one place, and the body callbacks of PROPFIND and PUT through the
// same answer.
//
// Copies and folder deletions, which may take long, run on worker threads after their
// checks, and are answered when done; meanwhile other requests are served, and changes
// to the trees they work on answer 423. A copy is made under a hidden name and put in
// place at the end, so the destination is either untouched or whole: a client that
// leaves stops its copy, whose part is removed. A folder to delete first moves to a
// hidden name, so it vanishes at once; its removal finishes even if the client leaves,
// and on a failure (or when the server stops) what remains goes back under its name.
//
// Lives on the thread of the servers that call handle().
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "access.h"
#include "beneath.h"
#include "dav_locks.h"
#include "dead_props.h"
#include "folder_usage.h"
#include "qhttp/caller_slots.h"
#include "qhttp/server.h"
#include "repeat_log.h"
#include "shares.h"
#include "vq/common/caller_origin.h"
#include "vq/common/error.h"

namespace vq::core {

struct DavPath;
struct Share;

class WebDavService : public QObject {
    Q_OBJECT
  public:
    WebDavService(ShareRegistry& shares, AccessStore& access, QObject* parent = nullptr);
    // Stops the work in progress (see above) and waits for its threads.
    ~WebDavService() override;

    void handle(qhttp::Exchange* e);
    // Whether a new connection may be read at all, and the slot it then holds. A caller
    // with no right to any share is closed before its head, so it cannot hold
    // connections others need; overlay callers wait (503) until the tables arrive.
    // Guests hold slots counted across every listener: each account at most
    // kSlotsPerAccount, all guests together at most kGuestSlots of a listener's
    // connections, so the owner's devices always find some free (503 beyond).
    std::expected<qhttp::Ticket, qhttp::Refusal> admit(const qhttp::Arrival& a);
    static constexpr int kSlotsPerAccount = 64;
    static constexpr int kOwnerSlots = 64;
    static constexpr int kGuestSlots = qhttp::Limits{}.maxConnections - kOwnerSlots;

    // The uid owning a local caller's socket (the kernel's socket table by default).
    using OwnerLookup = std::function<Result<uid_t>(const qhttp::Arrival&)>;
    void setOwnerLookup(OwnerLookup f) { owner_ = std::move(f); }
    // Where properties go on file systems without user attributes (the app directory);
    // unset, such a file system refuses PROPPATCH.
    void setPropertyStore(const std::filesystem::path& file);
    // The lock table's clock (monotonic milliseconds), for tests.
    void setLockClock(LockTable::Clock clock) { locks_ = LockTable(std::move(clock)); }
    // Called on the worker with each entry's name (and the work's stop flag) before a
    // copy or deletion handles it: tests hold the work there to see what the server does
    // meanwhile.
    using WorkerStep = TreeStep;
    void setWorkerStep(WorkerStep f) { step_ = std::move(f); }
    // The clock of the folders' counts (monotonic milliseconds), for tests.
    void setUsageClock(FolderUsage::Clock clock) { usage_.set_clock(std::move(clock)); }
    // The clock of the refusals' log lines (monotonic milliseconds), for tests.
    void setLogClock(FolderUsage::Clock clock);
    static constexpr qint64 kRefusalLogMs = 30'000;
    // Walks the folders of the shares with limits whose count is due (the folder access
    // changed, or they were never counted): guests' changes there wait for it.
    void measureLimited();
    const FolderUsage& usage() const { return usage_; }

    enum class Right { None, ReadFile, Full };
    struct Resolved {
        Share share;
        std::shared_ptr<const SharePin> pin;
        Right right = Right::None;
        int root() const { return pin->fd.get(); }
    };
    // The folder that holds a change's target, and the target's name in it.
    struct Parent {
        Resolved resolved;
        Fd dir;
        std::string name;
    };

  private:
    // Who calls: decided from the socket alone.
    qhttp::Checked<Caller> identify(const qhttp::Arrival& a);
    // A refusal, logged at most every 30 s per address.
    qhttp::Refusal forbidden(const QHostAddress& peer, const QByteArray& why);
    // Logs a refusal at most every 30 s per key (a caller and a reason): the repeats
    // meanwhile are counted, and the count rides on the key's next line.
    void noteRefusal(const QString& key, const QByteArray& why);
    // The key of a guest's refusals for one reason.
    static QString refusalKey(const Caller& c, const char* reason, const std::string& share);
    // The Destination of a MOVE or COPY: a path of this server, or 502.
    static qhttp::Checked<DavPath> destinationOf(const qhttp::Exchange& e);
    Right rightOn(const Caller& c, const Share& s, const std::string& rel) const;
    // Share, folder descriptor and right for a path below the root.
    qhttp::Checked<Resolved> resolve(const Caller& c, const DavPath& p) const;
    // A folder of the share; `missing` (or what the error calls for) when it cannot be
    // opened.
    qhttp::Checked<Fd> folderBeneath(const Resolved& r, const std::string& rel, int missing) const;
    // For a change below a share: the caller's full right, no kept path of a guest's
    // (below the target too when `deep`: a deletion, a move, a copy's destination), and
    // the folder that holds the target.
    qhttp::Checked<Parent> writableParent(const Caller& c, const DavPath& p, int missing,
                                          bool deep);

    // The limits of a change's share (none for shares without).
    std::optional<FolderLimit> limitOf(const Share& s) const;
    // Whether the share's folder is counted: it has a quota (a floor alone needs no count).
    bool counted(const Share& s) const;
    // A guest's change of a kept path (below it too when `deep`): refused.
    qhttp::Checked<void> refuseKept(const Caller& c, const Resolved& r, const std::string& rel,
                                    bool deep);
    // The hold a change in `r` takes its bytes through: empty on a share without limits;
    // refused (503) for a guest while the folder has not been counted yet.
    qhttp::Checked<FolderUsage::Hold> holdIn(const Caller& c, const Resolved& r);
    // Takes `bytes` into the hold (the disk's free space is that of `fd`): the refusal
    // of a guest's change over the folder's bounds, logged.
    qhttp::Checked<void> take(const Caller& c, const Resolved& r, FolderUsage::Hold& hold,
                              int64_t bytes, int fd);
    // What a refusal of the folder's bounds says, and its log line (at most every 30 s
    // per account and reason).
    qhttp::Refusal overBounds(const Caller& c, const Resolved& r, FolderUsage::Verdict v,
                              const FolderLimit& limit);
    // Starts a walk of the share's folder when one is due.
    void measureSoon(const Share& s, std::shared_ptr<const SharePin> pin);
    // A guest's PROPPATCH that would pass the bounds of what properties take: none, or
    // the refusal (logged) and the hold its bytes take on a counted share.
    qhttp::Checked<FolderUsage::Hold> weighProperties(const Caller& c, const Resolved& r, int fd,
                                                      const DeadProps::Weight& w);

    // The methods: each answers its success itself (or hands the exchange to its body's
    // callbacks) and returns its refusal.
    qhttp::Checked<void> options(qhttp::Exchange* e);
    qhttp::Checked<void> propfind(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    qhttp::Checked<void> propfindWithBody(qhttp::Exchange* e, const Caller& c, const DavPath& p,
                                          const QByteArray& body);
    qhttp::Checked<void> get(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    qhttp::Checked<void> put(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    qhttp::Checked<void> mkcol(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    qhttp::Checked<void> remove(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    qhttp::Checked<void> move(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    qhttp::Checked<void> copy(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    qhttp::Checked<void> proppatch(qhttp::Exchange* e, const Caller& c, const DavPath& p,
                                   const QByteArray& body);
    qhttp::Checked<void> lock(qhttp::Exchange* e, const Caller& c, const DavPath& p,
                              const QByteArray& body);
    qhttp::Checked<void> unlock(qhttp::Exchange* e, const Caller& c, const DavPath& p);

    // What a change touches: `deep` paths with everything below them (a DELETE, the
    // source and target of a MOVE), `flat` ones alone (a PUT, the folder that gains or
    // loses a member). The If header must hold and name every lock met.
    struct Touches {
        std::vector<std::string> deep, flat;
    };
    qhttp::Checked<void> checkLocks(const qhttp::Exchange& e, const Caller& c, const DavPath& p,
                                    const Touches& t);
    // Runs `work` on a worker thread; `keys` take no changes until it ends. `done` runs
    // on this thread with the outcome (the status to answer, or the refusal) whether or
    // not the client is still there, and the client gets the outcome. `stopIfLeft`: the
    // client leaving sets the stop flag `work` is given.
    using Work = std::function<qhttp::Checked<int>(const std::atomic<bool>& stop)>;
    void inBackground(qhttp::Exchange* e, std::vector<std::string> keys, bool stopIfLeft, Work work,
                      std::function<void(const qhttp::Checked<int>&)> done);
    // The etag of a resource named by path, empty when there is none.
    std::string etagAt(const Caller& c, const DavPath& p) const;
    // Dead properties and locks of one resource in a PROPFIND answer.
    void addClassTwo(DavResource& r, int fd, const std::string& key, bool deadToo);

    ShareRegistry& shares_;
    AccessStore& access_;
    OwnerLookup owner_;
    LockTable locks_;
    std::unique_ptr<DeadProps> dead_ = std::make_unique<DeadProps>();
    // Refusals logged, by key.
    RepeatLog refusedLogged_{kRefusalLogMs};
    FolderUsage::Clock logClock_;
    // What the other end of a connection is does not change while it lasts: a device of
    // the tunnel, a process of this host and, if so, whose, or a stranger. Looked up once
    // per connection (the interfaces and the owner are asked of the kernel), not per
    // request.
    struct SocketOrigin {
        CallerOrigin who;
        std::optional<Result<uid_t>> owner;
    };
    const SocketOrigin& originOf(const qhttp::Arrival& a, const QHostAddress& peer);
    QHash<quint64, SocketOrigin> origins_;  // by connection number
    SocketOrigin unnumbered_;

    qhttp::CallerSlots slots_{kSlotsPerAccount, kGuestSlots};  // guests' connections

    // Work on worker threads: the trees each works on and its stop flag.
    struct TreeWork {
        std::vector<std::string> keys;
        std::shared_ptr<std::atomic<bool>> stop;
    };
    std::map<quint64, TreeWork> work_;
    quint64 lastWork_ = 0;
    WorkerStep step_;
    // What the folders with limits hold; their walks end early when the service goes.
    FolderUsage usage_;
    std::shared_ptr<std::atomic<bool>> walksStop_ = std::make_shared<std::atomic<bool>>(false);
    // The tables whose limited shares were last looked at (measureLimited).
    std::shared_ptr<const AccessTables> tablesSeen_;
    QThreadPool pool_;
};

// The share server's listeners: 127.0.0.1 and each overlay address of the host,
// rescanned every few seconds; never a wildcard.
class WebDavListeners : public QObject {
    Q_OBJECT
  public:
    WebDavListeners(WebDavService* service, quint16 port, QObject* parent = nullptr);
    ~WebDavListeners() override;
    // Binds what is missing and closes what went away.
    void rescan();
    QList<QHostAddress> bound() const;

  private:
    WebDavService* service_;
    quint16 port_;
    QMap<QString, qhttp::Server*> servers_;
    QMap<QString, qint64> failedLogged_;
};

}  // namespace vq::core
