#include "ui/chat/cards/link_fetch.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QImageReader>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>

#include <qcoro/qcorosignal.h>

namespace vq::chat::cards {

namespace {

bool inV4(quint32 a, quint32 net, int bits) {
    const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
    return (a & mask) == (net & mask);
}

bool v4Allowed(quint32 a, bool allowLoopback) {
    if (inV4(a, 0x7F000000, 8)) return allowLoopback;  // 127/8
    return !(inV4(a, 0x00000000, 8) ||                 // 0/8, unspecified
             inV4(a, 0x0A000000, 8) ||                 // 10/8
             inV4(a, 0x64400000, 10) ||                // 100.64/10 (the mesh lives here)
             inV4(a, 0xA9FE0000, 16) ||                // 169.254/16
             inV4(a, 0xAC100000, 12) ||                // 172.16/12
             inV4(a, 0xC0A80000, 16) ||                // 192.168/16
             inV4(a, 0xE0000000, 4) ||                 // multicast
             inV4(a, 0xF0000000, 4));                  // reserved and broadcast
}

}  // namespace

bool addressAllowed(const QHostAddress& address, bool allowLoopback) {
    if (address.isNull()) return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        return v4Allowed(address.toIPv4Address(), allowLoopback);
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
    const Q_IPV6ADDR a = address.toIPv6Address();
    bool ok = false;
    const quint32 mapped = address.toIPv4Address(&ok);  // ::ffff:a.b.c.d
    if (ok) return v4Allowed(mapped, allowLoopback);
    bool allZero = true;
    for (int i = 0; i < 15; ++i) allZero = allZero && a[i] == 0;
    if (allZero && a[15] == 0) return false;                  // ::
    if (allZero && a[15] == 1) return allowLoopback;          // ::1
    if ((a[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // fe80::/10
    if (a[0] == 0xFF) return false;                           // multicast
    return true;
}

namespace {

class LookupWaiter : public QObject {
    Q_OBJECT
  public:
    QHostInfo info;
  signals:
    void done();
};

class SystemResolver final : public HostResolver {
  public:
    QCoro::Task<QList<QHostAddress>> resolve(QString host) override {
        auto* waiter = new LookupWaiter;
        QHostInfo::lookupHost(host, waiter, [waiter](const QHostInfo& i) {
            waiter->info = i;
            emit waiter->done();
        });
        co_await qCoro(waiter, &LookupWaiter::done);
        const QList<QHostAddress> addresses = waiter->info.addresses();
        waiter->deleteLater();
        co_return addresses;
    }
};

// One HTTP/1.1 GET over one connection to one address, with deadlines; answers once.
class GetJob : public QObject {
    Q_OBJECT
  public:
    struct Result {
        bool ok = false;
        int status = 0;
        QByteArray location;
        QByteArray body;
    };

    GetJob(const QUrl& url, const QHostAddress& address, const FetchLimits& limits,
           const QByteArray& userAgent, qint64 maxBytes, bool exact)
        : url_(url), limits_(limits), userAgent_(userAgent), maxBytes_(maxBytes), exact_(exact) {
        const bool tls = url.scheme() == QLatin1String("https");
        if (tls) {
            auto* s = new QSslSocket(this);
            connect(s, &QSslSocket::encrypted, this, &GetJob::sendRequest);
            socket_ = s;
        } else {
            socket_ = new QTcpSocket(this);
            connect(socket_, &QTcpSocket::connected, this, &GetJob::sendRequest);
        }
        socket_->setProxy(QNetworkProxy::NoProxy);
        socket_->setReadBufferSize(limits.readChunk);
        connect(socket_, &QTcpSocket::readyRead, this, &GetJob::onRead);
        connect(socket_, &QTcpSocket::disconnected, this, [this] { finishBody(); });
        connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (e == QAbstractSocket::RemoteHostClosedError) {
                finishBody();
            } else {
                finish(false);
            }
        });
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { finish(false); });
        timer_.start(limits.connectMs);
        const quint16 port = static_cast<quint16>(url.port(tls ? 443 : 80));
        if (tls) {
            static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(address.toString(), port,
                                                                      url.host());
        } else {
            socket_->connectToHost(address, port);
        }
    }

    // Ends the fetch as failed (the whole fetch's deadline).
    void fail() { finish(false); }

  signals:
    void finished();

  public:
    Result result;

  private:
    void sendRequest() {
        timer_.start(limits_.headMs);
        QByteArray target = url_.path(QUrl::FullyEncoded).toUtf8();
        if (target.isEmpty()) target = "/";
        if (url_.hasQuery()) target += '?' + url_.query(QUrl::FullyEncoded).toUtf8();
        QByteArray host = url_.host(QUrl::FullyEncoded).toUtf8();
        if (host.contains(':')) host = '[' + host + ']';
        if (url_.port() != -1) host += ':' + QByteArray::number(url_.port());
        socket_->write("GET " + target + " HTTP/1.1\r\nHost: " + host +
                       "\r\nUser-Agent: " + userAgent_ +
                       "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
    }

    void onRead() {
        while (socket_->bytesAvailable() > 0 && !done_) {
            raw_ += socket_->read(limits_.readChunk);
            if (!headDone_) {
                const qsizetype end = raw_.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (raw_.size() > 64 * 1024) finish(false);
                    continue;
                }
                if (!parseHead(raw_.left(end))) return finish(false);
                raw_.remove(0, end + 4);
                headDone_ = true;
                timer_.stop();
                if (result.status != 200) return finish(true);
            }
            if (bodyComplete()) return finishBody();
            if (raw_.size() >= maxBytes_) {
                if (exact_) return finish(false);
                return finishBody();
            }
        }
    }

    bool parseHead(const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
        if (status.size() < 2 || !status[0].startsWith("HTTP/1.")) return false;
        bool ok = false;
        result.status = status[1].toInt(&ok);
        if (!ok) return false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "location") result.location = value;
            if (name == "content-length") {
                length_ = value.toLongLong(&ok);
                if (!ok) length_ = -1;
            }
            if (name == "transfer-encoding" && value.toLower().contains("chunked")) chunked_ = true;
        }
        return true;
    }

