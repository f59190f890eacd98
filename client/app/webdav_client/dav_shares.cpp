#include "webdav_client/dav_shares.h"

#include <QUrl>
#include <QXmlStreamReader>

#include "util/overlay_address.h"

namespace vq::app::webdav {

namespace {

constexpr qint64 kRefusalBytes = 4096;

// The share an href names: one segment between slashes, else nothing.
QString shareNameOf(const QString& rawHref) {
    const QString href = rawHref.trimmed();
    if (href.isEmpty() || href == u"/") return {};
    qsizetype begin = 0, end = href.size();
    while (begin < end && href[begin] == u'/') ++begin;
    while (end > begin && href[end - 1] == u'/') --end;
    const QString name = href.mid(begin, end - begin);
    if (name.isEmpty() || name.contains(u'/')) return {};
    return QUrl::fromPercentEncoding(name.toUtf8());
}

DavRequest propfindRoot(const QString& host) {
    DavRequest req;
    req.method = "PROPFIND";
    req.host = host;
    req.target = "/";
    req.headers = {{"Depth", "1"}};
    return req;
}

}  // namespace

QString davRootUrl(const QString& host) {
    return QStringLiteral("http://") + hostAuthority(host) + u'/';
}

QByteArray davTarget(const QStringList& segments, bool folder) {
    QByteArray out;
    for (const QString& s : segments) out += '/' + QUrl::toPercentEncoding(s);
    if (folder || out.isEmpty()) out += '/';
    return out;
}

QStringList shareNamesFromListing(const QByteArray& body) {
    QStringList names;
    QXmlStreamReader xml(body);
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        // A DOCTYPE could declare entities; no WebDAV server needs one.
        if (token == QXmlStreamReader::DTD) return {};
        if (token != QXmlStreamReader::StartElement) continue;
        if (xml.namespaceUri() != u"DAV:" || xml.name() != u"href") continue;
        const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements);
        if (xml.hasError()) break;
        const QString name = shareNameOf(text);
        if (!name.isEmpty()) names.append(name);
    }
    return names;
}

QCoro::Task<RootListing> DavShareLister::listRoot(QString host, DavLimits limits) {
    auto davExchangeTask = davExchange(propfindRoot(host), limits);
    const DavAnswer a = co_await std::move(davExchangeTask);
    RootListing out;
    out.reached = a.reached();
    out.status = a.status;
    out.error = a.error;
    if (a.status == 207) out.names = shareNamesFromListing(a.body);
    co_return out;
}

QCoro::Task<std::optional<QStringList>> remoteShares(ShareLister& lister, QString host) {
    for (int attempt = 0; attempt < kDriveProbeAttempts; ++attempt) {
        const RootListing l = co_await lister.listRoot(host, kDriveProbeLimits);
        if (!l.reached) continue;
        co_return l.status == 207 ? l.names : QStringList();
    }
    co_return std::nullopt;
}

QCoro::Task<std::expected<QStringList, QString>> listShares(ShareLister& lister, QString host) {
    const RootListing l = co_await lister.listRoot(host, kTargetProbeLimits);
    if (!l.reached) co_return std::unexpected(l.error);
    if (l.status != 207)
        co_return std::unexpected(QStringLiteral("HTTP ") + QString::number(l.status));
    co_return l.names;
}

QCoro::Task<std::optional<QString>> makeFolder(QString host, QStringList segments,
                                               DavLimits limits) {
    DavRequest req;
    req.method = "MKCOL";
    req.host = host;
    req.target = davTarget(segments, true);
    auto davExchangeTask = davExchange(std::move(req), limits);
    const DavAnswer a = co_await std::move(davExchangeTask);
    if (!a.reached()) co_return a.error;
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> storeFile(QString host, QStringList segments, QString localPath,
                                              DavLimits limits) {
    DavRequest req;
    req.method = "PUT";
    req.host = host;
    req.target = davTarget(segments, false);
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.bodyFile = localPath;
    // Only a refusal's words are kept, and a few of them are enough.
    req.maxAnswerBytes = kRefusalBytes;
    auto davExchangeTask = davExchange(std::move(req), limits);
    const DavAnswer a = co_await std::move(davExchangeTask);
    if (!a.reached()) co_return a.error;
    for (int ok : {200, 201, 204, 207})
        if (a.status == ok) co_return std::nullopt;
    QString out = QStringLiteral("HTTP ") + QString::number(a.status);
    const QString words = QString::fromUtf8(a.body).trimmed();
    if (!words.isEmpty()) out += QStringLiteral(": ") + words;
    co_return out;
}

}  // namespace vq::app::webdav
