// The room document's functions on any text: the input is a document and, after its
// first NUL, an answer whose markers are applied to it. Never a throw, never a crash;
// the index stays within its bound and an applied answer only adds to the document.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ai/turn/room_canon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::app;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype cut = bytes.indexOf('\0');
    const QString doc = QString::fromUtf8(cut < 0 ? bytes : bytes.left(cut));
    const QString answer = cut < 0 ? QString() : QString::fromUtf8(bytes.mid(cut + 1));

    if (canonIndex(doc, "main.md").size() > 6000) std::abort();
    (void)canonSectionHint(doc);
    (void)recentDecisions(doc);
    (void)nextDecisionId(doc);
    (void)conflictingDecision(doc, answer);
    (void)parseBasis(answer);
    (void)parseDecision(answer);
    const CanonMarkers markers = splitCanonMarkers(answer);
    const CanonApplied applied = applyCanonValues(doc, markers, "2025-01-01", "x 1", "t");
    if (applied.doc.size() < doc.size()) std::abort();
    (void)parentCanonBlock({CanonAncestor{"p", "main.md", doc, std::nullopt}});
    (void)canonPromptBlock(doc, "main.md", "/out", {});
    return 0;
}
