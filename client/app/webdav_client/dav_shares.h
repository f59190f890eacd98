#pragma once
// Other devices' WebDAV shares (TCP 9800): addressing, the list of shares a device
// offers, and creating folders and storing files in them.
//
// Listing: PROPFIND on the root with "Depth: 1" and no body. In a 207 answer every DAV:
// `href` that is exactly one segment long names a share, percent-decoded; any other
// status means no shares. Servers bind the DAV: namespace to whatever prefix they like
// (ours "D:", others "d:" or the default namespace), so hrefs are read as XML elements,
// not as text patterns.
//
// The two screens that list shares keep their own patience:
//
//   auto names = co_await remoteShares(lister, host);   // drives: 2 tries of 4 s + 6 s;
//                                                       // none: unreachable
//   auto target = co_await listShares(lister, host);    // backup target: 1 try of 5 s +
//                                                       // 10 s; "HTTP 403" on a refusal

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <expected>
#include <optional>

#include <qcoro/qcorotask.h>

#include "webdav_client/dav_http.h"

namespace vq::app::webdav {

inline constexpr DavLimits kDriveProbeLimits{4000, 6000};
inline constexpr DavLimits kTargetProbeLimits{5000, 10000};
inline constexpr int kDriveProbeAttempts = 2;

// "http://" + hostAuthority(host) + "/".
QString davRootUrl(const QString& host);
// "/" + each segment percent-encoded + ("/" for a folder).
QByteArray davTarget(const QStringList& segments, bool folder);

// The share names of a PROPFIND answer body, in document order. A DOCTYPE is refused
// (nothing listed); a body that breaks off keeps the names read before the break.
QStringList shareNamesFromListing(const QByteArray& body);

// One PROPFIND of a device's root.
struct RootListing {
    bool reached = false;  // false: no answer (error says why)
    int status = 0;
    QStringList names;  // of a 207
    QString error;
};

// How the screens ask a device for its shares; tests put in a fake.
class ShareLister {
  public:
    virtual ~ShareLister() = default;
    virtual QCoro::Task<RootListing> listRoot(QString host, DavLimits limits) = 0;
};

// The real thing, over davExchange.
class DavShareLister final : public ShareLister {
  public:
    QCoro::Task<RootListing> listRoot(QString host, DavLimits limits) override;
};

// The network-drive list's probe: two attempts; a non-207 answer is an empty list;
// none when both attempts failed.
QCoro::Task<std::optional<QStringList>> remoteShares(ShareLister& lister, QString host);
// The backup target dialog's probe: one attempt; a non-207 answer fails with
// "HTTP " + status, no answer with the error's text.
QCoro::Task<std::expected<QStringList, QString>> listShares(ShareLister& lister, QString host);

// MKCOL of a folder; the status does not matter (an existing folder is fine), so only
// whether the device answered is reported (the error text when not).
QCoro::Task<std::optional<QString>> makeFolder(QString host, QStringList segments,
                                               DavLimits limits);
// PUT of a local file, streamed; none when the device stored it (200, 201, 204, 207),
// else "HTTP " + status (+ ": " + the answer's trimmed text, when it has one) or the
// error's text.
QCoro::Task<std::optional<QString>> storeFile(QString host, QStringList segments, QString localPath,
                                              DavLimits limits);

}  // namespace vq::app::webdav
