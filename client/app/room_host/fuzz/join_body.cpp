// The "/join" body on any input: it reads as a request or throws std::runtime_error, and
// a read device name carries no surrounding blanks.
#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "room_host/invite_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const vq::app::JoinRequest r = vq::app::parseJoinBody(body);
        if (r.deviceName != r.deviceName.trimmed()) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
