#pragma once
// Fetching link previews without letting a posted link reach into this device or its
// networks. Every link is resolved first; loopback, unspecified, link-local, private,
// shared (100.64/10, which holds the mesh), unique-local, multicast and broadcast
// addresses (and their IPv4-mapped forms) are refused; the connection goes to the one
// checked address (no second lookup; TLS is verified against the link's host), without
// proxy or cookies. Redirects are followed by hand (at most 3, each checked again, http
// and https only). A page is read up to its byte cap, a picture up to 2 MiB and decoded
// with an allocation limit.
//
//   auto cache = std::make_shared<LinkPreviewCache>();   // one for the app's panes
//   const LinkPreviewEntry* e = cache->request(url);   // starts one fetch per URL per run
//   connect(&cache, &LinkPreviewCache::changed, ...);  // e->done, e->meta, e->image

#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/chat/cards/link_meta.h"

namespace vq::chat::cards {

// Whether a fetch may connect to the address. Loopback is allowed only when asked (tests).
bool addressAllowed(const QHostAddress& address, bool allowLoopback = false);

// Name lookup; the system's by default.
class HostResolver {
  public:
    virtual ~HostResolver() = default;
    virtual QCoro::Task<QList<QHostAddress>> resolve(QString host) = 0;
};
std::shared_ptr<HostResolver> systemResolver();

struct FetchLimits {
    int connectMs = 5'000;       // to connect (and finish TLS)
    int headMs = 6'000;          // from the request to the end of the answer's head
    int totalMs = 15'000;        // the whole fetch, redirects included
    qint64 pageBytes = 131'072;  // a page is read until at least this much arrived
    qint64 readChunk = 65'536;   // one read
    qint64 imageBytes = 2 * 1024 * 1024;
    int imageAllocMb = 64;
    int maxRedirects = 3;
};

struct LinkFetchOptions {
    FetchLimits limits;
    VideoSiteHosts video;
    bool allowLoopback = false;              // tests only
    std::shared_ptr<HostResolver> resolver;  // null: the system's
    QByteArray userAgent = "Mozilla/5.0 (corvane xiltalk link preview)";
};

struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// GET with the checks above, redirects followed; none when refused or failed. A page
// body stops after `maxBytes` plus the last read; `exact` refuses a body above it.
QCoro::Task<std::optional<HttpAnswer>> checkedGet(QUrl url, LinkFetchOptions options,
                                                  qint64 maxBytes, bool exact);

// The preview of a link (none when the link has none).
QCoro::Task<std::optional<LinkMeta>> loadLinkMeta(QUrl url, LinkFetchOptions options);
// A preview picture, decoded under the limits; null when refused or broken.
QCoro::Task<QImage> loadLinkImage(QUrl url, LinkFetchOptions options);

struct LinkPreviewEntry {
    bool done = false;
    std::optional<LinkMeta> meta;
    QImage image;
};

// One entry per URL for as long as the cache lives (the app keeps one for its panes);
// failures stay cached as "no preview". Panes without a cache (tests and tools) show no
// previews and fetch nothing.
class LinkPreviewCache : public QObject {
    Q_OBJECT
  public:
    explicit LinkPreviewCache(LinkFetchOptions options = {}, QObject* parent = nullptr);

    // The entry of the URL; its fetch starts on the first request.
    const LinkPreviewEntry& request(const QString& url);
    const LinkPreviewEntry* find(const QString& url) const;
    // Fills an entry without fetching (the gallery's pictures).
    void put(const QString& url, LinkPreviewEntry entry);

  signals:
    // The URL's entry got its preview (or its failure), or its picture.
    void changed(const QString& url);

  private:
    QCoro::Task<> run(QString url);

    LinkFetchOptions options_;
    QHash<QString, std::shared_ptr<LinkPreviewEntry>> entries_;
};

}  // namespace vq::chat::cards
