// The bodies of "/bot" and "/roombind", read as the host's routes read them, over any
// input: a body that is not a JSON object,
// or a key of the wrong type, throws std::runtime_error and nothing else; what reads
// keeps the defaults for the keys it lacks.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "room_host/member_routes.h"
#include "vq/common/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::app;
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto parsed = vq::json::parse_strict(std::string_view(body.constData(), size_t(size)));
    const auto has = [&](const char* key) {
        return parsed && parsed->is_object() && parsed->contains(key);
    };
    try {
        const room_api::BotChange b = room_api::BotChange::fromRequest(
            {room_api::BotChange::kMethod, room_api::BotChange::kPath, "id=r1", body});
        if (!has("op") && b.op != u"add") std::abort();
        if (!has("aiSource") && b.aiSourceOr() != u"mine") std::abort();
        if (!has("vid") && b.vid != 0) std::abort();
    } catch (const std::runtime_error&) {
    }
    try {
        const room_api::RoomBind r = room_api::RoomBind::fromRequest(
            {room_api::RoomBind::kMethod, room_api::RoomBind::kPath, "id=r1", body});
        if (!has("hostVid") && r.hostVid) std::abort();
        if (!has("hostAccount") && r.hostAccount) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
