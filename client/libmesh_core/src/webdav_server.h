#pragma once
// The folder-sharing server (WebDAV class 1 on TCP 9800).
//
// Flow of one request:
//   1. The caller is decided from the socket alone (access.h): local processes by the
//      kernel's owner of their socket, overlay callers by address and the access
//      tables; overlay callers wait (503) until the app has handed over its tables.
//   2. The target becomes path segments (dav_path.h); the first names the share.
//   3. The caller's right on that share: everything, one granted file, or nothing.
//   4. The method runs against the share's folder through openat2 beneath it, so no
//      path or link leads out. Uploads stream into a temporary file in the target's
//      folder and are renamed over the target at the end.
//
// Lives on the thread of the servers that call handle().
#include <QHostAddress>
#include <QMap>
#include <QObject>

#include <functional>
#include <optional>

#include "access.h"
#include "beneath.h"
#include "shares.h"
#include "vq/common/error.h"

namespace qhttp {
class Exchange;
class Server;
}  // namespace qhttp

namespace vq::core {

struct DavPath;
struct Share;

class WebDavService : public QObject {
    Q_OBJECT
  public:
    WebDavService(ShareRegistry& shares, AccessStore& access, QObject* parent = nullptr);

    void handle(qhttp::Exchange* e);

    // The uid owning a local caller's socket (the kernel's socket table by default).
    using OwnerLookup = std::function<Result<uid_t>(const qhttp::Exchange&)>;
    void setOwnerLookup(OwnerLookup f) { owner_ = std::move(f); }
    // Whether an address is this host's (the kernel's interface list by default).
    using LocalCheck = std::function<bool(const QHostAddress&)>;
    void setLocalCheck(LocalCheck f) { isLocal_ = std::move(f); }

  private:
    enum class Right { None, ReadFile, Full };
    struct Resolved;

    // Fills `caller` or answers the exchange; false when answered.
    bool identify(qhttp::Exchange* e, Caller* caller);
    Right rightOn(const Caller& c, const Share& s, const std::string& rel) const;
    // Share, folder descriptor and right for a path below the root; answers on failure.
    bool resolve(qhttp::Exchange* e, const Caller& c, const DavPath& p, Resolved* out);
    // A folder of the share; answers `missing` (or what the error calls for) when it
    // cannot be opened.
    Fd folderBeneath(qhttp::Exchange* e, const Resolved& r, const std::string& rel, int missing);
    // For a change below a share: the caller's full right and the folder that holds the
    // target (its name in `name`). Answers and returns false on failure.
    bool writableParent(qhttp::Exchange* e, const Caller& c, const DavPath& p, int missing,
                        Resolved* r, Fd* dir, std::string* name);

    void options(qhttp::Exchange* e);
    void propfind(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    void propfindWithBody(qhttp::Exchange* e, const Caller& c, const DavPath& p,
                          const QByteArray& body);
    void get(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    void put(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    void mkcol(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    void remove(qhttp::Exchange* e, const Caller& c, const DavPath& p);
    void move(qhttp::Exchange* e, const Caller& c, const DavPath& p);

    ShareRegistry& shares_;
    AccessStore& access_;
    OwnerLookup owner_;
    LocalCheck isLocal_;
    QMap<QString, qint64> refusedLogged_;  // caller address -> when last logged (ms)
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
