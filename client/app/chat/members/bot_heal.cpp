// The pure parts of looking after members and bots: texts by language, e-mail
// comparison, the heal plan and the room bind keys.
#include "chat/members/bot_heal.h"

namespace vq::app {

QString textIn(AppLang lang, const Texts& texts) {
    const char* picked = nullptr;
    switch (lang) {
        case AppLang::ko:
            picked = texts.ko;
            break;
        case AppLang::en:
            picked = texts.en;
            break;
        case AppLang::ja:
            picked = texts.ja;
            break;
        case AppLang::zhHant:
            picked = texts.zhHant ? texts.zhHant : texts.zh;
            break;
        case AppLang::zhHans:
            picked = texts.zh;
            break;
    }
    return QString::fromUtf8(picked ? picked : texts.en);
}

bool looseEmailEq(const QString& a, const QString& b) {
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

QString roomBindKey(const QString& roomId, qint64 vid) {
    return roomId + u'#' + QString::number(vid);
}

std::optional<std::pair<QString, qint64>> splitRoomBindKey(const QString& key) {
    const qsizetype at = key.lastIndexOf(u'#');
    if (at < 0) return std::nullopt;
    bool ok = false;
    qint64 vid = key.mid(at + 1).toLongLong(&ok);
    if (!ok) vid = 0;
    return std::make_pair(key.left(at), vid);
}

BotVidHeal planBotVidHeal(const QList<RoomBot>& bots, qint64 lastVid,
                          const QList<qint64>& hostBotVids, const QString& deviceName,
                          const QString& ownEmail, qint64 ownVid, const QList<qint64>& onlineVids) {
    if (ownVid == 0) return {};
    const auto listed = [&](qint64 vid) {
        for (const RoomBot& b : bots)
            if (b.vid == vid) return true;
        return hostBotVids.contains(vid);
    };
    const bool minePresent = listed(ownVid);
    std::optional<qint64> stale;
    if (lastVid != 0 && lastVid != ownVid) {
        if (listed(lastVid)) stale = lastVid;
    } else if (lastVid == 0 && !deviceName.isEmpty()) {
        for (const RoomBot& b : bots) {
            if (b.vid == 0 || b.vid == ownVid) continue;
            if (!looseEmailEq(b.owner, ownEmail) || b.device != deviceName) continue;
            if (onlineVids.contains(b.vid)) continue;
            stale = b.vid;
            break;
        }
    }
    if (!stale) return {};
    return BotVidHeal{minePresent ? std::nullopt : std::optional<qint64>(ownVid), stale};
}

}  // namespace vq::app
