// "@" mentions on any UTF-16 text (the input's bytes as little-endian units, lone
// surrogates included): every mention found is one of the room's labels, and the painted
// ranges lie inside the text, in order, each starting at its "@".
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chat/mentions.h"

namespace {

using namespace vq::app;
using namespace vq::app::rooms;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    QString text(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
    std::memcpy(text.data(), data, (size / 2) * 2);

    ChatThread room(QStringLiteral("r"), QStringLiteral("R"), 0, {});
    room.isRoom = true;
    // Members and bots named from the text itself, so labels match parts of it.
    const QStringList words = text.split(u' ');
    for (qsizetype i = 0; i < words.size() && i < 6; ++i) {
        room.members << words[i] + QStringLiteral("@x.io");
        room.bots << RoomBot{i + 1, QString(), words[words.size() - 1 - i], QStringLiteral("mine")};
    }
    const auto targets = roomMentionTargets(room, QStringLiteral("a@x.io"), 1);
    for (const auto& f : scanMentions(text, targets))
        if (!targets.contains(f)) std::abort();
    qsizetype last = 0;
    for (const auto& r : mentionRanges(text, targets, shortDisplayName(QStringLiteral("a@x.io")))) {
        if (r.start < last || r.end <= r.start || r.end > text.size() || text.at(r.start) != u'@')
            std::abort();
        last = r.end;
    }
    (void)roomDisplayNames(room.members);
    return 0;
}
