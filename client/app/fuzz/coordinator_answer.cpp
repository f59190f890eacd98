// The coordination client's answer decoding on arbitrary JSON: records or a clean
// error, never a crash.
#include <cstddef>
#include <cstdint>

#include "core/coordinator_client.h"
#include "util/json_fields.h"

namespace co = vq::app::coordinator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto j = co::Json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;
    auto each = [&](auto f) {
        try {
            f();
        } catch (const vq::app::json::FieldError&) {
        }
    };
    each([&] {
        auto devices = co::devicesFromAnswer(j);
        for (const auto& d : devices) {
            (void)d.overlayAddress();
            (void)d.dialAddress();
            (void)d.canBeExitNode();
        }
        (void)vq::helper::write_request(co::relayAllowlistFromDevices(devices).toSchema()).dump();
    });
    each([&] { co::relaysFromAnswer(j); });
    each([&] { co::presenceFromAnswer(j); });
    each([&] { co::joinedRoomsFromAnswer(j); });
    each([&] { co::oidcConfigFromAnswer(j); });
    return 0;
}