    bool bodyComplete() const { return !chunked_ && length_ >= 0 && raw_.size() >= length_; }

    // Chunked bodies are unwrapped at the end; a cut last chunk keeps what arrived.
    static QByteArray unchunk(const QByteArray& in) {
        QByteArray out;
        qsizetype at = 0;
        while (at < in.size()) {
            const qsizetype eol = in.indexOf("\r\n", at);
            if (eol < 0) break;
            bool ok = false;
            const qint64 n = in.mid(at, eol - at).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok || n <= 0) break;
            out += in.mid(eol + 2, n);
            at = eol + 2 + n + 2;
        }
        return out;
    }

    void finishBody() {
        if (done_) return;
        if (!headDone_) return finish(false);
        if (!chunked_ && length_ >= 0 && raw_.size() < length_ && raw_.size() < maxBytes_) {
            return finish(false);  // cut short
        }
        result.body = chunked_ ? unchunk(raw_) : raw_;
        if (!chunked_ && length_ >= 0) result.body.truncate(length_);
        finish(true);
    }

    void finish(bool ok) {
        if (done_) return;
        done_ = true;
        result.ok = ok;
        timer_.stop();
        socket_->abort();
        emit finished();
    }

    QUrl url_;
    FetchLimits limits_;
    QByteArray userAgent_;
    qint64 maxBytes_;
    bool exact_;
    QTcpSocket* socket_ = nullptr;
    QTimer timer_;
    QByteArray raw_;
    bool headDone_ = false;
    bool done_ = false;
    bool chunked_ = false;
    qint64 length_ = -1;
};

bool schemeOk(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

}  // namespace

std::shared_ptr<HostResolver> systemResolver() {
    static auto resolver = std::make_shared<SystemResolver>();
    return resolver;
}

