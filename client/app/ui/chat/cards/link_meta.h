#pragma once
// Reading a link preview out of what a site answers: the title and share image of an
// HTML page, the title of a video site's oEmbed answer, the video id of a link to that
// site, and the few HTML entities titles carry. Pure functions; the fetching is in
// link_fetch.h.
//
//   auto meta = pageMeta(html, QUrl("https://example.org/a"));  // none without a title
//   auto id = videoId(QUrl("https://youtu.be/abcdef"), VideoSiteHosts{});

#include <QString>
#include <QUrl>

#include <optional>

namespace vq::chat::cards {

struct LinkMeta {
    QString title;  // may be empty for a video link whose oEmbed failed
    QUrl image;     // invalid when there is none
    QString host;   // the link's host
    friend bool operator==(const LinkMeta&, const LinkMeta&) = default;
};

// The video site's hosts: the short-link host, the main domain, and where its oEmbed
// answers and thumbnails come from.
struct VideoSiteHosts {
    QString shortHost = QStringLiteral("youtu.be");
    QString mainDomain = QStringLiteral("youtube.com");
    QUrl oembedOrigin = QUrl(QStringLiteral("https://www.youtube.com"));
    QUrl thumbOrigin = QUrl(QStringLiteral("https://i.ytimg.com"));
};

// Each entity once: "&amp;lt;" reads "&lt;".
QString decodeEntities(const QString& text);

// The content of the first <meta property|name="NAME" ...> tag; none when the tag or
// its content is missing. Attributes in any order.
std::optional<QString> metaValue(const QString& html, const QString& name);

// The first <title> element's text, across lines; none when missing.
std::optional<QString> titleElement(const QString& html);

// og:title, else the title element; decoded, blanks collapsed, trimmed. None when blank
// or missing. The image is og:image resolved against the page.
std::optional<LinkMeta> pageMeta(const QString& html, const QUrl& page);

// The video id of a link to the video site, or none.
std::optional<QString> videoId(const QUrl& url, const VideoSiteHosts& hosts);

// The oEmbed request for a video link, and the thumbnail of an id.
QUrl oembedUrl(const QUrl& link, const VideoSiteHosts& hosts);
QUrl thumbnailUrl(const QString& id, const VideoSiteHosts& hosts);
// The "title" string of an oEmbed answer; "" when it is not an object with one.
QString oembedTitle(const QByteArray& body);

}  // namespace vq::chat::cards
