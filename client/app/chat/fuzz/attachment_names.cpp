// The upload's query and file name on any input: the name read from the query as the
// host reads it lands inside the target folder, as one plain file name.
#include <QString>
#include <QUrlQuery>

#include <cstdint>
#include <cstdlib>

#include "chat/files/attachment_texts.h"
#include "chat/folders/room_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString query = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QString name;
    for (const auto& [k, v] : QUrlQuery(query).queryItems(QUrl::FullyDecoded))
        if (k == u"name") name = v;
    for (const QString& sent : {name, query}) {
        const QString base = vq::app::rooms::attachmentBaseName(sent);
        if (base.isEmpty() || base == u"." || base == u".." || base.contains(u'/') ||
            base.contains(u'\\'))
            std::abort();
        const QString target = vq::app::rooms::freeAttachmentPath(
            QStringLiteral("/r/att"), base, [](const QString&) { return false; });
        if (target != QStringLiteral("/r/att/") + base) std::abort();
        const QString dated =
            vq::app::rooms::roomAttachmentPath(QStringLiteral("/nonexistent-dir/att"), sent);
        if (!dated.startsWith(QStringLiteral("/nonexistent-dir/att/")) ||
            dated.mid(21).contains(u'/'))
            std::abort();
    }
    return 0;
}