QCoro::Task<std::optional<HttpAnswer>> checkedGet(QUrl url, LinkFetchOptions options,
                                                  qint64 maxBytes, bool exact) {
    auto resolver = options.resolver ? options.resolver : systemResolver();
    QElapsedTimer clock;
    clock.start();
    for (int hop = 0; hop <= options.limits.maxRedirects; ++hop) {
        if (!schemeOk(url)) co_return std::nullopt;
        QList<QHostAddress> addresses;
        if (QHostAddress literal(url.host()); !literal.isNull()) {
            addresses = {literal};
        } else {
            auto resolveTask = resolver->resolve(url.host());
            addresses = co_await std::move(resolveTask);
        }
        std::optional<QHostAddress> target;
        for (const auto& a : addresses) {
            if (addressAllowed(a, options.allowLoopback)) {
                target = a;
                break;
            }
        }
        if (!target) co_return std::nullopt;
        const qint64 left = options.limits.totalMs - clock.elapsed();
        if (left <= 0) co_return std::nullopt;
        FetchLimits limits = options.limits;
        limits.connectMs = static_cast<int>(std::min<qint64>(limits.connectMs, left));
        limits.headMs = static_cast<int>(std::min<qint64>(limits.headMs, left));
        auto job =
            std::make_unique<GetJob>(url, *target, limits, options.userAgent, maxBytes, exact);
        QTimer total;
        total.setSingleShot(true);
        QObject::connect(&total, &QTimer::timeout, job.get(), &GetJob::fail);
        total.start(static_cast<int>(left));
        co_await qCoro(job.get(), &GetJob::finished);
        total.stop();
        const GetJob::Result r = job->result;
        job.release()->deleteLater();
        if (!r.ok) co_return std::nullopt;
        if ((r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 ||
             r.status == 308) &&
            !r.location.isEmpty()) {
            url = url.resolved(QUrl::fromEncoded(r.location));
            continue;
        }
        co_return HttpAnswer{r.status, r.body};
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<LinkMeta>> loadLinkMeta(QUrl url, LinkFetchOptions options) {
    if (!schemeOk(url)) co_return std::nullopt;
    const qint64 cap = options.limits.pageBytes;
    const auto id = videoId(url, options.video);
    if (id) {
        QString title;
        const QUrl oembed = oembedUrl(url, options.video);
        auto oembedTask = checkedGet(oembed, options, cap, false);
        const auto answer = co_await std::move(oembedTask);
        if (answer && answer->status == 200) title = oembedTitle(answer->body);
        co_return LinkMeta{title, thumbnailUrl(*id, options.video), url.host()};
    }
    auto checkedGetTask = checkedGet(url, options, cap, false);
    const auto a = co_await std::move(checkedGetTask);
    if (!a || a->status != 200) co_return std::nullopt;
    auto decode = QStringDecoder(QStringDecoder::Utf8);
    const QString html = decode(a->body);
    co_return pageMeta(html, url);
}

QCoro::Task<QImage> loadLinkImage(QUrl url, LinkFetchOptions options) {
    const auto a = co_await checkedGet(url, options, options.limits.imageBytes, true);
    if (!a || a->status != 200) co_return QImage();
    QBuffer buffer;
    buffer.setData(a->body);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(options.limits.imageAllocMb);
    reader.setAutoTransform(true);
    co_return reader.read();
}

LinkPreviewCache::LinkPreviewCache(LinkFetchOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

const LinkPreviewEntry& LinkPreviewCache::request(const QString& url) {
    auto it = entries_.find(url);
    if (it != entries_.end()) return **it;
    auto entry = std::make_shared<LinkPreviewEntry>();
    entries_.insert(url, entry);
    run(url);
    return *entry;
}

const LinkPreviewEntry* LinkPreviewCache::find(const QString& url) const {
    auto it = entries_.find(url);
    return it == entries_.end() ? nullptr : it->get();
}

void LinkPreviewCache::put(const QString& url, LinkPreviewEntry entry) {
    entries_.insert(url, std::make_shared<LinkPreviewEntry>(std::move(entry)));
    emit changed(url);
}

QCoro::Task<> LinkPreviewCache::run(QString url) {
    QPointer<LinkPreviewCache> self(this);
    auto entry = entries_.value(url);
    const LinkFetchOptions options = options_;
    auto loadLinkMetaTask = loadLinkMeta(QUrl(url), options);
    auto meta = co_await std::move(loadLinkMetaTask);
    if (!self) co_return;
    entry->meta = meta;
    entry->done = true;
    emit changed(url);
    if (!meta || !meta->image.isValid()) co_return;
    QImage image = co_await loadLinkImage(meta->image, options);
    if (!self || image.isNull()) co_return;
    entry->image = image.scaled(184, 128, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    emit changed(url);
}

}  // namespace vq::chat::cards

#include "link_fetch.moc"
