// The share listing on arbitrary bytes: whatever another device answers, every name
// that comes back is one non-empty segment and the reader never runs past its input.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "webdav_client/dav_shares.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QString& name : vq::app::webdav::shareNamesFromListing(body)) {
        if (name.isEmpty()) std::abort();
    }
    return 0;
}
