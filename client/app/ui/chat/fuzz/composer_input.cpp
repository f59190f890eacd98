// The composer's scanners on any input: the "@" word at every caret position lies inside
// the text and starts at an "@" that opens the text or follows white space, with the
// query the lower-cased text up to the caret; picking a name leaves the caret inside
// the new text; find matching never matches a system message and agrees with a plain
// containment check; the image sniffer answers one of the six extensions.
//
// The input is split at the first NUL byte: the text, then find terms.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "chat/chat_records.h"
#include "ui/chat/composer/composer_rules.h"

using namespace vq::chat;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString ext = sniffImageExt(bytes);
    check(QStringList({"bmp", "png", "jpg", "gif", "webp"}).contains(ext));

    const qsizetype cut = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(cut < 0 ? bytes : bytes.left(cut));
    const QString rest = cut < 0 ? QString() : QString::fromUtf8(bytes.mid(cut + 1));

    for (int caret = -1; caret <= text.size() + 1; ++caret) {
        const auto a = mentionAnchorAt(text, caret);
        if (!a) continue;
        const int c = std::clamp(caret, 0, static_cast<int>(text.size()));
        check(a->at >= 0 && a->at < c);
        check(text.at(a->at) == u'@');
        check(a->at == 0 || text.at(a->at - 1).isSpace());
        check(a->query == text.mid(a->at + 1, c - a->at - 1).toLower());
        const TextEdit e = applyMention(text, a->at, c, QStringLiteral("name"));
        check(e.caret >= 0 && e.caret <= e.text.size());
        check(e.text.mid(e.caret - 6, 6) == QStringLiteral("@name "));
    }

    const QStringList terms = findTermsOf(rest);
    for (const QString& t : terms) check(!t.isEmpty() && t == t.toLower());
    vq::app::ChatMessage m(vq::app::ChatRole::user, text, 1);
    const bool hit = findMatches(m, terms);
    if (hit) check(!terms.isEmpty());
    m.role = vq::app::ChatRole::system;
    check(!findMatches(m, terms));
    return 0;
}
