// Feeds arbitrary virtio-net headers and packets to the adapter's segment splitter, and
// what it makes to the coalescer. Every packet must fit its buffer; a frame it takes
// must cut into packets whose transport checksums verify.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vq/common/ip_packet.h"
#include "wireguard/platform/tun_offload.h"

namespace to = vq::wg::tun_offload;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMax = 2048;
    std::span<const uint8_t> frame(data, size);
    static to::SegmentSplitter splitter;
    static to::Coalescer coalescer;
    static std::vector<uint8_t> buf(kMax);
    if (!splitter.start(frame, kMax)) {
        if (!splitter.done()) __builtin_trap();
        return 0;
    }
    if (splitter.segments() == 0 || splitter.segments() > 65535) __builtin_trap();
    coalescer.clear();
    size_t bytes = 0;
    bool gso = size >= to::kVnetHdrLen && (data[1] & 0x7F) != to::kGsoNone;
    while (!splitter.done()) {
        size_t n = splitter.next(buf);
        if (n == 0 || n > kMax) __builtin_trap();
        std::span<const uint8_t> p(buf.data(), n);
        if (gso && !vq::transport_checksum_ok(p, vq::UdpZeroChecksum::NoChecksum)) __builtin_trap();
        coalescer.add(p);
        bytes += n;
    }
    for (size_t i = 0; i < coalescer.size(); ++i) {
        auto f = coalescer.frame(i);
        if (f.size() < to::kVnetHdrLen + 1 || f.size() > to::kMaxFrame) __builtin_trap();
    }
    (void)bytes;
    return 0;
}
