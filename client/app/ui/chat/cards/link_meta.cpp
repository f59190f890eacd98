#include "ui/chat/cards/link_meta.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrlQuery>

namespace vq::chat::cards {

QString decodeEntities(const QString& text) {
    static const QRegularExpression entity(QStringLiteral("&(amp|lt|gt|quot|#39|#x27|nbsp);"));
    QString out;
    out.reserve(text.size());
    qsizetype at = 0;
    auto it = entity.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(at, m.capturedStart() - at);
        const QString name = m.captured(1);
        if (name == QLatin1String("amp"))
            out += QLatin1Char('&');
        else if (name == QLatin1String("lt"))
            out += QLatin1Char('<');
        else if (name == QLatin1String("gt"))
            out += QLatin1Char('>');
        else if (name == QLatin1String("quot"))
            out += QLatin1Char('"');
        else if (name == QLatin1String("nbsp"))
            out += QLatin1Char(' ');
        else
            out += QLatin1Char('\'');
        at = m.capturedEnd();
    }
    out += QStringView(text).mid(at);
    return out;
}

std::optional<QString> metaValue(const QString& html, const QString& name) {
    const QRegularExpression tag(QStringLiteral("<meta[^>]+(?:property|name)=[\"']") +
                                     QRegularExpression::escape(name) +
                                     QStringLiteral("[\"'][^>]*>"),
                                 QRegularExpression::CaseInsensitiveOption);
    const auto t = tag.match(html);
    if (!t.hasMatch()) return std::nullopt;
    static const QRegularExpression content(QStringLiteral("content=[\"']([^\"']*)[\"']"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto c = content.match(t.captured(0));
    if (!c.hasMatch()) return std::nullopt;
    return c.captured(1);
}

std::optional<QString> titleElement(const QString& html) {
    static const QRegularExpression title(
        QStringLiteral("<title[^>]*>(.*?)</title>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    const auto m = title.match(html);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1);
}

std::optional<LinkMeta> pageMeta(const QString& html, const QUrl& page) {
    auto raw = metaValue(html, QStringLiteral("og:title"));
    if (!raw || raw->trimmed().isEmpty()) raw = titleElement(html);
    if (!raw || raw->trimmed().isEmpty()) return std::nullopt;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QString title = decodeEntities(*raw).replace(blanks, QStringLiteral(" ")).trimmed();
    if (title.isEmpty()) return std::nullopt;
    LinkMeta meta{title, {}, page.host()};
    if (const auto img = metaValue(html, QStringLiteral("og:image"));
        img && !img->trimmed().isEmpty()) {
        meta.image = page.resolved(QUrl(decodeEntities(img->trimmed())));
    }
    return meta;
}

std::optional<QString> videoId(const QUrl& url, const VideoSiteHosts& hosts) {
    static const QRegularExpression idForm(QStringLiteral("^[A-Za-z0-9_-]{6,}$"));
    const QString host = url.host().toLower();
    const QStringList segs = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString id;
    if (host == hosts.shortHost) {
        if (!segs.isEmpty()) id = segs.first();
    } else if (host.endsWith(hosts.mainDomain)) {
        if (url.path() == QLatin1String("/watch")) {
            id = QUrlQuery(url).queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded);
        } else if (segs.size() >= 2 &&
                   (segs[0] == QLatin1String("shorts") || segs[0] == QLatin1String("embed") ||
                    segs[0] == QLatin1String("live"))) {
            id = segs[1];
        }
    }
    if (id.isEmpty() || !idForm.match(id).hasMatch()) return std::nullopt;
    return id;
}

QUrl oembedUrl(const QUrl& link, const VideoSiteHosts& hosts) {
    QUrl u = hosts.oembedOrigin;
    u.setPath(QStringLiteral("/oembed"));
    const QString encoded =
        QString::fromLatin1(QUrl::toPercentEncoding(link.toString(QUrl::FullyEncoded)));
    u.setQuery(QStringLiteral("format=json&url=") + encoded, QUrl::StrictMode);
    return u;
}

QUrl thumbnailUrl(const QString& id, const VideoSiteHosts& hosts) {
    QUrl u = hosts.thumbOrigin;
    u.setPath(QStringLiteral("/vi/") + id + QStringLiteral("/mqdefault.jpg"));
    return u;
}

QString oembedTitle(const QByteArray& body) {
    QJsonParseError err{};
    const auto doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return {};
    const auto v = doc.object().value(QStringLiteral("title"));
    return v.isString() ? v.toString() : QString();
}

}  // namespace vq::chat::cards
