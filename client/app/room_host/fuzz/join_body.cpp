// The "/join" body on any input, read as the host's route reads it: it reads as a
// request or throws std::runtime_error, and a read device name carries no surrounding
// blanks.
#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "chat/room_api/members.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        using vq::app::room_api::Join;
        const Join r = Join::fromRequest({Join::kMethod, Join::kPath, {}, body});
        if (r.deviceName != r.deviceName.trimmed()) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
