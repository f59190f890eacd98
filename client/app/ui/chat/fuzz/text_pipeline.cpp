// The text pipeline of a message on any text: the cleaner leaves no control character
// behind, fences give back pieces of the cleaned text, every run of a chunk lies inside
// it (contiguous, covering it, each showing what its kind says), and the document built
// from the runs holds exactly their text, with no markup read from the message.
//
// The input is split at the first two NUL bytes: the message, then find terms and
// highlight phrases (one per line).
#include <QGuiApplication>
#include <QTextDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/chat/chat_text.h"
#include "ui/chat/rich_text.h"

using namespace vq::chat;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool isRemovedControl(QChar c) {
    const char16_t u = c.unicode();
    return u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
}

// What the document keeps of a run's text: every line break (and the characters a
// document takes as one) as its paragraph separator.
QString shown(const QString& s) {
    QString out = s;
    out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u == u'\r' || u == u'\n' || u == 0x2029 || u == 0xFDD0 || u == 0xFDD1)
            c = QChar::ParagraphSeparator;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_text_pipeline";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> parts = bytes.split('\0');
    const QString text = QString::fromUtf8(parts.value(0));
    const QStringList terms =
        QString::fromUtf8(parts.value(1)).toLower().split(u'\n', Qt::SkipEmptyParts);
    const QStringList highlights =
        QString::fromUtf8(parts.value(2)).split(u'\n', Qt::SkipEmptyParts);

    const QString cleaned = cleanText(text);
    for (QChar c : cleaned) check(!isRemovedControl(c));

    for (const TextPart& part : splitFences(cleaned)) {
        check(part.code || !part.text.isEmpty());
        check(cleaned.contains(part.text));
        if (part.code) continue;

        const QList<StyledRun> runs = styleRuns(part.text, terms, highlights);
        int at = 0;
        QString expected;
        for (const StyledRun& r : runs) {
            check(r.start == at && r.end > r.start && r.end <= part.text.size());
            const QString source = part.text.mid(r.start, r.end - r.start);
            switch (r.kind) {
                case StyledRun::Kind::plain:
                    check(r.text == source);
                    break;
                case StyledRun::Kind::code:
                    check(r.mark == Mark::none && source == u'`' + r.text + u'`');
                    break;
                case StyledRun::Kind::bold:
                    check(r.mark == Mark::none &&
                          source == QStringLiteral("**") + r.text + QStringLiteral("**"));
                    break;
                case StyledRun::Kind::link:
                    check(r.mark == Mark::none && r.url == source && r.url.size() >= 8 &&
                          r.text == prettyUrl(r.url));
                    break;
            }
            expected += shown(r.text);
            at = r.end;
        }
        check(at == part.text.size());

        QTextDocument doc;
        DocumentLook look;
        look.lineHeightPx = 20;
        const QList<DocumentLink> links = fillDocument(doc, runs, look);
        check(doc.toRawText() == expected);
        for (const DocumentLink& l : links) check(l.start >= 0 && l.end <= expected.size());
    }
    (void)extractUrls(cleaned);
    return 0;
}
