// The marker splitters, order targets and the dispatch line reader over any input: the
// input up to its first NUL is an answer, the rest the bytes of a dispatch stream cut
// into reads at every 0x1e byte. Never a throw, never a crash; what stays visible never
// grows and the reader's lines never hold a newline.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ai/coop/coop_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::app;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype cut = bytes.indexOf('\0');
    const QString answer = QString::fromUtf8(cut < 0 ? bytes : bytes.left(cut));
    const QByteArray stream = cut < 0 ? QByteArray() : bytes.mid(cut + 1);

    const QuerySplit q = splitAiQueryMarker(answer);
    const OrderSplit o = splitAiOrderMarker(answer);
    if (q.head.size() > answer.size() || o.head.size() > answer.size()) std::abort();
    const QString stripped = stripAiQueryMarker(answer);
    if (stripped.size() > answer.size()) std::abort();
    (void)orderTargets(o.targets, answer.left(8), answer.right(8));
    (void)roomOrderTarget(o.targets);
    if (o.order && roomOrderTarget(o.targets) && o.targets.size() != 1) std::abort();

    room_api::StreamLineSplitter reader(64);
    QList<QByteArray> lines;
    for (const QByteArray& part : stream.split('\x1e')) lines += reader.feed(part);
    lines += reader.finish();
    for (const QByteArray& line : lines) {
        if (line.contains('\n') || line.size() > 64) std::abort();
        (void)readDispatchLine(line);
    }
    return 0;
}
