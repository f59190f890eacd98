// The seen-shares file on arbitrary bytes: every vid read back writes out and reads
// again as the same set, and the written form has no empty or padded lines.
#include <QByteArray>
#include <QSet>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ui/home/devices_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QSet<qint64> vids = vq::home::parseSeenShared(bytes);
    const QByteArray written = vq::home::seenSharedBytes(vids);
    if (vq::home::parseSeenShared(written) != vids) std::abort();
    if (written.endsWith('\n') || written.contains("\n\n") || written.contains(' ')) std::abort();
    return 0;
}
