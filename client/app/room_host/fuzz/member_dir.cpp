// A public host's answer about the member folder, on arbitrary bytes: parsing either
// fails cleanly or gives a trimmed, non-empty share that survives its own round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "chat/host_periphery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vq::app::HostMemberDirInfo;
    const auto j = vq::app::json::Json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;
    try {
        const auto info = HostMemberDirInfo::fromJson(j);
        if (!info) return 0;
        if (info->share.isEmpty() || info->share != info->share.trimmed() ||
            info->path != info->path.trimmed())
            std::abort();
        if (HostMemberDirInfo::fromJson(info->toJson()) != info) std::abort();
    } catch (const vq::app::json::FieldError&) {
    }
    return 0;
}
