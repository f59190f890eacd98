// Where rooms live, on any bytes: the first byte picks the reader, the rest is UTF-8
// text (or UTF-16 units for the mention scan).
//   0: a room title and an e-mail as folder names: never "." or "..", never "/" or NUL,
//      never longer than their limits
//   1: the mention scanner and the painted ranges: inside the text, in order
//   2: the room channel's settings file and the registration plan
//   3: the guide document parser
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chat/folders/room_paths.h"
#include "chat/guides/guides.h"
#include "chat/mentions.h"
#include "chat/talk_channel.h"

namespace {

using namespace vq::app;
using namespace vq::app::rooms;

void folderName(const QString& name, qsizetype limit) {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') ||
        name.contains(QChar(0)) || name.size() > limit + 1)
        std::abort();
}

void names(const QString& text) {
    folderName(sanitizeRoomDirName(text, QStringLiteral("en")), 80);
    folderName(sanitizeRoomDirName(text, QStringLiteral("ko")), 80);
    const QString email = MemberFolder::dirNameForEmail(text);
    if (email == u"." || email == u".." || email.contains(u'/') || email.contains(QChar(0)) ||
        email.size() > 120)
        std::abort();
    if (const auto path = MemberFolder::pathFor(QStringLiteral("/r"), text))
        if (parentDir(*path) != u"/r") std::abort();
    const QString temp = tempRoomDirName(text, QStringLiteral("en"));
    if (!isTempRoomDirName(temp)) std::abort();
}

void mentions(const QString& text) {
    ChatThread room(QStringLiteral("r"), QStringLiteral("R"), 0, {});
    room.isRoom = true;
    // Members and bots named from the text itself, so labels match parts of it.
    const QStringList words = text.split(u' ');
    for (qsizetype i = 0; i < words.size() && i < 6; ++i) {
        room.members << words[i] + QStringLiteral("@x.io");
        room.bots << RoomBot{i + 1, QString(), words[words.size() - 1 - i], QStringLiteral("mine")};
    }
    const auto targets = roomMentionTargets(room, QStringLiteral("a@x.io"), 1);
    const auto found = scanMentions(text, targets);
    for (const auto& f : found)
        if (!targets.contains(f)) std::abort();
    qsizetype last = 0;
    for (const auto& r : mentionRanges(text, targets, shortDisplayName(QStringLiteral("a@x.io")))) {
        if (r.start < last || r.end <= r.start || r.end > text.size() || text.at(r.start) != u'@')
            std::abort();
        last = r.end;
    }
    (void)roomDisplayNames(room.members);
}

void talk(const QString& text) {
    const TalkConfigFile f = readTalkConfig(text);
    const TalkPlan plan =
        planTalkRegistration(f, QStringLiteral("[fd2f::5]:9101"), parseTomlPeerList(text));
    for (const auto& p : f.peers)
        if (!plan.peers.contains(p)) std::abort();
    (void)_canonListen(text);
}

void guide(const QString& text) {
    if (const auto doc = parseGuide(QStringLiteral("g"), text, AppLang::en)) {
        if (doc->title.isEmpty() || doc->segments.size() < 2) std::abort();
        for (const auto& s : doc->segments)
            if (s.isEmpty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const qsizetype n = static_cast<qsizetype>(size - 1);
    switch (data[0] % 4) {
        case 0:
            names(QString::fromUtf8(rest, n));
            break;
        case 1: {
            QString units(n / 2, Qt::Uninitialized);
            std::memcpy(units.data(), rest, static_cast<size_t>(n / 2) * 2);
            mentions(units);
            break;
        }
        case 2:
            talk(QString::fromUtf8(rest, n));
            break;
        default:
            guide(QString::fromUtf8(rest, n));
    }
    return 0;
}
