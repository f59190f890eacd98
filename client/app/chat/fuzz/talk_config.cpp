// The room channel's "config.toml" reader on any UTF-8 text: every peer the file lists
// stays in the registration plan, whatever else the file holds.
#include <cstdint>
#include <cstdlib>

#include "chat/talk_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::app;
    using namespace vq::app::rooms;
    if (size > 1 << 16) return 0;
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const TalkConfigFile f = readTalkConfig(text);
    const TalkPlan plan =
        planTalkRegistration(f, QStringLiteral("[fd2f::5]:9101"), parseTomlPeerList(text));
    for (const auto& p : f.peers)
        if (!plan.peers.contains(p)) std::abort();
    (void)canonListen(text);
    return 0;
}
