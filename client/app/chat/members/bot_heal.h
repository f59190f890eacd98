#pragma once
// The pure parts of looking after a room's members and bots: e-mail comparison and the
// plan that repairs a bot whose device came back under a new vid.
#include <QList>
#include <QString>

#include <optional>

#include "chat/chat_records.h"
#include "i18n/tr.h"

namespace vq::app {

// A text of the table in `lang`, as the app's lookup falls back (Traditional to
// Simplified Chinese, then English).
QString textIn(AppLang lang, const Texts& texts);

// Trimmed on both sides and compared in lower case.
bool looseEmailEq(const QString& a, const QString& b);

// What a heal pass does for one room: the vid to add (this device's), the stale vid to
// replace; both none when nothing is to be done.
struct BotVidHeal {
    std::optional<qint64> add;
    std::optional<qint64> stale;
    friend bool operator==(const BotVidHeal&, const BotVidHeal&) = default;
};

// `lastVid`: this device's vid at the last pass (0: none yet); `hostBotVids`: the room's
// bots as its host listed them; `onlineVids`: devices of the account seen in the last
// 45 s. A bot of this owner and device name is taken for stale on a first pass only
// when its vid is not online (it may be a twin device with the same name).
BotVidHeal planBotVidHeal(const QList<RoomBot>& bots, qint64 lastVid,
                          const QList<qint64>& hostBotVids, const QString& deviceName,
                          const QString& ownEmail, qint64 ownVid, const QList<qint64>& onlineVids);

// The failed room bind key ("room#vid") and its parts; none for a key without "#".
QString roomBindKey(const QString& roomId, qint64 vid);
std::optional<std::pair<QString, qint64>> splitRoomBindKey(const QString& key);

}  // namespace vq::app
