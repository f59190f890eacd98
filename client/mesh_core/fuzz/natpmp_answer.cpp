// Whatever the gateway sends back to a NAT-PMP request is checked before use.
#include <cstddef>
#include <cstdint>

#include "natpmp/natpmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (uint8_t op : {vq::natpmp::kOpMapUdp, vq::natpmp::kOpMapTcp}) {
        auto port = vq::natpmp::parse_answer({data, size}, op);
        if (port && (size < vq::natpmp::kAnswerLen || data[1] != op + 128)) __builtin_trap();
    }
    return 0;
}
