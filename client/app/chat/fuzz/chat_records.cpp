// What the store reads from its files and what a host decodes from a posted text, on
// any bytes. The first byte picks the reader; the rest is the input. A record that reads
// must write a form that reads back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "chat/chat_config.h"
#include "chat/chat_records.h"
#include "chat/wire_marker.h"
#include "vq/common/strict_json.h"

namespace {

using namespace vq::app;

template <typename T>
void roundTrip(const Json& j) {
    try {
        const T first = T::fromJson(j);
        const Json written = first.toJson();
        if (T::fromJson(written).toJson() != written) std::abort();
    } catch (const json::FieldError&) {
    }
}

void thread(const Json& j) {
    try {
        const ChatThread t = ChatThread::fromJson(j);
        const Json storage = t.toJson();
        if (ChatThread::fromJson(storage).toJson() != storage) std::abort();
        (void)t.toJson(true);
        (void)t.toMetaJson();
        (void)t.unreadCount();
    } catch (const json::FieldError&) {
    }
}

void wire(const QString& text) {
    const DecodedWire d = decodeWire(text);
    const DecodedWire again = decodeWire(encodeWire(d.text, d.quotes, d.wantsAi));
    if (again.text != d.text || again.quotes != d.quotes || again.wantsAi != d.wantsAi)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;
    if (data[0] % 4 == 3) {
        wire(QString::fromUtf8(text, qsizetype(len)));
        return 0;
    }
    auto parsed = vq::json::parse_strict(std::string_view(text, len));
    if (!parsed) return 0;
    switch (data[0] % 4) {
        case 0:
            thread(*parsed);
            break;
        case 1: {
            ChatConfig c;
            c.apply(*parsed);
            ChatConfig back;
            if (!back.apply(c.toJson()) || back.toJson() != c.toJson()) std::abort();
            break;
        }
        case 2:
            if (parsed->is_array()) {
                for (const auto& e : *parsed) {
                    roundTrip<ReadState>(e);
                    roundTrip<OutboxEntry>(e);
                    roundTrip<GuestRoomBinding>(e);
                    roundTrip<ChatMessage>(e);
                }
            }
            break;
    }
    return 0;
}
