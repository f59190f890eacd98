// The guide document parser on any UTF-8 text: a guide has a title and at least one
// message before the ask-here hint, no message is empty, and a button is one of the
// shape the parser accepts.
#include <cstdint>
#include <cstdlib>

#include "chat/guides/guides.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::app::rooms;
    if (size > 1 << 16) return 0;
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto doc = parseGuide(QStringLiteral("g"), text, vq::AppLang::en);
    if (!doc) return 0;
    if (doc->title.isEmpty() || doc->segments.size() < 2 ||
        doc->segments.last() != guideAskHint(vq::AppLang::en))
        std::abort();
    for (const auto& s : doc->segments)
        if (s.isEmpty() || s != s.trimmed()) std::abort();
    if (doc->action && (doc->action->isEmpty() || !doc->actionLabel)) std::abort();
    return 0;
}
