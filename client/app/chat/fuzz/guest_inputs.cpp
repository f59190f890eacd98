// What a guest device reads from outside: its "guest_rooms.json" and a host's room
// summary ("/roommeta"), on any bytes; the first byte picks the reader. The list keeps
// only bindings with a room id and a host, writes a form that reads back the same, and
// a summary either reads whole or fails with a field error.
#include <cstdint>
#include <cstdlib>

#include "chat/members/guest_plans.h"
#include "vq/common/strict_json.h"

namespace {

using namespace vq::app;

void guestRooms(const Json& j) {
    const QList<GuestRoomBinding> list = members::readGuestRoomList(j);
    Json written = Json::array();
    for (const auto& b : list) {
        if (b.roomId.isEmpty() || b.hostVid == 0) std::abort();
        written.push_back(b.toJson());
    }
    const QList<GuestRoomBinding> again = members::readGuestRoomList(written);
    if (again.size() != list.size()) std::abort();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (again[i].toJson() != written[size_t(i)]) std::abort();
}

void summary(const Json& j) {
    try {
        const members::GuestSummary s = members::GuestSummary::fromJson(j);
        if (s.msgs < -1 && j.contains("msgs") && !j["msgs"].is_number_integer()) std::abort();
    } catch (const json::FieldError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    auto parsed = vq::json::parse_strict(std::string_view(text, size - 1));
    if (!parsed) return 0;
    if (data[0] % 2 == 0)
        guestRooms(*parsed);
    else
        summary(*parsed);
    return 0;
}
