// The bodies of "/airesponse" and "/botreply", read as the host's routes read them, and
// the sender check over any input. A body that is not a JSON object throws
// std::runtime_error and nothing else; a vid read
// is always a 32-bit device number; a claim checked against an empty proof passes only
// when it claims nothing.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "room_host/coop_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::app;
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const room_api::AiResponse a = room_api::AiResponse::fromRequest(
            {room_api::AiResponse::kMethod, room_api::AiResponse::kPath, "id=r1", body});
        if (a.vid < 0 || a.vid > 0xffffffffLL) std::abort();
        const auto verdict = checkAiSender(SenderProof{}, a.email, a.vid, {}, a.qid, "no");
        if (!verdict && (!a.email.trimmed().isEmpty() || a.vid != 0)) std::abort();
    } catch (const std::runtime_error&) {
    }
    try {
        const room_api::BotReply b = room_api::BotReply::fromRequest(
            {room_api::BotReply::kMethod, room_api::BotReply::kPath, "id=r1", body});
        if (b.vid < 0 || b.lvid < 0 || b.vid > 0xffffffffLL || b.lvid > 0xffffffffLL) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
