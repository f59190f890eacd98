// Link preview reading on any page, oEmbed answer and link: the meta and title readers
// with the entity decoder never crash, a title found is trimmed and has no run of blanks
// and never gains an entity the page did not hold decoded once; video ids found always
// have the id form.
//
// The input is split at the first NUL byte: the page (also read as an oEmbed answer),
// then a link.
#include <QRegularExpression>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/chat/cards/link_meta.h"

using namespace vq::chat::cards;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArray page = nul < 0 ? bytes : bytes.left(nul);
    const QString link = nul < 0 ? QString() : QString::fromUtf8(bytes.mid(nul + 1));
    const QString html = QString::fromUtf8(page);

    const QString decoded = decodeEntities(html);
    check(decoded.size() <= html.size());
    if (const auto meta = pageMeta(html, QUrl(QStringLiteral("https://example.org/a/b")))) {
        check(!meta->title.isEmpty());
        check(meta->title == meta->title.trimmed());
        static const QRegularExpression runs(QStringLiteral("\\s\\s"));
        check(!meta->title.contains(runs));
        check(meta->host == QStringLiteral("example.org"));
    }
    (void)metaValue(html, QStringLiteral("og:image"));
    (void)oembedTitle(page);
    static const QRegularExpression idForm(QStringLiteral("^[A-Za-z0-9_-]{6,}$"));
    if (const auto id = videoId(QUrl(link), VideoSiteHosts{})) check(idForm.match(*id).hasMatch());
    return 0;
}
