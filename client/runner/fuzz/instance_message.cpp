// The running copy's reader of what a second launch sends, on arbitrary bytes in
// arbitrary pieces: it ends with a message or refuses, and what it accepts writes back
// to the same message.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "single_instance.h"

using vq::runner::InstanceMessageReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the rest is cut into reads.
    const size_t piece = 1 + data[0] % 64;
    InstanceMessageReader reader;
    for (size_t at = 1; at < size && reader.state() == InstanceMessageReader::State::needMore;
         at += piece)
        reader.feed(QByteArray(reinterpret_cast<const char*>(data + at),
                               qsizetype(std::min(piece, size - at))));
    if (reader.state() != InstanceMessageReader::State::done) return 0;
    InstanceMessageReader again;
    again.feed(vq::runner::encodeInstanceMessage(*reader.message()));
    if (again.message() != reader.message()) __builtin_trap();
    return 0;
}
