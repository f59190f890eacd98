// The free-space reader on any `df -k` output: never a crash, never a negative figure.
#include <QByteArray>

#include <cstdint>
#include <cstdlib>

#include "room_host/attach_gate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto bytes = vq::app::AttachGate::parseDfOutput(
        QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (bytes && (*bytes < 0 || *bytes % 1024 != 0)) std::abort();
    return 0;
}
