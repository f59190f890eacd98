// Every output reader over arbitrary engine output, line by line: feed() must never
// throw or crash, whatever the bytes.
#include <QString>

#include <cstddef>
#include <cstdint>

#include "ai/engine/stream_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    vq::app::PlainTextParser plain;
    vq::app::ClaudeStreamParser claude;
    vq::app::CodexStreamParser codex;
    vq::app::CodexAppServerParser app;
    vq::app::AntigravityStreamParser agy;
    vq::app::AiStreamParser* all[] = {&plain, &claude, &codex, &app, &agy};
    for (const QString& line : text.split('\n'))
        for (auto* p : all) p->feed(line);
    for (auto* p : all) (void)p->replySoFar();
    return 0;
}
