// Share references on any text: a reference that parses names a file inside its share
// (no segment leaves it), and its text form reads back as the same reference.
#include <QDir>
#include <QString>

#include <cstdint>
#include <cstdlib>

#include "chat/files/share_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vq::app::ShareRef;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QString& candidate : {text, QStringLiteral("xilshare://") + text}) {
        const auto ref = ShareRef::parse(candidate);
        if (!ref) continue;
        if (ref->vid == 0 || ref->share.isEmpty() || ref->path.isEmpty()) std::abort();
        const QString root = QStringLiteral("/srv/") + ref->share;
        const QString local = QDir::cleanPath(root + u'/' + ref->path);
        if (!local.startsWith(root + u'/')) std::abort();
        if (ref->share.contains(u'/') || ref->share == u".." || ref->share == u".") std::abort();
        const auto again = ShareRef::parse(ref->uri());
        if (!again || *again != *ref) std::abort();
    }
    return 0;
}
